/*
 * Adds up the bytes under the page folder and, past the quota, empties the paper folders that are
 * not on the keep list. A round runs from Sweep through a walking worker to Walked, then through a
 * deleting worker to Finish, or straight to Finish when there is nothing to delete. The workers
 * hand results back by queued calls, so core_, running_ and worker_ are left to the object's own
 * thread. running_ stays true across both workers, and stop_ is the one changing member they read.
 */
#include "nuvel/reader/storage_quota.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "nuvel/reader/core_proxy.h"
#include "platform/files.h"

namespace {

// A null flag means the walk cannot be stopped. Relaxed order is enough, as no other data is read
// on the strength of the flag.
bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// Sums the folder open as `fd` (taken over) on device `dev`.
int64_t WalkOpenFolder(int fd, dev_t dev, const std::atomic<bool>* stop) {
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return 0;
  }
  int64_t total = 0;
  while (dirent* e = readdir(dir)) {
    if (Stopped(stop)) break;
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    // Only a shortcut: where the file system reports no entry type, the stat below does not follow
    // links and finds neither a file nor a folder.
    if (e->d_type == DT_LNK) continue;
    struct stat st;
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      // Counts file lengths, not disk blocks, so a file with two hard links in the tree counts
      // twice.
      total += static_cast<int64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode) && st.st_dev == dev) {
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the stat.
      const int child =
          openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);  // native path
      if (child >= 0) total += WalkOpenFolder(child, dev, stop);
    }
  }
  closedir(dir);
  return total;
}

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);  // native path
  if (!real) return {};
  std::string out(real);
  free(real);
  return out;
}

}  // namespace

int64_t WalkFolderBytes(const std::string& nativeFolder, const std::atomic<bool>* stop) {
  // Opened without O_NOFOLLOW, so the page folder itself may be a link. A folder that cannot be
  // opened counts as 0 bytes and so never starts a sweep.
  const int fd = open(nativeFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // native path
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return 0;
  }
  return WalkOpenFolder(fd, st.st_dev, stop);
}

bool PaperIdOfFolderName(std::string_view name, int32_t* id) {
  // Ten digits at most keep the sum far inside int64_t; 9999999999 is then refused by the range
  // check. Refusing a leading zero gives each id one spelling, so Walked can rebuild the folder
  // name from the number.
  if (name.empty() || name.size() > 10 || name[0] == '0') return false;
  int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > INT32_MAX) return false;
  *id = static_cast<int32_t>(value);
  return true;
}

std::vector<int32_t> QuotaKeepList(const std::string& subscribesFile, int32_t currentPaper) {
  std::vector<int32_t> keep;
  std::ifstream in(plat::OsPath(subscribesFile), std::ios::binary);
  std::string line;
  for (int lines = 0; lines < 10 && std::getline(in, line); ++lines) {
    const std::string text = Trimmed(line);
    int32_t id = 0;
    // The number must fill the whole trimmed line: "12" is kept, "12a" stops at the "a" and is
    // skipped.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) keep.push_back(id);
  }
  keep.push_back(currentPaper);
  // PaperFoldersToSweep looks ids up with a binary search, which needs this order.
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  return keep;
}

std::vector<int32_t> PaperFoldersToSweep(const std::string& nativeFolder, const std::vector<int32_t>& keep) {
  std::vector<int32_t> papers;
  DIR* dir = opendir(nativeFolder.c_str());  // native path
  if (!dir) return papers;
  while (dirent* e = readdir(dir)) {
    int32_t id = 0;
    if (!PaperIdOfFolderName(e->d_name, &id) || std::binary_search(keep.begin(), keep.end(), id)) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      papers.push_back(id);
  }
  closedir(dir);
  std::sort(papers.begin(), papers.end());
  return papers;
}

