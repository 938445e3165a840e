#include "hawser/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "hawser/data_file.h"
#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace hawser {

// ---- TaskConfigRecord ----
std::string TaskConfigRecord::Path() const { return GetText(&bytes[cfg::kPath], cfg::kPathSize); }
void TaskConfigRecord::SetPath(std::string_view v) {
  PutText(&bytes[cfg::kPath], cfg::kPathSize, EnginePath(v));
}
std::string TaskConfigRecord::Url() const { return GetText(&bytes[cfg::kUrl], cfg::kUrlSize); }
void TaskConfigRecord::SetUrl(std::string_view v) { PutText(&bytes[cfg::kUrl], cfg::kUrlSize, v); }
std::string TaskConfigRecord::Referer() const { return GetText(&bytes[cfg::kReferer], cfg::kRefererSize); }
void TaskConfigRecord::SetReferer(std::string_view v) {
  PutText(&bytes[cfg::kReferer], cfg::kRefererSize, v);
}
std::string TaskConfigRecord::Fourth() const { return GetText(&bytes[cfg::kFourth], cfg::kFourthSize); }
void TaskConfigRecord::SetFourth(std::string_view v) { PutText(&bytes[cfg::kFourth], cfg::kFourthSize, v); }
std::string TaskConfigRecord::HashText() const { return GetText(&bytes[cfg::kHash], cfg::kHashSize); }
void TaskConfigRecord::SetHashText(std::string_view v) { PutText(&bytes[cfg::kHash], cfg::kHashSize, v); }
std::string TaskConfigRecord::Kind() const { return GetText(&bytes[cfg::kKind], cfg::kKindSize); }
void TaskConfigRecord::SetKind(std::string_view v) { PutText(&bytes[cfg::kKind], cfg::kKindSize, v); }
uint16_t TaskConfigRecord::State() const { return GetLE16(&bytes[cfg::kState]); }
void TaskConfigRecord::SetState(uint16_t v) { PutLE16(&bytes[cfg::kState], v); }
std::string TaskConfigRecord::Name() const { return GetText(&bytes[cfg::kName], cfg::kNameSize); }
void TaskConfigRecord::SetName(std::string_view v) { PutText(&bytes[cfg::kName], cfg::kNameSize, v); }
uint32_t TaskConfigRecord::Segments() const { return GetLE32(&bytes[cfg::kSegments]); }
void TaskConfigRecord::SetSegments(uint32_t v) { PutLE32(&bytes[cfg::kSegments], v); }
uint16_t TaskConfigRecord::Published() const { return GetLE16(&bytes[cfg::kPublished]); }
void TaskConfigRecord::SetPublished(uint16_t v) { PutLE16(&bytes[cfg::kPublished], v); }
bool TaskConfigRecord::Paused() const { return bytes[cfg::kPaused] == 1; }
void TaskConfigRecord::SetPaused(bool v) { bytes[cfg::kPaused] = v ? 1 : 0; }

// ---- CSettingsFile ----
namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

// Reads exactly n bytes at off; false on a short read or an error.
bool ReadAt(int fd, uint64_t off, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Writes the pieces in order from where they lie: a save of many records copies them once, into
// the file, instead of first gathering them into a buffer as large as the file.
bool WriteAllGathered(int fd, std::vector<iovec> pieces) {
  size_t at = 0;
  while (at < pieces.size()) {
    const int n = static_cast<int>(std::min<size_t>(pieces.size() - at, IOV_MAX));
    const ssize_t w = writev(fd, &pieces[at], n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    auto left = static_cast<size_t>(w);
    while (at < pieces.size() && left >= pieces[at].iov_len) {
      left -= pieces[at].iov_len;
      ++at;
    }
    if (left > 0) {
      pieces[at].iov_base = static_cast<uint8_t*>(pieces[at].iov_base) + left;
      pieces[at].iov_len -= left;
    }
  }
  return true;
}

void DeleteMetainfoCopy(const std::string& name) {
  // The name comes from the file: it may only ever name a file inside the Data folder.
  if (!IsPlainName(name)) return;
  const std::string copy = plat::OsPath(Engine().dataFolder + name + ".get");
  if (!copy.empty() && unlink(copy.c_str()) == 0) plat::NoteNativeNameRemoved(copy);  // native path
}
}  // namespace

CSettingsFile& CSettingsFile::Instance() {
  static CSettingsFile file;  // closed and released when the library unloads
  return file;
}

CSettingsFile::~CSettingsFile() { Close(); }

bool CSettingsFile::Open(const std::string& path) {
  Guard g(lock_);
  if (fd_ >= 0) return true;
  const std::string native = plat::OsPath(path);
  int fd = native.empty() ? -1 : open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);  // native path
  if (fd < 0) {
    const int error = native.empty() ? EILSEQ : errno;
    EngineLog("settings file %s cannot be opened: %s", path.c_str(),
              std::generic_category().message(error).c_str());
    return false;
  }
  plat::NoteNativeNameAdded(native);
  fd_ = fd;
  path_ = path;
  return true;
}

