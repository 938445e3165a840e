/*
 * Implements Win32-style kernel objects (events, mutexes, semaphores, waitable timers) and the
 * waits on them with a single process-wide mutex, Lock(), and one condition variable per thread. A
 * wait runs CheckObjects over its objects and, if that fails, hangs the thread's waiter on each of
 * them and sleeps; setting or releasing an object changes its state under the same lock and calls
 * NotifyWaiters, after which the sleeper checks again. A registry of thread contexts records which
 * mutexes a thread owns, so that they can be abandoned when it ends. Code that needs a context
 * must obtain it before taking Lock(), because creating one takes that lock too.
 */
#include "platform/sync.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "platform/src/sync_core.h"

namespace plat {

namespace {
constexpr DWORD kErrNoMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY
}

KernelObject::~KernelObject() = default;

// The base versions refuse, so an object type that doesn't override them makes the call fail:
// SetEvent on a MutexObj ends here with ERROR_INVALID_HANDLE.
BOOL KernelObject::SetState(bool) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL KernelObject::Release(DWORD, LONG, LONG*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

namespace detail {

namespace {

thread_local DWORD t_lastError = 0;
// 0 means that no id has been assigned yet; MutexObj likewise uses owner 0 for "free", so 0 can't
// serve as a thread id.
thread_local DWORD t_tid = 0;

// Ids go up in steps of 4: 0x104, 0x108, 0x10C.
std::atomic<DWORD> g_nextTid{0x104};

struct CtxRegistry {
  std::map<DWORD, std::shared_ptr<ThreadCtx>> live;  // under Lock()
};

CtxRegistry& Reg() {
  // Allocated once and not destroyed, so a thread that ends during process shutdown can still
  // reach the registry.
  static CtxRegistry* r = new CtxRegistry;
  return *r;
}

// Ends the thread's context when the thread exits, unless it was ended before.
struct CtxHolder {
  std::shared_ptr<ThreadCtx> ctx;
  ~CtxHolder() {
    if (ctx) EndCurrentCtx();
  }
};

thread_local CtxHolder t_ctx;

}  // namespace

DWORD NewTid() { return g_nextTid.fetch_add(4); }

// Has to run before the thread's first CurrentCtx: the context copies the id when it is created
// and is registered under it, so a later change would leave the two out of step.
void AdoptTid(DWORD tid) { t_tid = tid; }

DWORD CurrentTid() {
  if (t_tid == 0) t_tid = NewTid();
  return t_tid;
}

// Creates and registers the context on the thread's first call. That path takes Lock(), which
// isn't recursive, so don't make a first call with the lock held.
std::shared_ptr<ThreadCtx> CurrentCtxShared() {
  if (!t_ctx.ctx) {
    auto c = std::make_shared<ThreadCtx>();
    c->tid = CurrentTid();
    std::lock_guard<std::mutex> g(Lock());
    Reg().live[c->tid] = c;
    t_ctx.ctx = c;
  }
  return t_ctx.ctx;
}

ThreadCtx* CurrentCtx() { return CurrentCtxShared().get(); }

// Takes no lock itself: the caller holds Lock() while the map is read.
std::shared_ptr<ThreadCtx> FindCtx(DWORD tid) {
  auto& live = Reg().live;
  auto it = live.find(tid);
  if (it == live.end()) return nullptr;
  return it->second;
}

// Moving the context out of t_ctx first makes a second call, such as the one from CtxHolder's
// destructor, do nothing. The local reference is declared before the guard, so it is dropped only
// after the lock is released.
void EndCurrentCtx() {
  std::shared_ptr<ThreadCtx> c = std::move(t_ctx.ctx);
  t_ctx.ctx.reset();
  if (!c) return;
  std::lock_guard<std::mutex> g(Lock());
  c->alive = false;
  MessageThreadEnded(c.get());
  AbandonMutexes(c.get());
  auto it = Reg().live.find(c->tid);
  // The entry goes only if it is still this context, so one registered later under the same id
  // stays.
  if (it != Reg().live.end() && it->second == c) Reg().live.erase(it);
}

void NoteMutexOwned(DWORD tid, KernelObject* mutex) {
  // A weak reference, so the list doesn't keep a closed mutex alive. Without a context nothing is
  // recorded, and the mutex would not be abandoned when its owner ends.
  if (auto c = FindCtx(tid)) c->ownedMutexes.push_back(mutex->weak_from_this());
}

void NoteMutexReleased(DWORD tid, KernelObject* mutex) {
  auto c = FindCtx(tid);
  if (!c) return;
  auto& v = c->ownedMutexes;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto sp = it->lock();
    if (!sp || sp.get() == mutex) {
      v.erase(it);
      return;
    }
  }
}

void AbandonMutexes(ThreadCtx* ctx) {
  auto owned = std::move(ctx->ownedMutexes);
  ctx->ownedMutexes.clear();
  for (auto& w : owned)
    if (auto m = w.lock()) m->Abandon();
}

// The collected pointers are borrowed, so the objects must outlive their use. On false, the output
// may be partly filled.
bool CollectObjects(DWORD count, const HANDLE* handles, std::vector<KernelObject*>* out) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return false;
  out->clear();
  for (DWORD i = 0; i < count; ++i) {
    if (!handles[i]) return false;
    out->push_back(handles[i].get());
  }
  return true;
}

// Returns the wait result, or -1 if the wait can't be satisfied yet; the 64-bit type keeps -1
// apart from every DWORD result. Called with Lock() held. Without `all`, the lowest index that can
// be acquired wins and the later objects are left untouched.
int64_t CheckObjects(KernelObject* const* objs, DWORD n, bool all, DWORD tid) {
  if (!all) {
    for (DWORD i = 0; i < n; ++i) {
      int r = objs[i]->TryAcquire(tid);
      if (r == 0) return WAIT_OBJECT_0 + i;
      if (r == 1) return WAIT_ABANDONED_0 + i;
    }
    return -1;
  }
  // Two passes make wait-all all-or-nothing: Ready consumes nothing, so if one object isn't ready,
  // no event is reset and no semaphore count is taken. The lock held across both passes keeps the
  // answers valid for the second.
  for (DWORD i = 0; i < n; ++i)
    if (!objs[i]->Ready(tid)) return -1;
  int64_t result = WAIT_OBJECT_0;
  for (DWORD i = 0; i < n; ++i) {
    int r = objs[i]->TryAcquire(tid);
    // Only the first abandoned mutex sets the index: with objects 1 and 2 abandoned, the result is
    // WAIT_ABANDONED_0 + 1.
    if (r == 1 && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + i;
  }
  return result;
}

void AddWaiter(KernelObject* const* objs, DWORD n, Waiter* w) {
  for (DWORD i = 0; i < n; ++i) objs[i]->waiters.push_back(w);
}

// Removes one entry per array slot, which matches AddWaiter even when the same object appears
// twice.
void RemoveWaiter(KernelObject* const* objs, DWORD n, Waiter* w) {
  for (DWORD i = 0; i < n; ++i) {
    auto& v = objs[i]->waiters;
    auto it = std::find(v.begin(), v.end(), w);
    if (it != v.end()) v.erase(it);
  }
}

uint64_t ObjectsDeadline(KernelObject* const* objs, DWORD n) {
  uint64_t d = UINT64_MAX;
  for (DWORD i = 0; i < n; ++i) d = std::min(d, objs[i]->Deadline());
  return d;
}

// Picks the shortest interval, where 0 means the object needs no polling: 0, 50 and 20 give 20.
uint32_t ObjectsPollMs(KernelObject* const* objs, DWORD n) {
  uint32_t p = 0;
  for (DWORD i = 0; i < n; ++i) {
    uint32_t q = objs[i]->PollMs();
    if (q && (!p || q < p)) p = q;
  }
  return p;
}

}  // namespace detail

using detail::Lock;

DWORD GetLastError() { return detail::t_lastError; }
void SetLastError(DWORD err) { detail::t_lastError = err; }

BOOL CloseHandle(HANDLE& h) {
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Drops only this reference; the object lives on while other copies of the handle exist. The
  // caller's variable becomes null, so closing it twice fails with ERROR_INVALID_HANDLE.
  h.reset();
  return TRUE;
}

// ---- critical sections ----
void InitializeCriticalSection(CRITICAL_SECTION*) {}
void DeleteCriticalSection(CRITICAL_SECTION*) {}
void EnterCriticalSection(CRITICAL_SECTION* cs) { cs->m.lock(); }
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) { return cs->m.try_lock() ? TRUE : FALSE; }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { cs->m.unlock(); }

