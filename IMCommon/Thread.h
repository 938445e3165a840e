#pragma once
// Base class of the long-running workers (the dispatcher, the host-name resolver): a thread that
// is created held at its start gate, runs `run` once resumed, and is stopped cooperatively.
//
// No thread is ever killed. Destruction asks the thread to stop and waits up to 500 ms; a thread
// still running then is left to end on its own, with a line in the log. What its body touches
// after that must be shared with it (the flags here are), so a subclass whose body can block
// for long keeps its own data in shared ownership too. A subclass stops its thread in its own
// destructor (Stop), before its members go away.
#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/sync.h"
#include "platform/thread.h"

class CThread {
 public:
  // Priority kinds: 0 lowest, 1 below normal, 2 normal, 3 above normal, 4 time critical.
  CThread(size_t stackSize, int priorityKind);
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  virtual void run() = 0;
  // Holds a thread that has not started yet; a running thread cannot be held.
  virtual void Suspend();
  virtual void Resume();
  virtual void RequestStop();
  virtual bool IsSuspended() const;
  // Kinds outside 0-4 leave the priority unchanged.
  virtual void SetPriority(int priorityKind);
  virtual void Sleep(unsigned long ms);

  // Asks the thread to stop and waits up to `ms`; true when it has ended (or never ran).
  bool Stop(plat::DWORD ms = kStopWaitMs);

  plat::DWORD GetThreadId() const { return threadId_; }
  size_t GetStackSize() const { return stackSize_; }
  const plat::HANDLE& GetThreadHandle() const { return thread_; }
  // Whether the thread's body has returned.
  bool HasEnded() const;

  static constexpr plat::DWORD kStopWaitMs = 500;
  static int PriorityOfKind(int priorityKind);

 protected:
  // The run loop tests this.
  bool IsStopRequested() const { return shared_->stop.load(std::memory_order_acquire); }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<CThread*> owner{nullptr};
  };
  static plat::DWORD Entry(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::atomic<bool> suspended_{true};
  bool leftRunning_ = false;
  size_t stackSize_;
  plat::DWORD threadId_ = 0;
  plat::HANDLE thread_;
};
