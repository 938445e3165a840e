/*
 * Downloads a media file in the order a player needs it and answers the player's queries from what
 * the media has parsed so far. RequestNextLocked picks a piece and block for a peer; each written
 * piece goes through OnPieceWritten to the media, whose index and playable position then steer
 * NextWantedPiece. The server thread reaches the task only through a CServedLink, which the
 * destructor detaches. requestCounts_ is raised and lowered as peers move between pieces, and
 * lowered in DropPeer.
 */
#include "hawser/vod_task.h"

#include <algorithm>
#include <filesystem>

#include "hawser/data_file.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/peer_record.h"
#include "hawser/piece_buffer.h"
#include "hawser/socket_base.h"
#include "hawser/task_manager.h"
#include "platform/files.h"

namespace hawser {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr const char* kFormatErrorText = "媒体文件格式错误!";
constexpr const char* kFormatErrorCaption = "错误";

std::atomic<uint16_t> g_controlPort{kVodControlPort};

// A name that is one plain file-name component, safe to name files in the Data folder with.
bool PlainName(const std::string& name) {
  // Refuses separators, the drive colon and the two dot names, so a file named after it stays
  // directly in the folder: "a/b" and ".." fail.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string::npos;
}

// `path` in the system code page, as the engine's folders and keys are.
void RemoveFile(const std::string& path) {
  const std::string native = plat::OsPath(path);
  std::error_code ec;
  if (!native.empty()) std::filesystem::remove(native, ec);  // native path
}

// The server's way to its task: the task lets go of it before it goes, so that a server thread
// left running past its stop never reaches a task that is gone.
class CServedLink : public IVodServed {
 public:
  explicit CServedLink(CVodTask* task) : task_(task) {}
  // Waits out a call that is inside the task; after it returns, later queries get default values
  // and seeks are dropped.
  void Detach() {
    std::lock_guard<std::mutex> g(lock_);
    task_ = nullptr;
  }
  VodInfo MediaInfo() override {
    std::lock_guard<std::mutex> g(lock_);
    return task_ ? task_->MediaInfo() : VodInfo{};
  }
  VodProgressValues Progress() override {
    std::lock_guard<std::mutex> g(lock_);
    return task_ ? task_->Progress() : VodProgressValues{};
  }
  void SeekTo(uint32_t second, bool userSeek) override {
    std::lock_guard<std::mutex> g(lock_);
    if (task_) task_->SeekTo(second, userSeek);
  }

 private:
  std::mutex lock_;
  CVodTask* task_;
};

}  // namespace

void CVodTask::SetControlPort(uint16_t port) { g_controlPort.store(port); }

void RegisterVodTaskFactories() {
  Factories().play = [](PlayClass cls, const uint8_t hash[20], const std::string& name,
                        const std::string& tempFile) -> std::shared_ptr<CTaskBase> {
    const std::string path = Engine().tempFolder + tempFile;
    switch (cls) {
      case PlayClass::Asf:
        return std::make_shared<CVodAsfTask>(hash, name, path);
      case PlayClass::Rm:
        return std::make_shared<CVodRmTask>(hash, name, path);
      case PlayClass::Mp3:
        return std::make_shared<CVodMp3Task>(hash, name, path);
      case PlayClass::Mp4:
        return std::make_shared<CVodMp4Task>(hash, name, path);
    }
    return nullptr;
  };
}

CVodTask::CVodTask(CVodMedia::Kind kind, const uint8_t hash[20], std::string name, std::string path)
    : CP2PTask(hash, std::move(path)),
      name_(std::move(name)),
      media_(CVodMedia::Make(kind)),
      server_(g_controlPort.load()),
      served_(std::make_shared<CServedLink>(this)) {
  SetState(kTaskPlay);
}

CVodTask::~CVodTask() {
  // Must come before the members go: it waits for a running call and cuts the link, which matters
  // when the server thread outlasts its stop.
  static_cast<CServedLink&>(*served_).Detach();
  server_.Stop();
}

int CVodTask::Start() {
  // Checked before the port is taken, so that a refused start leaves no server behind.
  if (!HasInfoHash()) return -1;
  SetRunState(kRunRunning);
  DeleteStaleCopies();
  // The result is not used: with the port taken the download still runs, only without player
  // control.
  server_.Start(served_);
  if (P2PHooks().loggedIn && P2PHooks().loggedIn() && P2PHooks().peerQuery) P2PHooks().peerQuery(*this, 0);
  return 0;
}