namespace {

class EventObj : public KernelObject {
 public:
  EventObj(bool manual, bool initial) : manual_(manual), signaled_(initial) {}
  bool Ready(DWORD) override { return signaled_; }
  int TryAcquire(DWORD) override {
    if (!signaled_) return -1;
    // An auto-reset event is consumed by the wait it satisfies, so one SetEvent lets one waiter
    // through; a manual-reset event stays signalled for all of them.
    if (!manual_) signaled_ = false;
    return 0;
  }
  BOOL SetState(bool signaled) override {
    signaled_ = signaled;
    if (signaled) NotifyWaiters();
    return TRUE;
  }

 private:
  bool manual_;
  bool signaled_;
};

class MutexObj : public KernelObject {
 public:
  bool Ready(DWORD tid) override { return owner_ == 0 || owner_ == tid; }
  int TryAcquire(DWORD tid) override {
    // Recursive acquisition only raises the count: three acquisitions need three releases. The
    // ownership note is made once, on the step from free to owned.
    if (owner_ == tid) {
      ++count_;
      return 0;
    }
    if (owner_ != 0) return -1;
    owner_ = tid;
    count_ = 1;
    detail::NoteMutexOwned(tid, this);
    // Abandonment is reported to the first new owner only, then forgotten.
    int r = abandoned_ ? 1 : 0;
    abandoned_ = false;
    return r;
  }
  BOOL Release(DWORD tid, LONG, LONG*) override {
    if (owner_ != tid || count_ == 0) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--count_ == 0) {
      owner_ = 0;
      detail::NoteMutexReleased(tid, this);
      NotifyWaiters();
    }
    return TRUE;
  }
  void Abandon() override {
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    NotifyWaiters();
  }

