#pragma once
// Internals shared by the clock, the synchronisation objects, threads and message queues.
//
// All of them run under one process-wide lock. That keeps waits on several objects,
// message waits that also watch objects, and the virtual clock free of lock-order
// problems; every critical section under it is short and never calls user code.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/message.h"
#include "platform/sync.h"

namespace plat {
namespace detail {

// The one lock.
std::mutex& Lock();

// Clock ticks in milliseconds (virtual or real).
uint64_t Now();
// Now() + ms, or UINT64_MAX for INFINITE.
uint64_t DeadlineAfter(DWORD ms);
// Milliseconds left until `deadline` (INFINITE for UINT64_MAX), clamped.
DWORD MsUntil(uint64_t deadline);

// Blocks on `cv` (lock held through `lk`) until notified, `deadline` passes in clock
// time, or `pollMs` of real time went by (0: no polling). The caller re-checks.
void WaitOn(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline,
            uint32_t pollMs);

// Counts a wait that is not on a condition variable (a socket poll in slices) as a
// timed wait for the virtual clock, for as long as it lives.
class TimedWaitMark {
 public:
  explicit TimedWaitMark(uint64_t deadline);
  ~TimedWaitMark();
  TimedWaitMark(const TimedWaitMark&) = delete;
  TimedWaitMark& operator=(const TimedWaitMark&) = delete;

