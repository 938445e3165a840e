#include "freshet/ApplyLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "freshet/FreshetLog.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace freshet {
namespace {

// How often a waiting applier looks whether the other has let go.
constexpr plat::DWORD kLookMs = 50;

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Opened for reading only: enough for flock, and all another user of the install may do with a
// file this user made.
int OpenLockFile(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);  // native path
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Made under a strict umask: still readable by the install's other users.
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0444) != 0444)
    fchmod(fd, (st.st_mode & 07777) | 0444);
  return fd;
}

bool TryLock(int fd, int& error) {
  int r;
  do r = flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  error = r == 0 ? 0 : errno;
  return r == 0;
}

}  // namespace

TApplyLock::TApplyLock(const std::string& programDir) {
  // A folder that has no native form has no lock either: Acquire says it is unavailable.
  if (!plat::ResolveNativePath(programDir, path_) || path_.empty()) {
    path_.clear();
    return;
  }
  if (path_.back() != '/') path_ += '/';
  path_ += kApplyLockName;
}

TApplyLock::~TApplyLock() {
  // Closing the descriptor drops the flock.
  if (fd_ >= 0) ::close(fd_);
}

TApplyLock::Outcome TApplyLock::Acquire(const plat::HANDLE& stop) {
  if (path_.empty()) {
    WriteLog("Update: the program folder has no lock");
    return Outcome::Unavailable;
  }
  if (fd_ < 0) fd_ = OpenLockFile(path_);
  if (fd_ < 0) {
    WriteLog("Update: cannot open the lock " + path_ + ": " + ErrorText(errno));
    return Outcome::Unavailable;
  }
  int error = 0;
  bool waited = false;
  while (!TryLock(fd_, error)) {
    if (error != EWOULDBLOCK) {
      WriteLog("Update: cannot take the lock " + path_ + ": " + ErrorText(error));
      ::close(fd_);
      fd_ = -1;
      return Outcome::Unavailable;
    }
    if (!waited) WriteLog("Update: another applier is at work on this install; waiting for it to finish");
    waited = true;
    if (!stop) {
      plat::Sleep(kLookMs);
    } else if (plat::WaitForSingleObject(stop, kLookMs) == plat::WAIT_OBJECT_0) {
      ::close(fd_);
      fd_ = -1;
      return Outcome::Stopped;
    }
  }
  if (waited) WriteLog("Update: the other applier is done");
  return Outcome::Held;
}

}  // namespace freshet