 private:
  DWORD owner_ = 0;
  uint32_t count_ = 0;
  bool abandoned_ = false;
};

class SemaphoreObj : public KernelObject {
 public:
  SemaphoreObj(LONG initial, LONG maximum) : count_(initial), max_(maximum) {}
  bool Ready(DWORD) override { return count_ > 0; }
  int TryAcquire(DWORD) override {
    if (count_ <= 0) return -1;
    --count_;
    return 0;
  }
  BOOL Release(DWORD, LONG n, LONG* prev) override {
    // Comparing with the room left avoids overflow in count_ + n. With max_ 5 and count_ 3,
    // releasing 3 exceeds the room of 2 and fails, leaving the count and *prev unchanged.
    if (n <= 0 || n > max_ - count_) {
      SetLastError(n <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    if (prev) *prev = count_;
    count_ += n;
    NotifyWaiters();
    return TRUE;
  }

 private:
  LONG count_;
  LONG max_;
};

}  // namespace

// Waitable timer; the signalled state follows the clock when looked at.
class WaitableTimerObj : public KernelObject {
 public:
  explicit WaitableTimerObj(bool manual) : manual_(manual) {}
  // No thread fires timers: expiry is noticed here, when a wait looks at the object.
  void Refresh() {
    if (!active_) return;
    uint64_t now = detail::Now();
    if (now < due_) return;
    signaled_ = true;
    if (period_) {
      due_ += period_;
      // With period 100 and due 1000, looking at 1050 gives the next due time 1100. Looking at
      // 1350 finds 1100 already past, so it becomes 1450, counted from now.
      if (due_ <= now) due_ = now + period_;  // missed periods fire once
    } else {
      active_ = false;
    }
  }
  bool Ready(DWORD) override {
    Refresh();
    return signaled_;
  }
  int TryAcquire(DWORD) override {
    Refresh();
    if (!signaled_) return -1;
    if (!manual_) signaled_ = false;
    return 0;
  }
  uint64_t Deadline() override { return active_ ? due_ : UINT64_MAX; }
  void Set(uint64_t due, uint32_t period) {
    due_ = due;
    period_ = period;
    active_ = true;
    signaled_ = false;
    // Sleeping waiters computed their wake-up time from the old due time and must wake to compute
    // it again.
    NotifyWaiters();
  }
  // Stops future expiries only; a timer already signalled stays so.
  void Cancel() { active_ = false; }

