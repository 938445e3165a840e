#include "IMCommon/Thread.h"

#include "scrivener/TraceManager.h"

int CThread::PriorityOfKind(int priorityKind) {
  switch (priorityKind) {
    case 0:
      return plat::THREAD_PRIORITY_LOWEST;
    case 1:
      return plat::THREAD_PRIORITY_BELOW_NORMAL;
    case 2:
      return plat::THREAD_PRIORITY_NORMAL;
    case 3:
      return plat::THREAD_PRIORITY_ABOVE_NORMAL;
    case 4:
      return plat::THREAD_PRIORITY_TIME_CRITICAL;
    default:
      return plat::THREAD_PRIORITY_NORMAL;
  }
}

CThread::CThread(size_t stackSize, int priorityKind)
    : shared_(std::make_shared<Shared>()), stackSize_(stackSize) {
  shared_->owner.store(this);
  // The thread holds its own reference to the shared flags. The stack size stays a hint: the
  // platform picks the stack.
  std::shared_ptr<Shared> shared = shared_;
  thread_ = plat::CreateThread([shared] { return Entry(shared); }, plat::CREATE_SUSPENDED, &threadId_);
  if (!thread_) {
    suspended_ = false;
    return;
  }
  SetPriority(priorityKind);
}

plat::DWORD CThread::Entry(const std::shared_ptr<Shared>& shared) {
  // A thread asked to stop before it ever started does not enter the body: the object may be
  // half destroyed by then.
  if (shared->stop.load(std::memory_order_acquire)) return 0;
  CThread* self = shared->owner.load();
  if (self) self->run();
  return 0;
}

CThread::~CThread() {
  Stop(kStopWaitMs);
  shared_->owner.store(nullptr);
}

bool CThread::HasEnded() const {
  if (!thread_) return true;
  plat::DWORD code = 0;
  return plat::GetExitCodeThread(thread_, &code) && code != plat::STILL_ACTIVE;
}

bool CThread::Stop(plat::DWORD ms) {
  if (!thread_ || HasEnded()) return true;
  if (leftRunning_) return false;  // given up on once already
  shared_->stop.store(true, std::memory_order_release);
  RequestStop();
  if (suspended_) {
    // Never started: once its gate opens it sees the stop before the body and returns at once,
    // so waiting for it has no limit to respect.
    plat::StopThread(thread_, plat::INFINITE);
    suspended_ = false;
    return true;
  }
  if (plat::StopThread(thread_, ms)) {
    suspended_ = false;
    return true;
  }
  leftRunning_ = true;
  CTraceManager::Instance()->Trace(3, "CThread %u did not stop within %u ms, left running\n",
                                   static_cast<unsigned>(threadId_), static_cast<unsigned>(ms));
  return false;
}

void CThread::Suspend() {
  if (suspended_ || !thread_) return;
  if (plat::SuspendThread(thread_) != static_cast<plat::DWORD>(-1)) suspended_ = true;
}

void CThread::Resume() {
  if (!suspended_ || !thread_) return;
  plat::ResumeThread(thread_);
  suspended_ = false;
}

void CThread::RequestStop() {
  shared_->stop.store(true, std::memory_order_release);
  if (thread_) plat::RequestThreadStop(thread_);
}

bool CThread::IsSuspended() const { return suspended_; }

void CThread::SetPriority(int priorityKind) {
  if (!thread_ || priorityKind < 0 || priorityKind > 4) return;
  plat::SetThreadPriority(thread_, PriorityOfKind(priorityKind));
}

void CThread::Sleep(unsigned long ms) { plat::Sleep(static_cast<plat::DWORD>(ms)); }