void CVodTask::DeleteStaleCopies() {
  CMetainfo* m = Metainfo();
  RemoveFile(m->CopyPath());
  RemoveFile(m->PieceStatePath());
  if (!PlainName(name_)) return;
  RemoveFile(Engine().dataFolder + name_ + ".get");
  RemoveFile(Engine().dataFolder + name_ + ".riv");
}

void CVodTask::Stop() {
  server_.Stop();
  CP2PTask::Stop();
}

void CVodTask::DeleteFiles() { CP2PTask::DeleteFiles(); }

// A play file is finished where it lies; it is neither reported nor shared as a download.
void CVodTask::OnComplete() {
  int32_t expected = 0;
  // Only the first caller moves the flag from 0 to 1 and finishes the files; DropPeer leaves the
  // counts alone once it is set.
  if (!completionFlag.compare_exchange_strong(expected, 1)) return;
  {
    std::lock_guard<std::recursive_mutex> g(TaskLock());
    for (auto& f : DataFiles()) f->Complete();
  }
  media_->CompleteAtEnd();
}

bool CVodTask::HasPiece(uint32_t piece) { return Metainfo()->HasPiece(piece) != 0; }

bool CVodTask::ReadRange(uint64_t offset, uint8_t* out, uint32_t length) {
  return ReadContent(offset, out, length);
}

bool CVodTask::Wanted(const CPeerRecord& peer, uint32_t piece) {
  return peer.HasPiece(static_cast<int32_t>(piece)) && !Metainfo()->HasPiece(piece);
}

// Searches from the index region while the index is unread, then from the playable position, then
// from piece 0 for gaps left behind. A bitfield of the wrong size gives -1; 10 pieces need 2
// bytes.
int32_t CVodTask::NextWantedPiece(const CPeerRecord& peer) {
  CMetainfo* m = Metainfo();
  const uint32_t count = m->PieceCount();
  if (count == 0 || static_cast<uint32_t>(peer.BitfieldLength()) != (count + 7) / 8) return -1;
  auto firstFrom = [&](uint32_t from) -> int32_t {
    for (uint32_t i = from; i < count; ++i)
      if (Wanted(peer, i)) return static_cast<int32_t>(i);
    return -1;
  };
  CVodMedia& media = *media_;
  const uint64_t index = media.IndexOffset();
  // The index region comes early, until the index is read.
  if (index != 0 && media.Seekable() && media.IndexEntries() == 0 && index < m->TotalLength() &&
      m->PieceLength() != 0) {
    // An index at byte 5,000,000 with pieces of 262,144 bytes starts the search at piece 19. If
    // the peer has nothing wanted from there on, the normal order follows.
    const int32_t p = firstFrom(static_cast<uint32_t>(index / m->PieceLength()));
    if (p >= 0) return p;
  }
  uint32_t start = 0;
  if (media.IndexEntries() != 0) start = static_cast<uint32_t>(std::max(media.PlayablePiece(), 0));
  const int32_t p = firstFrom(start);
  return p >= 0 ? p : firstFrom(0);
}

int32_t CVodTask::BlockOf(uint32_t piece) { return BufferFor(piece).NextFreeOrStale(true); }