 private:
  bool manual_;
  bool signaled_ = false;
  bool active_ = false;
  uint64_t due_ = 0;
  uint32_t period_ = 0;
};

// Opens a named object with `open`; only named objects can be opened.
static HANDLE OpenByName(const char* name, HANDLE (*open)(const char*)) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    return open(name);
  } catch (...) {
    SetLastError(kErrNoMemory);
    return nullptr;
  }
}

// ---- events ----
HANDLE CreateEvent(void*, BOOL manualReset, BOOL initialState, const char* name) {
  try {
    if (name && *name) return detail::CreateNamedEvent(name, manualReset != 0, initialState != 0);
    // Cleared on success because callers conventionally test for ERROR_ALREADY_EXISTS after
    // creating; on the named path the last error is left to CreateNamedEvent.
    SetLastError(ERROR_SUCCESS);
    return std::make_shared<EventObj>(manualReset != 0, initialState != 0);
  } catch (...) {
    SetLastError(kErrNoMemory);
    return nullptr;
  }
}

HANDLE OpenEvent(DWORD, BOOL, const char* name) { return OpenByName(name, detail::OpenNamedEvent); }

static BOOL SetEventState(const HANDLE& h, bool signaled) {
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(Lock());
  return h->SetState(signaled);
}

BOOL SetEvent(const HANDLE& h) { return SetEventState(h, true); }
BOOL ResetEvent(const HANDLE& h) { return SetEventState(h, false); }

// ---- mutexes ----
HANDLE CreateMutex(void*, BOOL initialOwner, const char* name) {
  try {
    if (name && *name) return detail::CreateNamedMutex(name, initialOwner != 0);
    auto m = std::make_shared<MutexObj>();
    if (initialOwner) {
      DWORD tid = detail::CurrentTid();
      // Makes sure the context exists before the lock is taken, since NoteMutexOwned records
      // ownership only for a registered thread.
      detail::CurrentCtx();
      std::lock_guard<std::mutex> g(Lock());
      m->TryAcquire(tid);
    }
    SetLastError(ERROR_SUCCESS);
    return m;
  } catch (...) {
    SetLastError(kErrNoMemory);
    return nullptr;
  }
}

HANDLE OpenMutex(DWORD, BOOL, const char* name) { return OpenByName(name, detail::OpenNamedMutex); }

BOOL ReleaseMutex(const HANDLE& h) {
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD tid = detail::CurrentTid();
  std::lock_guard<std::mutex> g(Lock());
  return h->Release(tid, 1, nullptr);
}

// ---- semaphores ----
HANDLE CreateSemaphore(void*, LONG initialCount, LONG maximumCount, const char* name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    if (name && *name) return detail::CreateNamedSemaphore(name, initialCount, maximumCount);
    SetLastError(ERROR_SUCCESS);
    return std::make_shared<SemaphoreObj>(initialCount, maximumCount);
  } catch (...) {
    SetLastError(kErrNoMemory);
    return nullptr;
  }
}

HANDLE OpenSemaphore(DWORD, BOOL, const char* name) { return OpenByName(name, detail::OpenNamedSemaphore); }

BOOL ReleaseSemaphore(const HANDLE& h, LONG releaseCount, LONG* previousCount) {
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD tid = detail::CurrentTid();
  std::lock_guard<std::mutex> g(Lock());
  return h->Release(tid, releaseCount, previousCount);
}