 private:
  std::condition_variable cv_;
  bool active_ = false;
};

// Logs one line of the platform layer (stderr until the trace log takes over).
void LogLine(const std::string& line);

struct ThreadCtx;

// Makes an eventfd readable; nothing else (safe under the lock).
void SignalWakeFd(int fd);

// What a thread waits on: a condition variable, and when the thread runs a toolkit's
// event loop, its wake-up descriptor, which the toolkit watches. Arrivals are coalesced:
// the descriptor is written once until the thread clears it again.
struct Waiter {
  std::condition_variable cv;
  MessageLoopHook* hook = nullptr;
  int wakeFd = -1;  // set under the lock by the owner thread; closed with the waiter
  std::atomic<bool> wakeSet{false};
  // While the owner thread waits on another process's socket: its eventfd, written on
  // every arrival so the socket wait runs sent messages at once. Set under the lock.
  int remoteWaitFd = -1;
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();
  void Notify() {
    int fd = ClaimWakeFd();
    cv.notify_all();
    if (fd >= 0) SignalWakeFd(fd);
  }
  // As Notify, but the waking is left to the caller, who notifies `cv` and writes the
  // descriptor returned (unless -1) after letting go of the lock while it keeps the thread's
  // context alive: a thread woken under the lock only blocks on it again.
  int ClaimWakeFd() {
    if (remoteWaitFd >= 0) SignalWakeFd(remoteWaitFd);
    return wakeFd >= 0 && !wakeSet.exchange(true) ? wakeFd : -1;
  }
};

// A message sent from another thread, waiting in the receiver's queue.
struct SentMsg {
  HWND hwnd;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  LRESULT result = 0;
  bool done = false;       // result is final; sender may go
  bool abandoned = false;  // sender stopped waiting (time-out); nobody to wake
  Waiter* sender = nullptr;
  std::weak_ptr<ThreadCtx> senderCtx;  // keeps `sender` alive while the receiver wakes it
};

struct Timer {
  HWND hwnd;
  uintptr_t id = 0;
  uint32_t period = 0;
  uint64_t due = 0;
  TIMERPROC proc = nullptr;
};

// Per-thread state: its waiter, and its message queue once it has one.
struct ThreadCtx {
  DWORD tid = 0;
  Waiter waiter;
  bool hasQueue = false;
  bool alive = true;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMsg>> sent;  // sent to this thread, not yet run
  std::vector<Timer> timers;
  bool quitPending = false;
  int quitCode = 0;
  uint64_t inputSeq = 0;  // bumped on every new posted/sent message or timer change
  uint64_t seenSeq = 0;   // inputSeq when the thread last looked at its queue
  int waitDepth = 0;      // platform message waits on this thread's stack (own thread only)
  // Sent messages being run by this thread (null entry: same-thread direct call).
  std::vector<std::shared_ptr<SentMsg>> running;
  // Mutexes owned by this thread, abandoned when it ends.
  std::vector<std::weak_ptr<KernelObject>> ownedMutexes;
};

// The calling thread's context (made on first use) and id.
ThreadCtx* CurrentCtx();
std::shared_ptr<ThreadCtx> CurrentCtxShared();
DWORD CurrentTid();
// The context of a live thread, or null. Under the lock.
std::shared_ptr<ThreadCtx> FindCtx(DWORD tid);
// Ends the calling thread's context now (windows, queue, owned mutexes) instead of at
// thread exit; used by threads made here before they report their end.
void EndCurrentCtx();

// Called under the lock when a thread ends: message side (windows, pending sends).
void MessageThreadEnded(ThreadCtx* ctx);
// Abandons the mutexes a thread owned. Under the lock.
void AbandonMutexes(ThreadCtx* ctx);

// Object waits, under the lock.
// -1 when not satisfied, else WAIT_OBJECT_0 + i / WAIT_ABANDONED_0 + i (all: + 0).
int64_t CheckObjects(KernelObject* const* objs, DWORD n, bool all, DWORD tid);
void AddWaiter(KernelObject* const* objs, DWORD n, Waiter* w);
void RemoveWaiter(KernelObject* const* objs, DWORD n, Waiter* w);
uint64_t ObjectsDeadline(KernelObject* const* objs, DWORD n);
uint32_t ObjectsPollMs(KernelObject* const* objs, DWORD n);
// Polling interval for the `round`-th look of one wait: short at first, so a quick
// hand-off between processes is seen quickly, growing to `maxMs` for long waits.
inline uint32_t PollBackoff(uint32_t maxMs, uint32_t round) {
  if (!maxMs) return 0;
  uint32_t ms = round >= 5 ? maxMs : (2u << round);
  return ms < maxMs ? ms : maxMs;
}
// Validates handles into raw pointers; false for an empty handle or too many.
bool CollectObjects(DWORD count, const HANDLE* handles, std::vector<KernelObject*>* out);
// A mutex taken by `tid` is remembered so that the thread's end abandons it. Under the lock.
void NoteMutexOwned(DWORD tid, KernelObject* mutex);
void NoteMutexReleased(DWORD tid, KernelObject* mutex);
// Lets a thread made by CreateThread carry the id its creator gave out.
void AdoptTid(DWORD tid);
DWORD NewTid();

// Named objects (named.cpp). Set the last error as the Create/Open functions do.
HANDLE CreateNamedEvent(const char* name, bool manualReset, bool initialState);
HANDLE OpenNamedEvent(const char* name);
HANDLE CreateNamedMutex(const char* name, bool initialOwner);
HANDLE OpenNamedMutex(const char* name);
HANDLE CreateNamedSemaphore(const char* name, LONG initial, LONG maximum);
HANDLE OpenNamedSemaphore(const char* name);

}  // namespace detail

// Base of every waitable object. State is guarded by detail::Lock().
class KernelObject : public std::enable_shared_from_this<KernelObject> {
 public:
  virtual ~KernelObject();
  // Would a wait by thread `tid` be satisfied now?
  virtual bool Ready(DWORD tid) = 0;
  // Takes the object for `tid`: -1 not available, 0 taken, 1 taken but abandoned.
  virtual int TryAcquire(DWORD tid) = 0;
  // Clock tick at which the object becomes signalled by itself (timers).
  virtual uint64_t Deadline() { return UINT64_MAX; }
  // Real-time polling interval when the state lives outside this process.
  virtual uint32_t PollMs() { return 0; }
  // Events: set or reset. Mutexes and semaphores: release. Under the lock; the
  // defaults fail with ERROR_INVALID_HANDLE (wrong kind of object).
  virtual BOOL SetState(bool signaled);
  virtual BOOL Release(DWORD tid, LONG count, LONG* previous);
  // A thread that owned this mutex ended. Under the lock.
  virtual void Abandon() {}

  void NotifyWaiters() {
    for (auto* w : waiters) w->Notify();
  }
  std::vector<detail::Waiter*> waiters;
};

}  // namespace plat