bool CSettingsFile::ReadHeader() {
  Guard g(lock_);
  if (fd_ < 0) return false;
  uint8_t buf[cfg::kPeerIdSize];
  if (!ReadAt(fd_, cfg::kMagic, magic_.data(), 4)) return false;
  if (std::memcmp(magic_.data(), "BMAT", 4) != 0) {
    EngineLog("settings file %s has no valid header; it is rewritten at the next save", path_.c_str());
    return false;
  }
  if (!ReadAt(fd_, cfg::kStun, buf, cfg::kStunSize)) return false;
  stun_ = GetText(buf, cfg::kStunSize);
  if (!ReadAt(fd_, cfg::kTracker, buf, cfg::kTrackerSize)) return false;
  tracker_ = GetText(buf, cfg::kTrackerSize);
  if (!ReadAt(fd_, cfg::kPeerId, buf, cfg::kPeerIdSize)) return false;
  peerId_ = GetText(buf, cfg::kPeerIdSize);
  if (!ReadAt(fd_, cfg::kListenPort, buf, 2)) return false;
  listenPort_ = GetLE16(buf);
  if (!ReadAt(fd_, cfg::kReserved, buf, 2)) return false;
  reserved_ = GetLE16(buf);
  if (!ReadAt(fd_, cfg::kAnnounceTime, buf, 4)) return false;
  announceTime_ = GetLE32(buf);
  return true;
}

namespace {
// A text slot of a record without a copy: up to its NUL, or the whole slot.
std::string_view SlotText(const TaskConfigRecord& r, size_t at, size_t size) {
  const auto* slot = reinterpret_cast<const char*>(&r.bytes[at]);
  const void* nul = std::memchr(slot, 0, size);
  return {slot, nul ? size_t(static_cast<const char*>(nul) - slot) : size};
}

// What makes two records one task: the state, the path in its one spelling and the copy's name,
// both without regard to case (ASCII letters folded, never the second byte of a double-byte
// character). `take` gets the key's bytes in order.
template <typename Take>
void ForEachKeyByte(const TaskConfigRecord& r, Take&& take) {
  take(char(r.bytes[cfg::kState]));
  take(char(r.bytes[cfg::kState + 1]));
  for (const std::string_view text :
       {SlotText(r, cfg::kPath, cfg::kPathSize), SlotText(r, cfg::kName, cfg::kNameSize)}) {
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      // An ASCII byte never begins a double-byte character: the common case asks no table.
      if (uint8_t(c) >= 0x80 && plat::IsDBCSLeadByte(uint8_t(c)) && i + 1 < text.size()) {
        take(c);
        take(text[++i]);
      } else {
        take(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
      }
    }
    take('\0');
  }
}

std::string RecordKey(const TaskConfigRecord& r) {
  std::string key;
  ForEachKeyByte(r, [&](char c) { key += c; });
  return key;
}

uint64_t RecordKeyHash(const TaskConfigRecord& r) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  ForEachKeyByte(r, [&](char c) { h = (h ^ uint8_t(c)) * 1099511628211ull; });
  return h;
}