// ---- waitable timers ----
HANDLE CreateWaitableTimer(void*, BOOL manualReset, const char* name) {
  if (name && *name) {
    // Named timers are not shared with other processes here.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    SetLastError(ERROR_SUCCESS);
    return std::make_shared<WaitableTimerObj>(manualReset != 0);
  } catch (...) {
    SetLastError(kErrNoMemory);
    return nullptr;
  }
}

BOOL SetWaitableTimer(const HANDLE& h, const int64_t* dueTime, LONG periodMs, void* completionRoutine, void*,
                      BOOL) {
  auto* t = dynamic_cast<WaitableTimerObj*>(h.get());
  if (!t || !dueTime || periodMs < 0 || completionRoutine) {
    SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint64_t now = detail::Now();
  uint64_t due;
  if (*dueTime < 0) {
    // Relative, in 100 ns units; rounded up to whole milliseconds.
    uint64_t units = static_cast<uint64_t>(-(*dueTime + 1)) + 1;
    // For -15000 units (1.5 ms) this gives (15000 + 9999) / 10000 = 2 ms. Negating after adding 1
    // keeps the smallest int64_t from overflowing.
    due = now + (units + 9999) / 10000;
  } else {
    // Absolute FILETIME (100 ns since 1601) against the wall clock.
    constexpr int64_t kEpochDiffMs = 11644473600000LL;
    int64_t wallMs = *dueTime / 10000 - kEpochDiffMs;
    int64_t delta = wallMs - GetWallTimeMs();
    // Only the remaining distance is carried over to the Now() scale; a time already past,
    // including 0, is due at once.
    due = delta <= 0 ? now : now + static_cast<uint64_t>(delta);
  }
  std::lock_guard<std::mutex> g(Lock());
  t->Set(due, static_cast<uint32_t>(periodMs));
  return TRUE;
}

BOOL CancelWaitableTimer(const HANDLE& h) {
  auto* t = dynamic_cast<WaitableTimerObj*>(h.get());
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(Lock());
  t->Cancel();
  return TRUE;
}

// ---- waits ----
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  std::vector<KernelObject*> objs;
  if (!detail::CollectObjects(count, handles, &objs)) {
    SetLastError(count == 0 || count > MAXIMUM_WAIT_OBJECTS ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // An object listed twice is refused only for wait-all, where it would have to be acquired twice;
  // sorting a copy keeps the caller's index order for the result.
  if (waitAll) {
    auto sorted = objs;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
  }
  try {
    detail::ThreadCtx* ctx = detail::CurrentCtx();
    DWORD tid = ctx->tid;
    std::unique_lock<std::mutex> lk(Lock());
    // Computed once, so wake-ups that satisfy nothing don't extend the timeout.
    uint64_t deadline = detail::DeadlineAfter(ms);
    uint32_t round = 0;
    for (;;) {
      // Checked before the deadline, so a wait with ms 0 still gets one try.
      int64_t r = detail::CheckObjects(objs.data(), count, waitAll != 0, tid);
      if (r >= 0) return static_cast<DWORD>(r);
      if (detail::Now() >= deadline) return WAIT_TIMEOUT;
      // Also wakes for the nearest timer expiry, since nothing else would signal it.
      uint64_t wake = std::min(deadline, detail::ObjectsDeadline(objs.data(), count));
      // The lock has been held since the check, so a SetEvent or release can't slip in before the
      // waiter is registered.
      detail::AddWaiter(objs.data(), count, &ctx->waiter);
      detail::WaitOn(lk, ctx->waiter.cv, wake,
                     detail::PollBackoff(detail::ObjectsPollMs(objs.data(), count), round++));
      detail::RemoveWaiter(objs.data(), count, &ctx->waiter);
    }
  } catch (...) {
    SetLastError(kErrNoMemory);
    return WAIT_FAILED;
  }
}

DWORD WaitForSingleObject(const HANDLE& h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

}  // namespace plat
