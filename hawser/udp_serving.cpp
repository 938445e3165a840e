/*
 * Serves pieces and metainfo copies to peers over UDP. A greeting that names a known task which is
 * not stopped makes an entry for the peer's address and port; later requests find their task
 * through that entry and are refused without it. Blocks are cut from a whole piece cached in the
 * entry, so consecutive requests for one piece share a single file read. lock_ guards entries_ and
 * cached_, the sum of the cached piece sizes, and is released before files are read or replies are
 * sent.
 */
#include "hawser/udp_serving.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "hawser/data_file.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/peer_wire.h"
#include "hawser/piece_buffer.h"
#include "hawser/task_base.h"
#include "platform/clock.h"

namespace hawser {

namespace {

// The port fills the low 16 bits and the address the 32 above, so two peers behind one address get
// separate entries.
uint64_t Key(uint32_t address, uint16_t port) { return uint64_t(address) << 16 | port; }

// Reads piece `index` (of `size` bytes) through the task's data files, each read continuing in
// the next file. False when a read fails or the piece runs past the last file.
bool ReadPieceFromFiles(CTaskBase& task, uint32_t index, CPieceBuffer& buffer) {
  // The task's lock is held for the whole walk, file reads included.
  std::lock_guard<std::recursive_mutex> g(task.TaskLock());
  // The offset is taken within all files laid end to end, then reduced by the size of each file
  // passed over. With pieces of 100 bytes and files of 150 and 300, piece 2 starts at 200: the
  // first file is skipped and reading begins at 50 in the second.
  uint64_t at = uint64_t(index) * task.Metainfo()->PieceLength();
  const uint32_t size = buffer.PieceSize();
  uint32_t done = 0;
  for (auto& f : task.DataFiles()) {
    if (done == size) break;
    if (at >= f->Size()) {
      at -= f->Size();
      continue;
    }
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(f->Size() - at, size - done));
    if (f->Read(static_cast<uint32_t>(at), buffer.Data() + done, n) != n) return false;
    done += n;
    // What is left of the piece continues at the start of the next file.
    at = 0;
  }
  return done == size;
}

}  // namespace

// Either callable may be empty: without send no reply leaves, and without find greetings are
// refused.
CUdpServing::CUdpServing(SendFn send, FindFn find) : send_(std::move(send)), find_(std::move(find)) {}

CUdpServing::~CUdpServing() = default;

void CUdpServing::Send(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port) {
  if (send_) send_(bytes, length, address, port);
}

void CUdpServing::SendId(uint8_t id, uint32_t address, uint16_t port) {
  const auto m = wire::MakeMessage(id);
  Send(m.data(), uint32_t(m.size()), address, port);
}

void CUdpServing::OnDatagram(int code, const uint8_t* bytes, uint32_t length, uint32_t address,
                             uint16_t port) {
  if (!bytes) return;
  switch (code) {
    case 100:
      OnGreeting(bytes, length, address, port);
      break;
    case wire::kInterested:
      TaskOf(address, port);  // only to note that the peer is there
      // The unchoke goes out even when the peer has no entry; its first request is then refused,
      // which tells it to greet.
      SendId(wire::kUnchoke, address, port);
      break;
    case wire::kRequest:
      OnRequest(bytes, length, address, port);
      break;
    case wire::kMetainfoRequest:
      OnMetainfoRequest(bytes, length, address, port);
      break;
    default:
      break;
  }
}

// The caller holds lock_. Entries that may hold a cache are erased through here so that cached_
// stays equal to the sum; the iterator is invalid afterwards.
void CUdpServing::EraseLocked(std::unordered_map<uint64_t, UdpPeerEntry>::iterator it) {
  if (it->second.cache) cached_ -= it->second.cache->PieceSize();
  entries_.erase(it);
}

// The caller holds lock_. Caches are dropped but their entries stay, so those peers need not greet
// again. `keep` is the entry about to take the new piece and is passed over; when no other cache
// is left, the function returns even if the limit is still exceeded.
void CUdpServing::MakeRoomLocked(uint64_t bytes, uint64_t keep) {
  // The caches heard from longest ago go first.
  while (cached_ + bytes > kCacheLimit) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first != keep && it->second.cache &&
          (oldest == entries_.end() || TickDiff(it->second.lastHeard) > TickDiff(oldest->second.lastHeard)))
        oldest = it;
    if (oldest == entries_.end()) return;
    cached_ -= oldest->second.cache->PieceSize();
    oldest->second.cache.reset();
  }
}