// The records kept so far by their keys' hashes: open addressing, no allocation per record. Two
// records are one task only when their whole keys are equal.
class KeptKeys {
 public:
  explicit KeptKeys(size_t count) {
    size_t n = 16;
    while (n < count * 2) n *= 2;
    slots_.assign(n, Slot{});
  }
  // False when a kept record has the key of `r` (kept: the records so far, by index).
  template <typename Kept>
  bool Insert(const TaskConfigRecord& r, const Kept& kept) {
    const uint64_t h = RecordKeyHash(r);
    std::string key;
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.index == 0) {
        s = {h, uint32_t(kept.size() + 1)};
        return true;
      }
      if (s.hash != h) continue;
      if (key.empty()) key = RecordKey(r);
      if (RecordKey(*kept[s.index - 1]) == key) return false;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t index = 0;  // 1 + the record's index; 0 for a free slot
  };
  std::vector<Slot> slots_;
};

// True when `path` may not be in the one spelling: it has a '/' (never the second byte of a
// double-byte character) or two '\\' in a row. Most records were written in it already.
bool MaySpellOtherwise(std::string_view path) {
  return path.find('/') != std::string_view::npos || path.find("\\\\") != std::string_view::npos;
}

// Records read per call: a few megabytes, whatever the count.
constexpr uint32_t kRecordsPerRead = 1024;
}  // namespace

bool CSettingsFile::ReadRecords() {
  Guard g(lock_);
  if (fd_ < 0) return false;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  if (st.st_size <= 76) return true;  // no count word: nothing to read
  records_.clear();
  blocks_.clear();
  uint8_t word[4];
  if (!ReadAt(fd_, cfg::kCount, word, 4)) return false;
  count_ = GetLE32(word);
  // The count comes from the file: never trust it beyond the bytes actually there.
  const uint64_t there = uint64_t(st.st_size) - cfg::kHeaderSize;
  const auto whole = uint32_t(std::min<uint64_t>(count_, there / cfg::kRecordSize));
  records_.reserve(whole);
  KeptKeys seen(whole);
  // Read straight into blocks of records, many to a call: one allocation and no copy per record.
  static_assert(sizeof(TaskConfigRecord) == cfg::kRecordSize);
  uint32_t read = 0;
  for (uint32_t first = 0; first < whole; first += kRecordsPerRead) {
    const uint32_t n = std::min(kRecordsPerRead, whole - first);
    auto block = std::make_unique_for_overwrite<uint8_t[]>(size_t(n) * cfg::kRecordSize);
    std::vector<TaskConfigRecord*> made(n);
    for (uint32_t i = 0; i < n; ++i)
      made[i] =
          new (block.get() + size_t(i) * cfg::kRecordSize) TaskConfigRecord(TaskConfigRecord::Unfilled{});
    if (!ReadAt(fd_, cfg::kHeaderSize + uint64_t(first) * cfg::kRecordSize, block.get(),
                size_t(n) * cfg::kRecordSize))
      break;
    read += n;
    for (TaskConfigRecord* made1 : made) {
      RecordPtr rec(made1, RecordDeleter{false});  // the block owns it
      // Records written before kept the path as the host or a join spelled it: read in the one
      // spelling, and two of one task (written under two spellings) are one.
      if (MaySpellOtherwise(SlotText(*rec, cfg::kPath, cfg::kPathSize))) rec->SetPath(rec->Path());
      if (!seen.Insert(*rec, records_)) {
        EngineTrace("settings file %s: a second record of %s dropped", path_.c_str(), rec->Path().c_str());
        continue;
      }
      records_.push_back(std::move(rec));
    }
    blocks_.push_back(std::move(block));
  }
  if (read < count_) {
    EngineLog("settings file %s holds %u of %u records", path_.c_str(), read, count_);
    return false;
  }
  return true;
}

void CSettingsFile::Purge() {
  Guard g(lock_);
  // Dropped in one pass: erasing one by one moves the records behind each, which with thousands
  // of shares gone costs the square of the count.
  std::erase_if(records_, [](const RecordPtr& rec) {
    TaskConfigRecord& r = *rec;
    const bool upload = r.Kind() == "upload";
    if (r.State() != 5 && !upload) return false;
    if (FileExists(r.Path())) {
      if (upload && r.State() != 5) r.SetState(5);
      return false;
    }
    DeleteMetainfoCopy(r.Name());
    return true;
  });
}

void CSettingsFile::RequestWrite() { pending_.fetch_add(1); }

