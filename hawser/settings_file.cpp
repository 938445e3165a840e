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
#include <system_error>
#include <vector>

#include "hawser/data_file.h"
#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"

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
  std::string copy = OsPath(Engine().dataFolder + name + ".get");
  unlink(copy.c_str());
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
  // The path is a stored (GBK) text; the file system knows the file by its native name.
  std::string native = OsPath(path);
  int fd = native.empty() ? -1 : open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    EngineLog("settings file %s cannot be opened: %s", path.c_str(),
              native.empty() ? "it has no native name" : std::generic_category().message(errno).c_str());
    return false;
  }
  fd_ = fd;
  path_ = native;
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

bool CSettingsFile::ReadRecords() {
  Guard g(lock_);
  if (fd_ < 0) return false;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  if (st.st_size <= 76) return true;  // no count word: nothing to read
  records_.clear();
  uint8_t word[4];
  if (!ReadAt(fd_, cfg::kCount, word, 4)) return false;
  count_ = GetLE32(word);
  uint64_t off = cfg::kHeaderSize;
  for (uint32_t i = 0; i < count_; ++i, off += cfg::kRecordSize) {
    // The count comes from the file: never trust it beyond the bytes actually there.
    auto rec = std::make_unique<TaskConfigRecord>();
    if (!ReadAt(fd_, off, rec->bytes.data(), cfg::kRecordSize)) {
      EngineLog("settings file %s holds %zu of %u records", path_.c_str(), records_.size(), count_);
      return false;
    }
    // Records written before kept the path as the host or a join spelled it: read in the one
    // spelling, and two of one task (written under two spellings) are one.
    rec->SetPath(rec->Path());
    const bool again = std::any_of(records_.begin(), records_.end(), [&](const auto& kept) {
      return kept->State() == rec->State() && SamePath(kept->Path(), rec->Path()) &&
             EqualsNoCase(kept->Name(), rec->Name());
    });
    if (again) {
      EngineTrace("settings file %s: a second record of %s dropped", path_.c_str(), rec->Path().c_str());
      continue;
    }
    records_.push_back(std::move(rec));
  }
  return true;
}

void CSettingsFile::Purge() {
  Guard g(lock_);
  for (auto it = records_.begin(); it != records_.end();) {
    TaskConfigRecord& r = **it;
    bool upload = r.Kind() == "upload";
    if (r.State() != 5 && !upload) {
      ++it;
      continue;
    }
    if (FileExists(r.Path())) {
      if (upload && r.State() != 5) r.SetState(5);
      ++it;
      continue;
    }
    DeleteMetainfoCopy(r.Name());
    it = records_.erase(it);
  }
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
  std::string tmp = path_ + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    EngineLog("settings file %s not saved: %s", tmp.c_str(), std::generic_category().message(errno).c_str());
    return false;
  }
  if (!WriteAllGathered(fd, std::move(pieces))) {
    EngineLog("settings file %s not saved: %s", tmp.c_str(), std::generic_category().message(errno).c_str());
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  close(fd);
  if (rename(tmp.c_str(), path_.c_str()) != 0) {
    EngineLog("settings file %s not replaced: %s", path_.c_str(),
              std::generic_category().message(errno).c_str());
    unlink(tmp.c_str());
    return false;
  }
  count_ = static_cast<uint32_t>(records_.size());
  int nfd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (nfd >= 0) {
    close(fd_);
    fd_ = nfd;
  }
  return true;
}

void CSettingsFile::AppendRecord(const TaskConfigRecord& record) {
  Guard g(lock_);
  records_.push_back(std::make_unique<TaskConfigRecord>(record));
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
  for (auto it = records_.begin(); it != records_.end();) {
    if ((*it)->State() == 5 && PathStartsWith((*it)->Path(), prefix)) {
      DeleteMetainfoCopy((*it)->Name());
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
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
