#pragma once
// One applier at a time on an install. An update, and the recovery of one that was cut short, is
// done only while this lock is held: a named mutex of the program folder, which the kernel drops
// with the process that holds it. A second applier therefore never undoes the moves of one that
// is still at work, and one that crashed or was killed half-way leaves its recovery to whoever
// takes the lock next.
#include <string>

#include "platform/sync.h"

namespace freshet {

class TApplyLock {
 public:
  // `programDir`: the program folder as the platform gives it.
  explicit TApplyLock(const std::string& programDir);
  ~TApplyLock();  // releases it when held
  TApplyLock(const TApplyLock&) = delete;
  TApplyLock& operator=(const TApplyLock&) = delete;

  // Waits until the calling thread holds the lock, or until `stop` is signalled; false then, and
  // when the lock cannot be made. Another applier at work, and one that ended holding the lock,
  // are said in the log.
  bool Acquire(const plat::HANDLE& stop);

 private:
  plat::HANDLE mutex_;
  bool held_ = false;
};

}  // namespace freshet