bool CSettingsFile::Write() {
  Guard g(lock_);
  if (fd_ < 0) return false;
  // Take one pending write. A write without a request does nothing, and the counter never goes
  // below 0, so that it cannot swallow the next real request.
  int p = pending_.load();
  do {
    if (p <= 0) return true;
  } while (!pending_.compare_exchange_weak(p, p - 1));
  return WriteWhole();
}

bool CSettingsFile::WriteWhole() {
  // The header is filled in a record of its own fixed size, so that every slot write is
  // bounded by it, not by a buffer sized from the task count.
  std::array<uint8_t, cfg::kHeaderSize> head{};
  uint8_t* h = head.data();
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the magic is four bytes, no terminator.
  std::memcpy(h + cfg::kMagic, "BMAT", 4);
  PutText(h + cfg::kStun, cfg::kStunSize, stun_);
  PutText(h + cfg::kTracker, cfg::kTrackerSize, tracker_);
  PutText(h + cfg::kPeerId, cfg::kPeerIdSize, peerId_);
  PutLE16(h + cfg::kListenPort, listenPort_);
  PutLE16(h + cfg::kReserved, reserved_);
  PutLE32(h + cfg::kAnnounceTime, announceTime_);
  PutLE32(h + cfg::kCount, static_cast<uint32_t>(records_.size()));
  std::vector<iovec> pieces;
  pieces.reserve(1 + records_.size());
  pieces.push_back({head.data(), head.size()});
  for (const auto& r : records_) pieces.push_back({r->bytes.data(), r->bytes.size()});
  // The whole file goes to a temporary beside it and replaces it by rename, so that a crash in
  // the middle leaves the previous file intact.
  const std::string tmpText = path_ + ".tmp";
  const std::string tmp = plat::OsPath(tmpText), native = plat::OsPath(path_);
  int fd = tmp.empty() || native.empty()
               ? -1
               : open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);  // native path
  if (fd < 0) {
    EngineLog("settings file %s not saved: %s", tmpText.c_str(),
              std::generic_category().message(tmp.empty() || native.empty() ? EILSEQ : errno).c_str());
    return false;
  }
  plat::NoteNativeNameAdded(tmp);
  const auto dropTemporary = [&] {
    unlink(tmp.c_str());  // native path
    plat::NoteNativeNameRemoved(tmp);
  };
  if (!WriteAllGathered(fd, std::move(pieces))) {
    EngineLog("settings file %s not saved: %s", tmpText.c_str(),
              std::generic_category().message(errno).c_str());
    close(fd);
    dropTemporary();
    return false;
  }
  close(fd);
  if (rename(tmp.c_str(), native.c_str()) != 0) {  // native path
    EngineLog("settings file %s not replaced: %s", path_.c_str(),
              std::generic_category().message(errno).c_str());
    dropTemporary();
    return false;
  }
  plat::NoteNativeNameRemoved(tmp);
  count_ = static_cast<uint32_t>(records_.size());
  int nfd = open(native.c_str(), O_RDWR | O_CLOEXEC);  // native path
  if (nfd >= 0) {
    close(fd_);
    fd_ = nfd;
  }
  return true;
}

void CSettingsFile::AppendRecord(const TaskConfigRecord& record) {
  Guard g(lock_);
  records_.push_back(RecordPtr(new TaskConfigRecord(record)));
}

TaskConfigRecord* CSettingsFile::FindByHash(std::string_view hashText, uint16_t state) {
  Guard g(lock_);
  for (auto& r : records_)
    if ((state == 0 || r->State() == state) && EqualsNoCase(r->HashText(), hashText)) return r.get();
  return nullptr;
}

TaskConfigRecord* CSettingsFile::FindByPath(std::string_view path, uint16_t state) {
  Guard g(lock_);
  for (auto& r : records_)
    if ((state == 0 || r->State() == state) && SamePath(r->Path(), path)) return r.get();
  return nullptr;
}

bool CSettingsFile::RemoveByPath(std::string_view path, uint16_t state) {
  Guard g(lock_);
  for (auto it = records_.begin(); it != records_.end(); ++it)
    if ((state == 0 || (*it)->State() == state) && SamePath((*it)->Path(), path)) {
      records_.erase(it);
      return true;
    }
  return false;
}