void CUdpServing::OnGreeting(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port) {
  if (length != wire::kOwnGreetingSize) return;
  const uint8_t* hash = bytes + wire::kOwnHashOffset;
  std::shared_ptr<CTaskBase> task = find_ ? find_(hash) : nullptr;
  bool added = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    const uint64_t key = Key(address, port);
    // A repeated greeting starts afresh: the old entry and its cached piece go, even when the new
    // greeting ends in a refusal.
    if (auto it = entries_.find(key); it != entries_.end()) EraseLocked(it);
    if (task && task->GetRunState() != kRunStopped) {
      // Tested after the peer's own old entry is gone, so a peer greeting again into a full table
      // does not push out another.
      if (entries_.size() >= kMaxEntries) {
        // The entry heard from longest ago makes room.
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
          if (TickDiff(it->second.lastHeard) > TickDiff(oldest->second.lastHeard)) oldest = it;
        EraseLocked(oldest);
      }
      UdpPeerEntry& e = entries_[key];
      e.address = address;
      e.port = port;
      e.task = task;
      // The number is kept beside the weak task reference so that entries can be matched to a task
      // without locking that reference.
      e.taskNumber = task->TaskNumber();
      e.lastHeard = plat::GetTickCount();
      added = true;
    }
  }
  if (!added) {
    SendId(wire::kRefusal, address, port);
    return;
  }
  uint8_t greeting[wire::kOwnGreetingSize] = {};
  greeting[0] = 14;
  std::memcpy(greeting + 1, wire::kOwnName, sizeof wire::kOwnName - 1);
  const InfoHashRecord& r = task->HasSecondInfoHash() ? task->SecondInfoHash() : task->InfoHash();
  std::memcpy(greeting + wire::kOwnHashOffset, r.hash, 20);
  const std::string id = EnginePeerId();
  std::memcpy(greeting + wire::kOwnIdOffset, id.data(), 20);
  Send(greeting, sizeof greeting, address, port);
  CMetainfo* m = task->Metainfo();
  // The bitfield follows the greeting; without one the peer gets the greeting alone.
  if (m && m->HasBitfield()) {
    const std::vector<uint8_t> bits = m->HaveBitfield();
    if (!bits.empty()) {
      const auto msg = wire::MakeMessage(wire::kBitfield, {}, bits.data(), uint32_t(bits.size()));
      Send(msg.data(), uint32_t(msg.size()), address, port);
    }
  }
}

// Null stands for three cases: no entry, an entry silent too long, or a task that no longer
// exists. A successful lookup also renews the entry's time, so calling this counts as hearing from
// the peer.
std::shared_ptr<CTaskBase> CUdpServing::TaskOf(uint32_t address, uint16_t port) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(Key(address, port));
  if (it == entries_.end()) return nullptr;
  // Silent too long: the peer greets again first, even when the sweep has not come by yet.
  if (TickDiff(it->second.lastHeard) > kIdleMs) {
    EraseLocked(it);
    return nullptr;
  }
  it->second.lastHeard = plat::GetTickCount();
  return it->second.task.lock();
}