// Tries the header pieces, then playing order, then any gap, then a block already asked for, and
// sends the first block found. It changes requestCounts_ without taking a lock, so the caller must
// hold the request lock.
void CVodTask::RequestNextLocked(CSocketBase* conn) {
  CPeerRecord* peer = RequestablePeerLocked(conn);
  if (!peer) return;
  CMetainfo* m = Metainfo();
  if (!media_->HasGeometry()) media_->SetGeometry(this, m->TotalLength(), m->PieceLength());
  const uint32_t count = m->PieceCount();
  int32_t piece = -1, block = -1;
  // The header first.
  if (!(m->HasPiece(0) && (count < 2 || m->HasPiece(1)))) {
    for (uint32_t p = 0; p < 2 && p < count && piece < 0; ++p)
      if (Wanted(*peer, p) && (block = BlockOf(p)) >= 0) piece = static_cast<int32_t>(p);
  }
  auto nextWanted = [&](uint32_t from) -> int32_t {
    for (uint32_t i = from; i < count; ++i)
      if (Wanted(*peer, i)) return static_cast<int32_t>(i);
    return -1;
  };
  // A wanted piece may have no block to give, so the scan goes on to the next wanted one until
  // BlockOf finds a block.
  auto scan = [&](int32_t s) {
    for (; s >= 0 && piece < 0; s = nextWanted(static_cast<uint32_t>(s) + 1))
      if ((block = BlockOf(static_cast<uint32_t>(s))) >= 0) piece = s;
  };
  if (piece < 0) scan(NextWantedPiece(*peer));
  // Catches gaps before the playing position: if piece 40 onward is all asked for, a missing piece
  // 12 is found here.
  if (piece < 0) scan(nextWanted(0));
  if (piece < 0) {
    // Everything is asked for: ask again for a block already out elsewhere.
    const int32_t a = NextWantedPiece(*peer);
    if (a > 0)
      if (CPieceBuffer* buf = BufferOf(static_cast<uint32_t>(a)); buf && (block = buf->NextRequested()) >= 0)
        piece = a;
  }
  if (piece < 0 || block < 0) {
    conn->SetPeerState(kPeerBothGreetings);
    return;
  }
  // Counted up before the peer's former piece is counted down: for the same piece 1 goes to 2 and
  // back to 1, so the entry is not erased in between.
  ++requestCounts_[static_cast<uint32_t>(piece)];
  if (const int32_t before = peer->CurrentPiece(); before >= 0) {
    auto it = requestCounts_.find(static_cast<uint32_t>(before));
    if (it != requestCounts_.end() && --it->second == 0) requestCounts_.erase(it);
  }
  SendRequestLocked(conn, *peer, static_cast<uint32_t>(piece), static_cast<uint32_t>(block));
}

uint32_t CVodTask::RequestsOut(uint32_t piece) {
  Guard g(requestLock_);
  auto it = requestCounts_.find(piece);
  return it == requestCounts_.end() ? 0 : it->second;
}

void CVodTask::DropPeer(CSocketBase* conn) {
  if (conn != TrackerLink() && completionFlag.load() == 0 && GetRunState() != kRunStopped) {
    Guard g(requestLock_);
    CPeerRecord* peer = conn->PeerRecord();
    if (peer && peer->CurrentPiece() >= 0) {
      const auto piece = static_cast<uint32_t>(peer->CurrentPiece());
      CPieceBuffer* buf = BufferOf(piece);
      auto it = requestCounts_.find(piece);
      // The count is lowered inside the condition, and only after the tests before it pass; at 0
      // the entry goes.
      if (buf && !buf->IsComplete() && it != requestCounts_.end() && --it->second == 0)
        requestCounts_.erase(it);
    }
  }
  CP2PTask::DropPeer(conn);
}

// Pieces are parsed one at a time under parseLock_. A result of -2 is the format error; other
// results are ignored here.
void CVodTask::OnPieceWritten(uint32_t piece, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(parseLock_);
  CMetainfo* m = Metainfo();
  if (!media_->HasGeometry()) media_->SetGeometry(this, m->TotalLength(), m->PieceLength());
  if (media_->OnPieceWritten(bytes.data(), static_cast<uint32_t>(bytes.size()), piece) == -2)
    Notice(formatNoticeShown_, kFormatErrorCaption, kFormatErrorText);
}

// Told once per task, however often a piece shows the format error again.
void CVodTask::Notice(std::atomic<bool>& once, const char* caption, const char* text) {
  // exchange gives back the old value, so of several threads only one sees false and tells the
  // host.
  if (once.exchange(true)) return;
  NotifyHost(TaskNumber(), notice::kIconError, caption, text);
}

void CVodTask::SeekTo(uint32_t second, bool userSeek) { media_->SeekTo(second, userSeek); }

VodInfo CVodTask::MediaInfo() {
  VodInfo info;
  CVodMedia& media = *media_;
  info.durationUnknown = media.DurationUnknown();
  info.seekable = media.Seekable();
  info.duration = media.Duration();
  info.width = media.Width();
  info.height = media.Height();
  // A negative rate would turn into a huge unsigned number, so it is reported as 0.
  info.rate = static_cast<uint32_t>(std::max(DownloadRate(), 0));
  info.fileSize = Metainfo()->HasBitfield() ? Metainfo()->TotalLength() : 0;
  std::memcpy(info.hash, InfoHash().hash, 20);
  info.name = name_;
  return info;
}

VodProgressValues CVodTask::Progress() {
  VodProgressValues v;
  v.durationUnknown = media_->DurationUnknown();
  v.noEntries = media_->IndexEntries() == 0;
  v.playable = media_->PlayableSeconds();
  v.rate = static_cast<uint32_t>(std::max(DownloadRate(), 0));
  return v;
}

}  // namespace hawser
