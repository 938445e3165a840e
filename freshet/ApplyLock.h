#pragma once
// One applier at a time on an install. An update, the recovery of one that was cut short, and the
// reader's end before an update and its start after it are done only while this lock is held: an
// exclusive flock on a file of the program folder, so every applier of the install meets it
// whatever its session, runtime folder or user, and the kernel drops it with the process that
// holds it. A second applier therefore never undoes the moves of one that is still at work, and
// one that crashed or was killed half-way leaves its recovery to whoever takes the lock next.
#include <string>

#include "platform/sync.h"

namespace freshet {

// In the program folder; updates never bring a file of this name.
inline constexpr const char* kApplyLockName = "FreshetApply.lock";

class TApplyLock {
 public:
  // `programDir`: the program folder as the program names it (Windows form or native).
  explicit TApplyLock(const std::string& programDir);
  ~TApplyLock();  // releases it when held
  TApplyLock(const TApplyLock&) = delete;
  TApplyLock& operator=(const TApplyLock&) = delete;

  enum class Outcome {
    Held,
    Stopped,      // `stop` was signalled while another applier held it
    Unavailable,  // the lock file cannot be opened (a folder the user may not write, say)
  };
  // Waits until this process holds the lock, or until `stop` (manual-reset; may be empty) is
  // signalled. Another applier at work, and the end of its work, are said in the log.
  Outcome Acquire(const plat::HANDLE& stop);
  bool Held() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace freshet