// A missing or stopped task and a piece not held are refused, and a paused task chokes. A missing
// bitfield, a bad range or a failed read gets no answer.
void CUdpServing::OnRequest(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port) {
  if (length < wire::kRequestMessageSize) return;
  std::shared_ptr<CTaskBase> task = TaskOf(address, port);
  // A stopped task (removed, or retired and waiting to be deleted) is content we no longer serve.
  if (!task || task->GetRunState() == kRunStopped) {
    SendId(wire::kRefusal, address, port);
    return;
  }
  if (task->GetRunState() == kRunPaused) {
    SendId(wire::kChoke, address, port);
    return;
  }
  CMetainfo* m = task->Metainfo();
  if (!m || !m->HasBitfield()) return;
  const uint32_t index = wire::ReadBig32(bytes + 5), offset = wire::ReadBig32(bytes + 9),
                 asked = wire::ReadBig32(bytes + 13);
  if (index >= m->PieceCount() || !m->HasPiece(index)) {
    SendId(wire::kRefusal, address, port);
    return;
  }
  const uint64_t start = uint64_t(index) * m->PieceLength();
  // The last piece may be shorter: with pieces of 100 bytes and 250 in total, piece 2 starts at
  // 200 and has 50.
  const auto size = static_cast<uint32_t>(std::min<uint64_t>(m->PieceLength(), m->TotalLength() - start));
  // A range outside the piece is answered with nothing.
  if (asked == 0 || asked > kBlockSize || offset >= size || uint64_t(offset) + asked > size) return;

  const uint64_t key = Key(address, port);
  std::shared_ptr<const CPieceBuffer> cache;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The lock was released after TaskOf, so the entry may be gone or belong to a newer greeting.
    // The task number is compared too, since a piece index alone does not tell two tasks apart.
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    if (it->second.cache && it->second.cache->PieceIndex() == int32_t(index) &&
        it->second.taskNumber == task->TaskNumber())
      cache = it->second.cache;
  }
  if (!cache) {
    // Read outside the table lock: other peers' datagrams go on meanwhile.
    auto fresh = std::make_shared<CPieceBuffer>(size, int32_t(index));
    pieceReads_.fetch_add(1);
    if (!ReadPieceFromFiles(*task, index, *fresh)) return;
    std::lock_guard<std::mutex> g(lock_);
    // The table may have changed during the read; if the peer's entry went or now names another
    // task, the piece is discarded unanswered.
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.taskNumber != task->TaskNumber()) return;
    // The entry's own old piece is taken out of the sum first, because MakeRoomLocked passes this
    // entry over.
    if (it->second.cache) cached_ -= it->second.cache->PieceSize();
    it->second.cache.reset();
    MakeRoomLocked(size, key);
    it->second.cache = fresh;
    cached_ += size;
    // This shared reference keeps the buffer alive for the copy below, even if another thread
    // drops the cache once the lock is released.
    cache = fresh;
  }
  std::vector<uint8_t> message(13 + size_t(asked));
  // The length word leaves out its own four bytes: a block of 1000 makes a message of 1013 bytes
  // with length 1009.
  wire::WriteBig32(message.data(), 9 + asked);
  message[4] = wire::kPiece;
  wire::WriteBig32(message.data() + 5, index);
  wire::WriteBig32(message.data() + 9, offset);
  if (!cache->CopyOut(offset, message.data() + 13, asked)) return;
  Send(message.data(), uint32_t(message.size()), address, port);
  // Counted after the block is handed over, so requests that end earlier add nothing.
  m->AddUpload(asked);
}

void CUdpServing::OnMetainfoRequest(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port) {
  // Four bytes of length, the id and a 20-byte hash make 25.
  if (length < 25) return;
  std::shared_ptr<CTaskBase> task = TaskOf(address, port);
  if (!task) {
    SendId(wire::kRefusal, address, port);
    return;
  }
  CMetainfo* m = task->Metainfo();
  if (!m || !task->HasInfoHash() || !task->MatchesInfoHash(bytes + 5)) return;
  std::ifstream in(OsPath(m->CopyPath()), std::ios::binary);
  if (!in) return;
  // One byte more than the limit lets an oversized file show itself by its count, so it is left
  // unsent rather than cut short.
  std::vector<uint8_t> copy(kMetainfoCopyLimit + 1);
  in.read(reinterpret_cast<char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
  const auto n = static_cast<uint32_t>(in.gcount());
  if (n == 0 || n > kMetainfoCopyLimit) return;
  const auto msg = wire::MakeMessage(wire::kMetainfo, {}, copy.data(), n);
  Send(msg.data(), uint32_t(msg.size()), address, port);
}

void CUdpServing::RemoveSender(uint32_t address, uint16_t port) {
  std::lock_guard<std::mutex> g(lock_);
  if (auto it = entries_.find(Key(address, port)); it != entries_.end()) EraseLocked(it);
}

// The time is tested again under the lock, so a peer heard from in the meantime keeps its entry.
void CUdpServing::ForgetIfIdle(uint32_t address, uint16_t port) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(Key(address, port));
  if (it != entries_.end() && TickDiff(it->second.lastHeard) > kIdleMs) EraseLocked(it);
}

void CUdpServing::RemoveTask(uint32_t taskNumber) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before the erase, which invalidates the current iterator but leaves the others usable.
    auto next = std::next(it);
    if (it->second.taskNumber == taskNumber) EraseLocked(it);
    it = next;
  }
}

// TaskOf applies the same limit when a peer speaks; this sweep frees the entries and caches of
// those that stay silent.
void CUdpServing::ExpireIdle() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (TickDiff(it->second.lastHeard) > kIdleMs) EraseLocked(it);
    it = next;
  }
}

void CUdpServing::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  entries_.clear();
  // Reset by hand, since clearing the map bypasses EraseLocked.
  cached_ = 0;
}

size_t CUdpServing::EntryCount() {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.size();
}

bool CUdpServing::HasEntry(uint32_t address, uint16_t port) {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.count(Key(address, port)) != 0;
}

// Counts pieces held by entries; one dropped from the table while a reply still copies from it is
// no longer included.
uint64_t CUdpServing::CachedBytes() {
  std::lock_guard<std::mutex> g(lock_);
  return cached_;
}

}  // namespace hawser