void SweepPaperFolder(const std::string& nativeFolder, const std::function<void(const std::string&)>& log) {
  const std::string real = RealPath(nativeFolder);
  const char* home = getenv("HOME");
  const std::string program = plat::OsPath(plat::GetProgramDir());
  // Compared after links are resolved, so a link to one of these folders is refused as well. A
  // home or program path that does not resolve gives an empty string, which cannot equal real
  // here.
  if (real.empty() || real == "/" || (home && real == RealPath(home)) || real == RealPath(program)) {
    if (log) log("storage quota: not sweeping " + nativeFolder);
    return;
  }
  const int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);  // native path
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return;
  }
  bool kept = false;
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    struct stat st;
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && unlinkat(dirfd(dir), name, 0) == 0) continue;  // native path
    kept = true;
  }
  closedir(dir);
  if (kept) {
    if (log) log("storage quota: " + real + " keeps what is not a page file");
    return;
  }
  // Removes only an empty folder, so a file that arrived after the loop is not lost.
  rmdir(real.c_str());  // native path
  plat::NoteNativeNameRemoved(real);
}

TStorageQuota::TStorageQuota(TCoreProxy& core, Settings settings, QObject* parent)
    : QObject(parent), core_(core), settings_(std::move(settings)) {}

TStorageQuota::~TStorageQuota() {
  // The flag must be set before the join, or the destructor would wait for the whole walk or
  // deletion. A call the worker has already queued is dropped with the QObject.
  stop_ = true;
  Join();
}

void TStorageQuota::Join() {
  if (worker_.joinable()) worker_.join();
}

void TStorageQuota::Sweep() {
  if (running_) return;
  const std::string native = plat::OsPath(settings_.pageFolder);
  if (native.empty()) return;
  // Assigning to a std::thread that is still joinable ends the program, so each start of a worker
  // comes after a join.
  Join();
  running_ = true;
  // Without a callback -1 stands for no paper; it matches no folder, since folder ids start at 1.
  const int32_t current = settings_.currentPaper ? settings_.currentPaper() : -1;
  const std::vector<int32_t> keep = QuotaKeepList(settings_.subscribesFile, current);
  const uint64_t quotaBytes = static_cast<uint64_t>(std::max<int32_t>(settings_.quotaMB, 0)) << 20;
  worker_ = std::thread([this, native, keep, quotaBytes] {
    const int64_t bytes = WalkFolderBytes(native, &stop_);
    // Over the quota once the whole MB count is above it.
    std::vector<int32_t> papers;
    // With a quota of 50 the sweep starts at 51 MB, 53477376 bytes; 50.9 MB is still within it.
    if (!stop_ && static_cast<uint64_t>(bytes) >= quotaBytes + (1u << 20))
      papers = PaperFoldersToSweep(native, keep);
    QMetaObject::invokeMethod(
        this, [this, bytes, papers, native] { Walked(bytes, papers, native); }, Qt::QueuedConnection);
  });
}

void TStorageQuota::Walked(int64_t bytes, const std::vector<int32_t>& papers, const std::string& native) {
  Join();
  if (papers.empty() || stop_) {
    Finish(bytes, {});
    return;
  }
  // The core library hears first that the pages are gone, then the files go.
  for (int32_t id : papers) {
    // Parts are numbered from 1, so the last one equals the count.
    const int parts = core_.GetPaperPartCount(id);
    for (int part = 1; part <= parts; ++part) core_.SetPartState(id, part, 7, "");
  }
  // The worker gets its own copy of the callback and calls it on the worker thread.
  auto log = settings_.log;
  worker_ = std::thread([this, bytes, papers, native, log] {
    for (int32_t id : papers) {
      if (stop_) break;
      SweepPaperFolder(native + "/" + std::to_string(id), log);
    }
    QMetaObject::invokeMethod(
        this, [this, bytes, papers] { Finish(bytes, papers); }, Qt::QueuedConnection);
  });
}

void TStorageQuota::Finish(int64_t bytes, const std::vector<int32_t>& papers) {
  Join();
  // Cleared before the callback, so a handler may start the next round. The bytes passed on were
  // measured before anything was deleted.
  running_ = false;
  if (OnRoundDone) OnRoundDone(bytes, papers);
}
