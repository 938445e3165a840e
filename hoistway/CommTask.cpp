#include "hoistway/CommTask.h"

#include "hoistway/CommTaskManager.h"

namespace hoistway {

CCommTask::CCommTask(CCommTaskManager* manager, uint32_t id) : manager_(manager), id_(id) {
  plat::InitializeCriticalSection(&lock_);
}

CCommTask::~CCommTask() { plat::DeleteCriticalSection(&lock_); }

int CCommTask::State() const {
  plat::CritSecLock g(lock_);
  return state_;
}

void CCommTask::ChangeState(int state, int64_t lParam) {
  {
    plat::CritSecLock g(lock_);
    state_ = state;
    // Posted under the lock, so that two threads changing the state post in the order they
    // changed it; posting never waits for the window.
    manager_->Post(id_, state, lParam);
  }
  // A task that stops running leaves a slot for a queued one.
  if (state != kTaskRunning) manager_->Wake();
  OnStateChanged();
}

void CCommTask::Notify(int64_t lParam) {
  plat::CritSecLock g(lock_);
  manager_->Post(id_, state_, lParam);
}

void CCommTask::Queue() {
  plat::CritSecLock g(lock_);
  state_ = kTaskQueued;
}

bool CCommTask::Cancel() {
  plat::CritSecLock g(lock_);
  if (state_ == kTaskQueued) {
    ChangeState(kTaskCancelling, 0);
    ChangeState(kTaskIdle, 0);
  }
  return true;
}

bool CCommTask::Restart() {
  {
    plat::CritSecLock g(lock_);
    if (state_ != kTaskFailed) return false;
    if (++restartCount_ > kMaxRestarts) return false;
    state_ = kTaskIdle;
  }
  return Run();
}

}  // namespace hoistway