namespace {
bool IsTaskRecord(const TaskConfigRecord& r, std::string_view path, std::string_view name, uint16_t state) {
  if ((state != 0 && r.State() != state) || !SamePath(r.Path(), path)) return false;
  const std::string kept = r.Name();
  return name.empty() || kept.empty() || EqualsNoCase(kept, name);
}
}  // namespace

TaskConfigRecord* CSettingsFile::FindTask(std::string_view path, std::string_view name, uint16_t state) {
  Guard g(lock_);
  for (auto& r : records_)
    if (IsTaskRecord(*r, path, name, state)) return r.get();
  return nullptr;
}

bool CSettingsFile::RemoveTask(std::string_view path, std::string_view name, uint16_t state) {
  Guard g(lock_);
  for (auto it = records_.begin(); it != records_.end(); ++it)
    if (IsTaskRecord(**it, path, name, state)) {
      records_.erase(it);
      return true;
    }
  return false;
}

bool CSettingsFile::NamesCopy(std::string_view name) {
  if (name.empty()) return false;
  Guard g(lock_);
  for (auto& r : records_)
    if (EqualsNoCase(r->Name(), name)) return true;
  return false;
}

bool CSettingsFile::RemoveSeedsUnder(std::string_view prefix) {
  Guard g(lock_);
  std::erase_if(records_, [&](const RecordPtr& r) {
    if (r->State() != 5 || !PathStartsWith(r->Path(), prefix)) return false;
    DeleteMetainfoCopy(r->Name());
    return true;
  });
  return true;
}

size_t CSettingsFile::CollectSeeds(std::vector<TaskConfigRecord*>* list, bool published) {
  Guard g(lock_);
  size_t n = 0;
  for (auto& r : records_)
    if (r->State() == 5 && (r->Published() != 0) == published) {
      list->push_back(r.get());
      ++n;
    }
  return n;
}

size_t CSettingsFile::CollectByState(std::vector<TaskConfigRecord*>* list, uint16_t state) {
  Guard g(lock_);
  size_t n = 0;
  for (auto& r : records_) {
    uint16_t s = r->State();
    if (state == 0 ? (s == 1 || s == 3) : s == state) {
      list->push_back(r.get());
      ++n;
    }
  }
  return n;
}

void CSettingsFile::Clear() {
  Guard g(lock_);
  records_.clear();
  blocks_.clear();
}

void CSettingsFile::Close() {
  Guard g(lock_);
  if (fd_ < 0) return;
  Write();  // writes only when a request is pending
  Clear();
  close(fd_);
  fd_ = -1;
}

std::string CSettingsFile::StunText() {
  Guard g(lock_);
  return stun_;
}
void CSettingsFile::SetStunText(std::string_view v) {
  Guard g(lock_);
  stun_ = std::string(v.substr(0, cfg::kStunSize - 1));
}
std::string CSettingsFile::TrackerText() {
  Guard g(lock_);
  return tracker_;
}
void CSettingsFile::SetTrackerText(std::string_view v) {
  Guard g(lock_);
  tracker_ = std::string(v.substr(0, cfg::kTrackerSize - 1));
}
std::string CSettingsFile::PeerId() {
  Guard g(lock_);
  return peerId_;
}
void CSettingsFile::SetPeerId(std::string_view v) {
  Guard g(lock_);
  peerId_ = std::string(v.substr(0, cfg::kPeerIdSize - 1));
}
uint16_t CSettingsFile::ListenPort() {
  Guard g(lock_);
  return listenPort_;
}
void CSettingsFile::SetListenPort(uint16_t v) {
  Guard g(lock_);
  listenPort_ = v;
}
uint32_t CSettingsFile::AnnounceTime() {
  Guard g(lock_);
  return announceTime_;
}
void CSettingsFile::SetAnnounceTime(uint32_t v) {
  Guard g(lock_);
  announceTime_ = v;
}
size_t CSettingsFile::RecordCount() {
  Guard g(lock_);
  return records_.size();
}
bool CSettingsFile::IsOpen() {
  Guard g(lock_);
  return fd_ >= 0;
}
std::string CSettingsFile::FilePath() {
  Guard g(lock_);
  return path_;
}

}  // namespace hawser
