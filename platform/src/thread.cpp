#include "platform/thread.h"

#include <exception>
#include <string>
#include <thread>

#include "platform/src/sync_core.h"

namespace plat {

namespace {

// A thread made by CreateThread. The running thread holds a reference too, so whatever
// the handle's owner drops, the object stays valid until the thread has ended.
class ThreadObj : public KernelObject {
 public:
  bool Ready(DWORD) override { return ended; }
  int TryAcquire(DWORD) override { return ended ? 0 : -1; }

  DWORD tid = 0;
  uint32_t suspendCount = 0;  // the start gate
  bool started = false;       // the body has begun
  bool ended = false;
  bool stopRequested = false;
  bool cancelled = false;  // stopped before it ever ran
  DWORD exitCode = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
  std::condition_variable gate;
  std::function<DWORD()> body;
};

thread_local ThreadObj* t_self = nullptr;

ThreadObj* AsThread(const HANDLE& h) { return dynamic_cast<ThreadObj*>(h.get()); }

// The thread holds its own reference for as long as it runs.
void RunThread(std::shared_ptr<ThreadObj> self) {  // NOLINT(performance-unnecessary-value-param)
  detail::AdoptTid(self->tid);
  t_self = self.get();
  bool run;
  {
    std::unique_lock<std::mutex> lk(detail::Lock());
    while (self->suspendCount > 0 && !self->cancelled) self->gate.wait(lk);
    run = !self->cancelled;
    self->started = run;
  }
  DWORD code = 1;
  if (run) {
    try {
      code = self->body();
    } catch (const std::exception& e) {
      detail::LogLine("thread " + std::to_string(self->tid) + " ended by an exception: " + e.what());
      code = 1;
    } catch (...) {
      detail::LogLine("thread " + std::to_string(self->tid) + " ended by an exception");
      code = 1;
    }
  }
  self->body = nullptr;  // drop what the body captured before reporting the end
  // Windows and owned mutexes of this thread go away before waiters see it end.
  detail::EndCurrentCtx();
  {
    std::lock_guard<std::mutex> g(detail::Lock());
    self->exitCode = code;
    self->ended = true;
    self->NotifyWaiters();
  }
  t_self = nullptr;
}

}  // namespace

HANDLE CreateThread(std::function<DWORD()> body, DWORD flags, DWORD* threadId) {
  if (!body) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    auto t = std::make_shared<ThreadObj>();
    t->tid = detail::NewTid();
    t->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
    t->body = std::move(body);
    std::thread(RunThread, t).detach();
    if (threadId) *threadId = t->tid;
    SetLastError(ERROR_SUCCESS);
    return t;
  } catch (...) {
    SetLastError(8);  // ERROR_NOT_ENOUGH_MEMORY: no thread could be made
    return nullptr;
  }
}

HANDLE CreateThread(void*, size_t, LPTHREAD_START_ROUTINE start, void* param, DWORD flags, DWORD* threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateThread([start, param]() { return start(param); }, flags, threadId);
}

// Runs `f` on the thread object under the lock; `bad` (and ERROR_INVALID_HANDLE) for a
// handle that is not a thread.
template <class R, class F>
R WithThread(const HANDLE& h, R bad, F f) {
  ThreadObj* t = AsThread(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return bad;
  }
  std::lock_guard<std::mutex> g(detail::Lock());
  return f(*t);
}

DWORD ResumeThread(const HANDLE& thread) {
  return WithThread(thread, static_cast<DWORD>(-1), [](ThreadObj& t) -> DWORD {
    DWORD prev = t.suspendCount;
    if (t.suspendCount > 0 && --t.suspendCount == 0) t.gate.notify_all();
    return prev;
  });
}

DWORD SuspendThread(const HANDLE& thread) {
  return WithThread(thread, static_cast<DWORD>(-1), [](ThreadObj& t) -> DWORD {
    if (t.started || t.ended || t.suspendCount == 0) {
      // A running thread cannot be stopped from outside at an arbitrary point.
      SetLastError(ERROR_ACCESS_DENIED);
      return static_cast<DWORD>(-1);
    }
    return t.suspendCount++;
  });
}

BOOL GetExitCodeThread(const HANDLE& thread, DWORD* exitCode) {
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return WithThread(thread, FALSE, [&](ThreadObj& t) -> BOOL {
    *exitCode = t.ended ? t.exitCode : STILL_ACTIVE;
    return TRUE;
  });
}

DWORD GetCurrentThreadId() { return detail::CurrentTid(); }

DWORD GetThreadId(const HANDLE& thread) {
  return WithThread(thread, DWORD(0), [](ThreadObj& t) { return t.tid; });
}

BOOL SetThreadPriority(const HANDLE& thread, int priority) {
  return WithThread(thread, FALSE, [&](ThreadObj& t) -> BOOL {
    t.priority = priority;
    return TRUE;
  });
}

int GetThreadPriority(const HANDLE& thread) {
  return WithThread(thread, 0x7FFFFFFF /* THREAD_PRIORITY_ERROR_RETURN */,
                    [](ThreadObj& t) { return t.priority; });
}

BOOL RequestThreadStop(const HANDLE& thread) {
  return WithThread(thread, FALSE, [](ThreadObj& t) -> BOOL {
    t.stopRequested = true;
    return TRUE;
  });
}

bool ThreadStopRequested() {
  if (!t_self) return false;
  std::lock_guard<std::mutex> g(detail::Lock());
  return t_self->stopRequested;
}

bool ThreadStopRequested(const HANDLE& thread) {
  return WithThread(thread, false, [](ThreadObj& t) { return t.stopRequested; });
}

BOOL StopThread(const HANDLE& thread, DWORD ms) {
  try {
    ThreadObj* t = AsThread(thread);
    if (!t) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    {
      std::lock_guard<std::mutex> g(detail::Lock());
      t->stopRequested = true;
      if (t->suspendCount > 0 && !t->started && !t->ended) {
        // Never let a held-back body start once it has been told to stop.
        t->cancelled = true;
        t->gate.notify_all();
      }
    }
    if (WaitForSingleObject(thread, ms) == WAIT_OBJECT_0) return TRUE;
    detail::LogLine("thread " + std::to_string(t->tid) + " did not stop within " + std::to_string(ms) +
                    " ms; left running detached");
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  } catch (...) {
    return FALSE;
  }
}

}  // namespace plat
