// Message queues and windows.
#include "platform/message.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include "platform/src/sync_core.h"
#include "platform/src/window_find_cache.h"
#include "platform/src/window_remote.h"

namespace plat {

// Emulates window handles, per-thread message queues and timers for a program written to the
// Windows message API. Windows live in one process-wide table guarded by Lock(), while posted
// messages, sent messages, timers and the quit flag belong to a thread's context. Posting or
// sending appends to the owner's queue, advances inputSeq and wakes the owner, who takes the work
// in GetMessage, PeekMessage or a wait and calls the procedure with the lock released. Windows of
// other processes hold table slots marked remote, and their traffic goes out through RemoteSend.
// With a toolkit hook set, the toolkit's loop does the waiting and a wake-up descriptor tells it
// to call DrainMessageQueue.
MessageLoopHook::~MessageLoopHook() = default;

namespace detail {

// An eventfd takes writes of eight bytes, which are added to its counter. The descriptor is
// non-blocking, so a write that would overflow the counter fails and is dropped; it is readable by
// then anyway.
void SignalWakeFd(int fd) {
  uint64_t one = 1;
  ssize_t n;
  do n = write(fd, &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

// The waiter owns its descriptor. Whoever writes to it after releasing the lock must hold a shared
// pointer to the thread's context until the write is done, or the number could already belong to
// another file.
Waiter::~Waiter() {
  if (wakeFd >= 0) close(wakeFd);
}

namespace {

constexpr DWORD kErrNotEnoughQuota = 1816;
constexpr DWORD kErrClassExists = 1410;
constexpr DWORD kErrNoClass = 1407;
constexpr size_t kMaxPosted = 10000;  // per queue, as on Windows
// SetTimer raises shorter periods to this, so a period of 0 becomes 10 ms. A timer of period 0
// would be due again at once each time it is taken.
constexpr UINT kMinTimerMs = 10;
// Carries DestroyWindow to the owner thread; never seen by window procedures.
constexpr UINT kMsgDestroyWindow = 0xFFFF0001u;
// Filter value that selects messages without a window. It never names a window, so GetMessage has
// to exempt it from its handle check.
constexpr HWND kThreadOnlyFilter{~uint64_t(0)};

// One slot of the window table. Slots are reused, so a Window pointer or reference holds only
// under the lock, and only until the table grows; code that released the lock looks the handle up
// again.
struct Window {
  // Raised each time the slot is freed, which makes old handles to it fail in Lookup. It is never
  // 0.
  uint32_t gen = 1;
  bool used = false;
  DWORD tid = 0;
  // Weak, so that a window does not keep the context of an ended thread alive. A sender or poster
  // must lock it and also check the context's alive flag.
  std::weak_ptr<ThreadCtx> owner;
  WNDPROC proc = nullptr;
  LONG_PTR user = 0;
  LONG_PTR id = 0;
  std::string cls;
  std::string title;
  HWND parent;            // none for top-level and message-only windows
  bool findable = false;  // not created under HWND_MESSAGE
  // Set by the owner's DestroyWindow before the procedure hears of it. From then on searches skip
  // the window and a nested DestroyWindow returns at once, while the handle still works for the
  // last messages.
  bool destroying = false;
  // A window of another process.
  bool remote = false;
  std::string socket;
  // Together with the socket this identifies the window: FindWindow compares both to give the same
  // handle for the same remote window again.
  uint64_t remoteHwnd = 0;
};

struct WindowTable {
  std::vector<Window> slots;
  std::vector<uint32_t> freeSlots;
  std::map<std::string, WNDCLASS> classes;  // folded name -> class
  // Keeps the class name as it was registered, under the same folded key. The stored WNDCLASS has
  // its name pointer cleared, so new windows take their class name from here.
  std::map<std::string, std::string> classNames;
  ATOM nextAtom = 0xC000;
  std::map<std::string, UINT> registered;  // RegisterWindowMessage
  UINT nextMessage = 0xC000;
  // Source of ids for timers without a window, whose ids SetTimer chooses itself.
  uintptr_t nextThreadTimer = 0x7FF0;
};

// Allocated once and never destroyed, so threads still running while the process exits can go on
// using it. Everything in it is read and changed under Lock().
WindowTable& Tab() {
  static WindowTable* t = new WindowTable;
  return *t;
}

// ASCII case folding that leaves both bytes of a GBK character alone.
std::string Fold(const char* s) {
  std::string out;
  if (!s) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    // The second byte of such a pair can have the value of an ASCII capital: 0x81 0x41 must stay
    // as it is, while a lone 0x41 becomes 0x61. A lead byte right before the terminator is copied
    // alone, so that the extra step does not run past the end.
    if (*p >= 0x81 && *p <= 0xFE && p[1]) {
      out += static_cast<char>(p[0]);
      out += static_cast<char>(p[1]);
      ++p;
      continue;
    }
    out += static_cast<char>((*p >= 'A' && *p <= 'Z') ? *p + 32 : *p);
  }
  return out;
}

// The low half is the slot index plus one and the high half the generation: slot 0 in generation 1
// gives 0x0000000100000001. The added one keeps handles from being null and lets Lookup reject a
// zero low half.
HWND MakeHwnd(uint32_t index, uint32_t gen) { return HWND((uint64_t(gen) << 32) | (uint64_t(index) + 1)); }

// The live window behind a handle, or null. Under the lock.
Window* Lookup(HWND h) {
  uint64_t v = h.value;
  uint32_t index = static_cast<uint32_t>(v & 0xFFFFFFFFu);
  uint32_t gen = static_cast<uint32_t>(v >> 32);
  auto& t = Tab();
  if (index == 0 || index > t.slots.size()) return nullptr;
  Window& w = t.slots[index - 1];
  // A handle outlives its window but no longer matches: once the slot of 0x0000000100000004 is
  // freed its generation is 2, so the old handle finds nothing even after a new window has moved
  // in.
  if (!w.used || w.gen != gen) return nullptr;
  return &w;
}

// Called under the lock with a handle that is known to be live, as the index is used without a
// check.
void FreeSlot(HWND h) {
  uint32_t index = static_cast<uint32_t>(h.value & 0xFFFFFFFFu) - 1;
  auto& t = Tab();
  Window& w = t.slots[index];
  // Only local findable windows can answer a search, so only their going counts as a change.
  if (w.findable && !w.remote) CountWindowChange();
  // Saved before the slot is reset, because the reset would put the generation back to 1 and
  // revive old handles. On wrapping round, 0 is skipped.
  uint32_t gen = w.gen + 1;
  if (gen == 0) gen = 1;
  w = Window{};
  w.gen = gen;
  t.freeSlots.push_back(index);
}

// Called under the lock. The first result stands: after ReplyMessage has answered, the value the
// procedure returns later is ignored. An abandoned record wakes nobody, since its sender has timed
// out and left.
void Complete(SentMsg& rec, LRESULT r) {
  if (rec.done) return;
  rec.result = r;
  rec.done = true;
  if (!rec.abandoned && rec.sender) rec.sender->Notify();
}

// The sender of a completed message, to be woken once the lock is free.
struct SenderWake {
  std::shared_ptr<ThreadCtx> ctx;
  int fd = -1;
  void Run() const {
    if (!ctx) return;
    ctx->waiter.cv.notify_all();
    if (fd >= 0) SignalWakeFd(fd);
  }
};

// Complete whose waking is left to the caller, outside the lock: a sender woken under the lock
// only blocks on it again while the receiver finishes.
SenderWake CompleteDeferred(SentMsg& rec, LRESULT r) {
  SenderWake wake;
  if (rec.done) return wake;
  rec.result = r;
  rec.done = true;
  // The sender field is a bare pointer into the sender's context. Locking senderCtx first keeps
  // that context, and the descriptor claimed from it, alive until Run has used them outside the
  // lock.
  if (!rec.abandoned && rec.sender && (wake.ctx = rec.senderCtx.lock())) wake.fd = rec.sender->ClaimWakeFd();
  return wake;
}

// Pending sends to `hwnd` (or all, with a null hwnd) in `ctx` complete with 0.
void FailPendingSends(ThreadCtx* ctx, HWND hwnd) {
  // Called under the lock. A send to a local window has no deadline of its own, so after a thread
  // has ended its senders would wait forever if their records were left in the queue.
  auto& q = ctx->sent;
  for (auto it = q.begin(); it != q.end();) {
    if (!hwnd || (*it)->hwnd == hwnd) {
      Complete(**it, 0);
      it = q.erase(it);
    } else {
      ++it;
    }
  }
}

// Called under the lock. Comparing inputSeq with seenSeq tells the waits whether anything arrived
// since the thread last looked at its queue.
void NewInput(ThreadCtx* ctx) {
  ++ctx->inputSeq;
  ctx->waiter.Notify();
}

// NewInput whose waking is left to the caller, outside the lock: it notifies the waiter's
// condition and writes the descriptor returned (a -1 needs none).
int NewInputDeferred(ThreadCtx* ctx) {
  ++ctx->inputSeq;
  return ctx->waiter.ClaimWakeFd();
}

// Exceptions stop here and count as a result of 0, as does a null procedure. Callers rely on it:
// after the call they still have to pop the running stack and complete the sender's record.
LRESULT SafeCall(WNDPROC proc, HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (!proc) return 0;
  try {
    return proc(h, msg, w, l);
  } catch (const std::exception& e) {
    LogLine(std::string("window procedure threw: ") + e.what());
  } catch (...) {
    LogLine("window procedure threw");
  }
  return 0;
}

// Calls the window's current procedure on this thread (the caller owns the window).
LRESULT CallProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  WNDPROC proc;
  {
    // The lock covers only the lookup. The procedure runs without it because it may call back into
    // functions here that take the same mutex, which is not recursive.
    std::lock_guard<std::mutex> g(Lock());
    Window* win = Lookup(h);
    if (!win || win->remote) return 0;
    proc = win->proc;
  }
  return SafeCall(proc, h, msg, w, l);
}

// Runs the messages other threads have sent to this thread. Returns how many ran.
int RunSentMessages(ThreadCtx* ctx) {
  int ran = 0;
  for (;;) {
    std::shared_ptr<SentMsg> rec;
    WNDPROC proc = nullptr;
    {
      std::lock_guard<std::mutex> g(Lock());
      if (ctx->sent.empty()) return ran;
      rec = std::move(ctx->sent.front());
      ctx->sent.pop_front();
      Window* w = Lookup(rec->hwnd);
      // The window may have been destroyed since the message was sent. The sender then gets 0, and
      // the message does not count as run.
      if (!w || w->remote || w->tid != ctx->tid) {
        Complete(*rec, 0);
        continue;
      }
      proc = w->proc;
      // On the running stack InSendMessage and ReplyMessage can find the record, and
      // MessageThreadEnded can answer it if the thread ends inside the procedure. Calls nest, so
      // the top entry is the innermost message.
      ctx->running.push_back(rec);
    }
    ++ran;
    // A destroy request from another thread is carried out here, on the owner, and its BOOL
    // travels back as the message's result.
    LRESULT r = rec->msg == kMsgDestroyWindow ? DestroyWindow(rec->hwnd)
                                              : SafeCall(proc, rec->hwnd, rec->msg, rec->wParam, rec->lParam);
    SenderWake wake;
    {
      std::lock_guard<std::mutex> g(Lock());
      ctx->running.pop_back();
      wake = CompleteDeferred(*rec, r);
    }
    wake.Run();
  }
}

bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
  if (filter == kThreadOnlyFilter) {
    if (m.hwnd) return false;
  } else if (filter && m.hwnd != filter) {
    return false;
  }
  // A range of 0 to 0 means no range. Any other pair is taken literally, so 5 to 0 matches
  // nothing.
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// With no timers the result is UINT64_MAX, which the waits take as no deadline.
uint64_t EarliestTimer(ThreadCtx* ctx) {
  uint64_t d = UINT64_MAX;
  for (auto& t : ctx->timers) d = std::min(d, t.due);
  return d;
}

// Takes (or with !remove, copies) the next message for the filter: posted messages,
// then WM_QUIT, then a due timer. Under the lock.
bool Take(ThreadCtx* ctx, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  for (auto it = ctx->posted.begin(); it != ctx->posted.end(); ++it) {
    if (!Matches(*it, filter, lo, hi)) continue;
    *out = *it;
    if (remove) ctx->posted.erase(it);
    return true;
  }
  // The quit flag ignores the filter. It waits behind posted messages that match, but one that
  // does not match the filter does not hold it back.
  if (ctx->quitPending) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(ctx->quitCode);
    out->time = static_cast<DWORD>(Now());
    if (remove) ctx->quitPending = false;
    return true;
  }
  // Timer messages are never queued: one is made up here when a timer is due. Of several due
  // timers that match the filter, the one due longest goes first.
  uint64_t now = Now();
  Timer* best = nullptr;
  for (auto& t : ctx->timers) {
    if (t.due > now) continue;
    MSG m{};
    m.hwnd = t.hwnd;
    m.message = WM_TIMER;
    if (!Matches(m, filter ? filter : HWND(), lo, hi)) continue;
    if (!best || t.due < best->due) best = &t;
  }
  if (best) {
    *out = MSG{};
    out->hwnd = best->hwnd;
    out->message = WM_TIMER;
    out->wParam = best->id;
    // Carries the callback to DispatchMessage, which calls it only if a live timer still has the
    // same window, id and callback.
    out->lParam = static_cast<LPARAM>(reinterpret_cast<uintptr_t>(best->proc));
    out->time = static_cast<DWORD>(now);
    // The next tick counts from now, so missed ticks merge into one: with a period of 100, a timer
    // due at 1000 and taken at 1250 is next due at 1350. A look without removal leaves it due.
    if (remove) best->due = now + best->period;
    return true;
  }
  return false;
}

// After a look at the queue: what was there counts as seen, unless a message was
// taken and more wait (so that a loop taking one message per wait drains them all).
void MarkSeen(ThreadCtx* ctx, bool took) {
  // With three messages posted to a fresh queue, inputSeq is 3 and seenSeq 0. Taking the first two
  // leaves seenSeq at 0, so WaitMessage returns at once each time; the third empties the queue and
  // sets it to 3.
  if (!took || (ctx->posted.empty() && !ctx->quitPending)) ctx->seenSeq = ctx->inputSeq;
}

bool TimerDue(ThreadCtx* ctx) { return EarliestTimer(ctx) <= Now(); }

// Blocks the calling thread's message wait until notified, `deadline`, or `pollMs`;
// with a toolkit hook the toolkit's loop does the waiting.
void MessageWait(std::unique_lock<std::mutex>& lk, ThreadCtx* ctx, uint64_t deadline, uint32_t pollMs,
                 DWORD wakeMask) {
  // Entered and left with the lock held, but the lock is free during the wait. Callers must look
  // at the queue again afterwards, as a return does not say why the wait ended.
  MessageLoopHook* hook = ctx->waiter.hook;
  if (!hook) {
    WaitOn(lk, ctx->waiter.cv, deadline, pollMs);
    return;
  }
  DWORD ms = MsUntil(deadline);
  // The toolkit waits in real time; under the virtual clock it comes back often enough
  // to see moved time.
  if (VirtualClock::Installed() && deadline != UINT64_MAX && !pollMs) pollMs = 10;
  // The shorter of the two times counts: with 500 ms to the deadline and a poll time of 10, the
  // toolkit gets 10.
  if (pollMs && (ms == INFINITE || ms > pollMs)) ms = pollMs;
  // The toolkit's loop may run window procedures and DrainMessageQueue, which take the lock. Input
  // arriving from here on is not lost, because the wake-up descriptor stays readable until it is
  // reset.
  lk.unlock();
  try {
    TimedWaitMark mark(deadline);
    hook->ProcessEvents(ms, wakeMask);
  } catch (...) {
    LogLine("toolkit hook threw");
  }
  lk.lock();
}

// Counts a platform message wait on the calling thread's stack for as long as it lives.
// On leaving, input the wait did not take (a toolkit's wake-up it cleared while it only
// waited for sent messages, or messages left behind one it took) is announced again, so
// that the toolkit's loop drains it.
class WaitDepthMark {
 public:
  explicit WaitDepthMark(ThreadCtx* ctx) : ctx_(ctx) { ++ctx_->waitDepth; }
  ~WaitDepthMark() {
    --ctx_->waitDepth;
    // Without a descriptor no toolkit loop is watching, so there is nobody to tell.
    if (ctx_->waiter.wakeFd < 0) return;
    std::lock_guard<std::mutex> g(Lock());
    // A pending quit is announced only when the outermost wait ends. While another wait is still
    // on the stack, that one finds the quit when it looks again.
    if (!ctx_->posted.empty() || !ctx_->sent.empty() || (ctx_->quitPending && ctx_->waitDepth == 0))
      ctx_->waiter.Notify();
  }
  WaitDepthMark(const WaitDepthMark&) = delete;
  WaitDepthMark& operator=(const WaitDepthMark&) = delete;

 private:
  ThreadCtx* ctx_;
};

// A thread has no queue until it calls a function that comes through here or creates a window.
// Until then PostTo refuses messages for it.
ThreadCtx* QueueCtx() {
  ThreadCtx* ctx = CurrentCtx();
  if (!ctx->hasQueue) {
    std::lock_guard<std::mutex> g(Lock());
    ctx->hasQueue = true;
  }
  return ctx;
}

// SendMessage with a deadline; false (last error set) when nothing was delivered in time.
bool SendCore(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, uint64_t deadline, LRESULT* out) {
  *out = 0;
  std::shared_ptr<ThreadCtx> me = CurrentCtxShared();
  std::unique_lock<std::mutex> lk(Lock());
  Window* w = Lookup(hwnd);
  if (!w) {
    lk.unlock();
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (w->remote) {
    // Copied before the lock goes, because the slot may be freed or moved while the other process
    // is being asked.
    std::string sock = w->socket;
    uint64_t rh = w->remoteHwnd;
    lk.unlock();
    return RemoteSend(sock, rh, msg, wParam, lParam, false, deadline, out);
  }
  if (w->tid == me->tid) {
    WNDPROC proc = w->proc;
    // A send within one thread is a plain call, and the deadline does not cut it short. The null
    // entry makes InSendMessage answer FALSE inside it, even when the thread is in the middle of a
    // message from another thread.
    me->running.push_back(nullptr);
    lk.unlock();
    *out = msg == kMsgDestroyWindow ? DestroyWindow(hwnd) : SafeCall(proc, hwnd, msg, wParam, lParam);
    lk.lock();
    me->running.pop_back();
    return true;
  }
  std::shared_ptr<ThreadCtx> target = w->owner.lock();
  if (!target || !target->alive) {
    lk.unlock();
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // Shared by the sender and the receiver's queue or running stack, so the record survives
  // whichever side lets go first.
  auto rec = std::make_shared<SentMsg>();
  rec->hwnd = hwnd;
  rec->msg = msg;
  rec->wParam = wParam;
  rec->lParam = lParam;
  rec->sender = &me->waiter;
  rec->senderCtx = me;
  target->sent.push_back(rec);
  {
    int fd = NewInputDeferred(target.get());
    lk.unlock();
    target->waiter.cv.notify_all();
    if (fd >= 0) SignalWakeFd(fd);  // `target` keeps the descriptor open
    lk.lock();
  }
  for (;;) {
    // Checked before the deadline, so an answer that is already there is delivered even if time
    // has run out.
    if (rec->done) {
      *out = rec->result;
      return true;
    }
    // If A sends to B and B's procedure sends back to A, A has to run that message here; otherwise
    // both would wait for each other.
    if (!me->sent.empty()) {
      // Run what is sent to us meanwhile: two threads sending to each other go on.
      lk.unlock();
      RunSentMessages(me.get());
      lk.lock();
      continue;
    }
    if (Now() >= deadline) {
      // Withdraws the message. If the receiver has not started it, it never runs; if the receiver
      // is inside it, the procedure finishes but wakes nobody, since the sender pointer is
      // cleared.
      rec->abandoned = true;
      rec->sender = nullptr;
      auto& q = target->sent;
      q.erase(std::remove(q.begin(), q.end(), rec), q.end());
      lk.unlock();
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    // Not a pump: the toolkit's own events wait until the call returns.
    WaitOn(lk, me->waiter.cv, deadline, 0);
  }
}

}  // namespace

// Takes no lock itself, so the caller must hold it. The thread's windows go without WM_DESTROY or
// WM_NCDESTROY, as nobody is left to run their procedures.
void MessageThreadEnded(ThreadCtx* ctx) {
  auto& t = Tab();
  for (uint32_t i = 0; i < t.slots.size(); ++i) {
    Window& w = t.slots[i];
    if (w.used && !w.remote && w.tid == ctx->tid) FreeSlot(MakeHwnd(i, w.gen));
  }
  FailPendingSends(ctx, HWND());
  // Messages the thread was still inside when it ended; their senders get 0. Null entries are
  // sends within the thread and have no waiting sender.
  for (auto& rec : ctx->running)
    if (rec) Complete(*rec, 0);
  ctx->posted.clear();
  ctx->timers.clear();
  ctx->hasQueue = false;
}

// A null class or title matches anything, while an empty string matches only an empty one. If
// several windows fit, the lowest slot wins, which need not be the oldest window because slots are
// reused.
HWND LocalFindWindow(const char* className, const char* windowName) {
  std::string cls = Fold(className), title = Fold(windowName);
  std::lock_guard<std::mutex> g(Lock());
  auto& t = Tab();
  for (uint32_t i = 0; i < t.slots.size(); ++i) {
    Window& w = t.slots[i];
    if (!w.used || w.remote || !w.findable || w.destroying) continue;
    if (className && Fold(w.cls.c_str()) != cls) continue;
    if (windowName && Fold(w.title.c_str()) != title) continue;
    return MakeHwnd(i, w.gen);
  }
  return HWND();
}

int RunSentMessagesOfCurrentThread() { return RunSentMessages(CurrentCtx()); }

// Applies the same conditions as LocalFindWindow, so a handle found earlier can be tested again
// without a new search.
bool IsLocalFindableWindow(HWND h) {
  std::lock_guard<std::mutex> g(Lock());
  Window* w = Lookup(h);
  return w && !w->remote && w->findable && !w->destroying;
}

}  // namespace detail

using namespace detail;

// ---- classes and windows ----
ATOM RegisterClass(const WNDCLASS* wc) {
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::lock_guard<std::mutex> g(Lock());
    auto& t = Tab();
    std::string key = Fold(wc->lpszClassName);
    // Names are compared folded, so "Edit" and "EDIT" are one class and the second registration
    // fails.
    if (t.classes.count(key)) {
      SetLastError(kErrClassExists);
      return 0;
    }
    WNDCLASS copy = *wc;
    t.classNames[key] = wc->lpszClassName;
    copy.lpszClassName = nullptr;  // the caller's text may not outlive the class
    copy.lpszMenuName = nullptr;
    t.classes[key] = copy;
    // Stops at 0xFFFF and repeats it, because wrapping round to 0 would read as failure.
    return t.nextAtom == 0xFFFF ? ATOM(0xFFFF) : t.nextAtom++;
  } catch (...) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
}

BOOL UnregisterClass(const char* className, void*) {
  try {
    if (!className) return FALSE;
    std::lock_guard<std::mutex> g(Lock());
    auto& t = Tab();
    std::string key = Fold(className);
    // Windows of the class live on: each got its own copy of the procedure and the class name when
    // it was created.
    if (!t.classes.erase(key)) {
      SetLastError(kErrNoClass);
      return FALSE;
    }
    t.classNames.erase(key);
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

HWND CreateWindowEx(DWORD exStyle, const char* className, const char* windowName, DWORD style, int, int, int,
                    int, HWND parent, void*, void* instance, void* param) {
  try {
    std::shared_ptr<ThreadCtx> me = CurrentCtxShared();
    HWND h;
    WNDPROC proc;
    std::string clsName;
    bool findable = parent != HWND_MESSAGE;
    {
      std::lock_guard<std::mutex> g(Lock());
      auto& t = Tab();
      std::string key = Fold(className);
      // A null class name folds to the empty key, so it is turned away here explicitly rather than
      // looked up.
      auto it = className ? t.classes.find(key) : t.classes.end();
      if (it == t.classes.end()) {
        SetLastError(kErrNoClass);
        return HWND();
      }
      proc = it->second.lpfnWndProc;
      clsName = t.classNames[key];
      uint32_t index;
      if (!t.freeSlots.empty()) {
        index = t.freeSlots.back();
        t.freeSlots.pop_back();
      } else {
        // Leaves room for the added one in the low half of a handle.
        if (t.slots.size() >= 0xFFFFFFF0u) {
          SetLastError(kErrNotEnoughQuota);
          return HWND();
        }
        index = static_cast<uint32_t>(t.slots.size());
        t.slots.emplace_back();
      }
      // Taken only after the table has grown, since growing moves the slots and would leave an
      // earlier reference dangling.
      Window& w = t.slots[index];
      w.used = true;
      w.tid = me->tid;
      w.owner = me;
      w.proc = proc;
      w.cls = clsName;
      w.title = windowName ? windowName : "";
      w.findable = findable;
      if (findable) CountWindowChange();
      // HWND_MESSAGE is a marker and not a window, so such a window is stored with no parent.
      if (parent != HWND_MESSAGE) w.parent = parent;
      me->hasQueue = true;
      h = MakeHwnd(index, w.gen);
    }
    // Lives on this stack and points at the caller's strings, so a procedure must copy what it
    // wants to keep beyond WM_NCCREATE and WM_CREATE.
    CREATESTRUCT cs;
    cs.lpCreateParams = param;
    cs.hInstance = instance;
    cs.hwndParent = parent;
    cs.lpszName = windowName;
    cs.lpszClass = className;
    cs.dwExStyle = exStyle;
    cs.style = static_cast<LONG>(style);
    LPARAM csl = static_cast<LPARAM>(reinterpret_cast<uintptr_t>(&cs));
    // A 0 here, or -1 from WM_CREATE below, refuses the window. It is then destroyed in the normal
    // way, so its procedure still gets WM_DESTROY. The error is set after that, since the
    // destruction may set its own.
    if (CallProc(h, WM_NCCREATE, 0, csl) == 0) {
      DestroyWindow(h);
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return HWND();
    }
    if (CallProc(h, WM_CREATE, 0, csl) == -1) {
      DestroyWindow(h);
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return HWND();
    }
    // The procedure may have destroyed its own window during WM_CREATE without returning -1.
    if (!IsWindow(h)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return HWND();
    }
    if (findable) RemoteEnsureServer();
    SetLastError(ERROR_SUCCESS);
    return h;
  } catch (...) {
    SetLastError(kErrNotEnoughQuota);
    return HWND();
  }
}

HWND CreateWindow(const char* className, const char* windowName, DWORD style, int x, int y, int width,
                  int height, HWND parent, void* menu, void* instance, void* param) {
  return CreateWindowEx(0, className, windowName, style, x, y, width, height, parent, menu, instance, param);
}

BOOL DestroyWindow(HWND hwnd) {
  try {
    DWORD me = CurrentTid();
    CurrentCtx();
    {
      std::lock_guard<std::mutex> g(Lock());
      Window* w = Lookup(hwnd);
      if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
      }
      if (w->remote) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      // A procedure that calls DestroyWindow again while handling WM_DESTROY ends here instead of
      // recursing.
      if (w->destroying) return TRUE;
      if (w->tid == me) {
        w->destroying = true;
        if (w->findable) CountWindowChange();
      }
    }
    if (!IsWindow(hwnd)) return FALSE;
    {
      std::unique_lock<std::mutex> lk(Lock());
      Window* w = Lookup(hwnd);
      if (w && w->tid != me) {
        // Only the owner destroys its windows: carry the call over.
        lk.unlock();
        LRESULT r = 0;
        // The owner runs this among its sent messages and calls DestroyWindow itself. There is no
        // deadline, so the caller waits until the owner next handles sent messages or ends.
        SendCore(hwnd, kMsgDestroyWindow, 0, 0, UINT64_MAX, &r);
        return r ? TRUE : FALSE;
      }
    }
    CallProc(hwnd, WM_DESTROY, 0, 0);
    CallProc(hwnd, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> g(Lock());
    // Looked up again, because the two procedure calls ran without the lock and the slot may have
    // been freed meanwhile.
    Window* w = Lookup(hwnd);
    if (!w) return TRUE;
    if (auto owner = w->owner.lock()) {
      auto& tm = owner->timers;
      tm.erase(std::remove_if(tm.begin(), tm.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
               tm.end());
      // Timers and unanswered sends go before the slot does. Posted messages for the window stay
      // queued; DispatchMessage finds no window for them and returns 0.
      FailPendingSends(owner.get(), hwnd);
    }
    FreeSlot(hwnd);
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

BOOL IsWindow(HWND hwnd) {
  try {
    std::string sock;
    {
      std::lock_guard<std::mutex> g(Lock());
      Window* w = Lookup(hwnd);
      if (!w) return FALSE;
      if (!w->remote) return TRUE;
      // The other process is asked without holding the lock, so that a slow answer does not stop
      // the other threads. The question concerns the socket, not the single window.
      sock = w->socket;
    }
    return RemoteAlive(sock) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  try {
    std::lock_guard<std::mutex> g(Lock());
    Window* w = Lookup(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (w->remote) {
      if (processId) {
        // The process id is read from the socket's name: a path ending in "wnd-4711" gives 4711,
        // and a name without "wnd-" gives 0. The returned thread id is 0 for a remote window even
        // when the process id is known.
        auto pos = w->socket.rfind("wnd-");
        *processId = pos == std::string::npos
                         ? 0
                         : static_cast<DWORD>(std::strtoul(w->socket.c_str() + pos + 4, nullptr, 10));
      }
      return 0;
    }
    if (processId) *processId = static_cast<DWORD>(getpid());
    return w->tid;
  } catch (...) {
    return 0;
  }
}

BOOL SetWindowText(HWND hwnd, const char* text) {
  try {
    std::lock_guard<std::mutex> g(Lock());
    Window* w = Lookup(hwnd);
    if (!w || w->remote) {
      SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    w->title = text ? text : "";
    // A new title can change what a search by title finds.
    if (w->findable) CountWindowChange();
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

HWND GetParent(HWND hwnd) { return GetAncestor(hwnd, GA_PARENT); }

HWND GetAncestor(HWND hwnd, UINT flags) {
  std::lock_guard<std::mutex> g(Lock());
  Window* w = Lookup(hwnd);
  if (!w || w->remote) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return HWND();
  }
  // The stored parent is only a handle, so it is looked up: a parent that is gone, or whose slot
  // has a new window, counts as none.
  if (flags == GA_PARENT) return Lookup(w->parent) ? w->parent : HWND();
  if (flags != GA_ROOT) return HWND();
  // A parent destroyed before its child leaves the child at the top of what is left.
  HWND top = hwnd;
  for (std::size_t depth = 0; depth < kMaxWindowDepth; ++depth) {
    Window* cur = Lookup(top);
    if (!cur || !Lookup(cur->parent)) break;
    top = cur->parent;
  }
  return top;
}

// Packs a handle into 31 bits: low half 3 in generation 2 gives 0x00020003. Only 15 bits of the
// generation fit, which keeps the value from going negative. A slot number above 0xFFFF cannot be
// packed and gives 0.
int32_t HandleToLong(HWND hwnd) {
  const uint64_t index = hwnd.value & 0xFFFFFFFFu;
  const uint64_t gen = hwnd.value >> 32;
  if (index == 0 || index > 0xFFFF) return 0;
  return static_cast<int32_t>(((gen & 0x7FFFu) << 16) | index);
}

HWND LongToHandle(int32_t value) {
  const uint32_t index = static_cast<uint32_t>(value) & 0xFFFFu;
  const uint32_t genBits = (static_cast<uint32_t>(value) >> 16) & 0x7FFFu;
  if (index == 0 || value < 0) return HWND();
  std::lock_guard<std::mutex> g(Lock());
  auto& t = Tab();
  if (index > t.slots.size()) return HWND();
  const Window& w = t.slots[index - 1];
  // Only the low 15 bits of the generation can be compared here. The handle returned carries the
  // full generation from the table, not the shortened one.
  if (!w.used || (w.gen & 0x7FFFu) != genBits) return HWND();
  return MakeHwnd(index - 1, w.gen);
}

int GetWindowText(HWND hwnd, char* buf, int maxCount) {
  if (!buf || maxCount <= 0) return 0;
  std::lock_guard<std::mutex> g(Lock());
  Window* w = Lookup(hwnd);
  if (!w || w->remote) {
    buf[0] = 0;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // One byte is kept for the terminator: "Window" with a maxCount of 5 gives "Wind" and returns 4.
  size_t n = std::min(w->title.size(), static_cast<size_t>(maxCount - 1));
  std::copy_n(w->title.data(), n, buf);
  buf[n] = 0;
  return static_cast<int>(n);
}

LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
  std::lock_guard<std::mutex> g(Lock());
  Window* w = Lookup(hwnd);
  if (!w || w->remote) {
    SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR old;
  switch (index) {
    case GWLP_WNDPROC:
      // Refused so that a window always has a procedure; RegisterClass refuses a null one too. The
      // previous value returned here is therefore never 0 on success.
      if (!value) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      old = static_cast<LONG_PTR>(reinterpret_cast<uintptr_t>(w->proc));
      // Takes effect with the next message. A call already under way goes on in the old procedure,
      // which the caller can chain to through CallWindowProc.
      w->proc = reinterpret_cast<WNDPROC>(static_cast<uintptr_t>(value));
      return old;
    case GWLP_USERDATA:
      old = w->user;
      w->user = value;
      // The old value may well be 0, which is also the failure result. Clearing the error lets the
      // caller tell them apart.
      SetLastError(ERROR_SUCCESS);
      return old;
    case GWLP_ID:
      old = w->id;
      w->id = value;
      SetLastError(ERROR_SUCCESS);
      return old;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
  std::lock_guard<std::mutex> g(Lock());
  Window* w = Lookup(hwnd);
  if (!w || w->remote) {
    SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWLP_WNDPROC:
      return static_cast<LONG_PTR>(reinterpret_cast<uintptr_t>(w->proc));
    case GWLP_USERDATA:
      return w->user;
    case GWLP_ID:
      return w->id;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
}

LRESULT CallWindowProc(WNDPROC prev, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return SafeCall(prev, hwnd, msg, wParam, lParam);
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  switch (msg) {
    // Must be non-zero, or CreateWindowEx gives up the window.
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    default:
      return 0;
  }
}

HWND FindWindow(const char* className, const char* windowName) {
  try {
    HWND local = LocalFindWindow(className, windowName);
    if (local) return local;
    std::string sock;
    uint64_t rh = 0;
    if (!RemoteFind(className, windowName, &sock, &rh)) return HWND();
    std::lock_guard<std::mutex> g(Lock());
    auto& t = Tab();
    // Finding the same remote window again returns the handle made for it earlier, so callers can
    // compare handles.
    for (uint32_t i = 0; i < t.slots.size(); ++i) {
      Window& w = t.slots[i];
      if (w.used && w.remote && w.remoteHwnd == rh && w.socket == sock) return MakeHwnd(i, w.gen);
    }
    uint32_t index;
    if (!t.freeSlots.empty()) {
      index = t.freeSlots.back();
      t.freeSlots.pop_back();
    } else {
      index = static_cast<uint32_t>(t.slots.size());
      t.slots.emplace_back();
    }
    Window& w = t.slots[index];
    w.used = true;
    w.remote = true;
    w.socket = sock;
    w.remoteHwnd = rh;
    // The texts searched for, not those the remote window really has; a part left out of the
    // search is stored empty.
    w.cls = className ? className : "";
    w.title = windowName ? windowName : "";
    return MakeHwnd(index, w.gen);
  } catch (...) {
    return HWND();
  }
}

// ---- messages ----
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  try {
    LRESULT r = 0;
    uint64_t deadline = UINT64_MAX;
    {
      std::lock_guard<std::mutex> g(Lock());
      Window* w = Lookup(hwnd);
      // A send to another process gets a time limit, whereas a local one waits until it is
      // answered, its window is destroyed or its thread ends.
      if (w && w->remote) deadline = DeadlineAfter(kRemoteSendTimeoutMs);
    }
    SendCore(hwnd, msg, wParam, lParam, deadline, &r);
    return r;
  } catch (...) {
    return 0;
  }
}

LRESULT SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT, UINT timeoutMs,
                           ULONG_PTR* result) {
  try {
    LRESULT r = 0;
    if (result) *result = 0;
    // The return value tells whether an answer came, and *result holds the answer. On failure
    // *result stays 0, which may also be a genuine answer.
    if (!SendCore(hwnd, msg, wParam, lParam, DeadlineAfter(timeoutMs), &r)) return 0;
    if (result) *result = static_cast<ULONG_PTR>(r);
    return 1;
  } catch (...) {
    return 0;
  }
}

// Under the lock; once it let go of the lock the caller notifies the target's condition and
// writes *wakeFd.
static BOOL PostTo(ThreadCtx* target, const MSG& m, int* wakeFd) {
  if (!target || !target->alive || !target->hasQueue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  // Refusing beyond the limit keeps a thread that no longer reads its queue from using up memory.
  if (target->posted.size() >= kMaxPosted) {
    SetLastError(kErrNotEnoughQuota);
    return FALSE;
  }
  target->posted.push_back(m);
  *wakeFd = NewInputDeferred(target);
  return TRUE;
}

BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  try {
    std::unique_lock<std::mutex> lk(Lock());
    // The shared pointer keeps the target's condition and descriptor alive for the wake-up after
    // the lock is released, even if the thread ends in between.
    auto target = FindCtx(threadId);
    MSG m{};
    m.message = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = static_cast<DWORD>(Now());
    int fd = -1;
    BOOL ok = PostTo(target.get(), m, &fd);
    lk.unlock();
    if (ok) target->waiter.cv.notify_all();
    if (fd >= 0) SignalWakeFd(fd);
    return ok;
  } catch (...) {
    return FALSE;
  }
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  try {
    // Without a window the message goes to the calling thread's own queue, which is created first
    // if need be.
    if (!hwnd) return PostThreadMessage(QueueCtx()->tid, msg, wParam, lParam);
    std::unique_lock<std::mutex> lk(Lock());
    Window* w = Lookup(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (w->remote) {
      std::string sock = w->socket;
      uint64_t rh = w->remoteHwnd;
      lk.unlock();
      if (msg == WM_COPYDATA) {
        SetLastError(ERROR_INVALID_PARAMETER);  // its data would not outlive the call
        return FALSE;
      }
      LRESULT r;
      return RemoteSend(sock, rh, msg, wParam, lParam, true, DeadlineAfter(kRemoteSendTimeoutMs), &r) ? TRUE
                                                                                                      : FALSE;
    }
    auto target = w->owner.lock();
    MSG m{};
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = static_cast<DWORD>(Now());
    if (!target || !target->alive) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    int fd = -1;
    BOOL ok = PostTo(target.get(), m, &fd);
    lk.unlock();
    if (ok) target->waiter.cv.notify_all();
    if (fd >= 0) SignalWakeFd(fd);
    return ok;
  } catch (...) {
    return FALSE;
  }
}

void PostQuitMessage(int exitCode) {
  try {
    ThreadCtx* ctx = QueueCtx();
    std::lock_guard<std::mutex> g(Lock());
    // A flag rather than a queued message, so messages already posted are delivered first. A
    // second call before the quit is taken just replaces the exit code.
    ctx->quitPending = true;
    ctx->quitCode = exitCode;
    NewInput(ctx);
  } catch (...) {
  }
}

BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  try {
    ThreadCtx* ctx = QueueCtx();
    if (hwnd && hwnd != kThreadOnlyFilter && !IsWindow(hwnd)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
    WaitDepthMark depth(ctx);
    // Each pass looks at the queue again, also after the toolkit had the thread: what
    // its loop drained meanwhile is gone, and a WM_QUIT it saw was left for us.
    for (;;) {
      RunSentMessages(ctx);
      std::unique_lock<std::mutex> lk(Lock());
      // A send that arrived between RunSentMessages and taking the lock is run before waiting; its
      // sender would otherwise stay blocked meanwhile.
      if (!ctx->sent.empty()) continue;
      if (Take(ctx, msg, hwnd, filterMin, filterMax, true)) {
        MarkSeen(ctx, true);
        return msg->message == WM_QUIT ? 0 : 1;
      }
      MarkSeen(ctx, false);
      MessageWait(lk, ctx, EarliestTimer(ctx), 0, QS_ALLINPUT);
    }
  } catch (...) {
    return -1;
  }
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    ThreadCtx* ctx = QueueCtx();
    RunSentMessages(ctx);
    std::lock_guard<std::mutex> g(Lock());
    bool took = Take(ctx, msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0);
    // A look without PM_REMOVE counts the whole queue as seen, so a WaitMessage right after it
    // blocks until new input comes, although the message is still there.
    MarkSeen(ctx, took && (removeFlags & PM_REMOVE));
    return took ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

BOOL WaitMessage() {
  try {
    ThreadCtx* ctx = QueueCtx();
    WaitDepthMark depth(ctx);
    uint64_t entrySeq;
    {
      std::lock_guard<std::mutex> g(Lock());
      entrySeq = ctx->inputSeq;
    }
    for (;;) {
      if (RunSentMessages(ctx) > 0) return TRUE;
      std::unique_lock<std::mutex> lk(Lock());
      if (!ctx->sent.empty()) continue;
      bool queued = !ctx->posted.empty() || ctx->quitPending;
      // Messages that were already looked at do not end the wait; there must be input newer than
      // the last look. A due timer ends it either way.
      if ((queued && ctx->inputSeq != ctx->seenSeq) || TimerDue(ctx)) return TRUE;
      // Input came and went while we waited: a toolkit's loop drained it. The caller
      // still has to look at what that changed.
      if (ctx->inputSeq != entrySeq) return TRUE;
      MessageWait(lk, ctx, EarliestTimer(ctx), 0, QS_ALLINPUT);
    }
  } catch (...) {
    return FALSE;
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessage(const MSG* msg) {
  try {
    if (!msg || !msg->hwnd) {
      // The callback in lParam is only a number that anybody could post, so it is called only
      // after a match with one of this thread's live timers.
      if (msg && msg->message == WM_TIMER && msg->lParam) {
        // A thread timer with a callback.
        TIMERPROC proc = nullptr;
        {
          std::lock_guard<std::mutex> g(Lock());
          for (auto& t : CurrentCtx()->timers)
            if (!t.hwnd && t.id == msg->wParam &&
                reinterpret_cast<uintptr_t>(t.proc) == static_cast<uintptr_t>(msg->lParam))
              proc = t.proc;
        }
        if (proc) {
          try {
            proc(HWND(), WM_TIMER, msg->wParam, GetTickCount());
          } catch (...) {
            LogLine("timer callback threw");
          }
        }
      }
      return 0;
    }
    try {
      WNDPROC proc = nullptr;
      TIMERPROC tproc = nullptr;
      {
        std::lock_guard<std::mutex> g(Lock());
        Window* w = Lookup(msg->hwnd);
        // A window's procedure runs only on its owner thread, so another thread's attempt to
        // dispatch for it is refused.
        if (!w || w->remote || w->tid != CurrentTid()) {
          SetLastError(ERROR_INVALID_WINDOW_HANDLE);
          return 0;
        }
        proc = w->proc;
        if (msg->message == WM_TIMER && msg->lParam) {
          if (auto owner = w->owner.lock())
            for (auto& t : owner->timers)
              if (t.hwnd == msg->hwnd && t.id == msg->wParam &&
                  reinterpret_cast<uintptr_t>(t.proc) == static_cast<uintptr_t>(msg->lParam))
                tproc = t.proc;
          if (!tproc) return 0;  // the timer went away; its callback is not trusted
        }
      }
      if (tproc) {
        try {
          tproc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        } catch (...) {
          LogLine("timer callback threw");
        }
        return 0;
      }
      return SafeCall(proc, msg->hwnd, msg->message, msg->wParam, msg->lParam);
    } catch (...) {
      return 0;
    }
  } catch (...) {
    return 0;
  }
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD ms, DWORD wakeMask, DWORD flags) {
  std::vector<KernelObject*> objs;
  if (count > 0 && !CollectObjects(count, handles, &objs)) {
    SetLastError(count > MAXIMUM_WAIT_OBJECTS - 1 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // One less than the general limit, because the result WAIT_OBJECT_0 + count is needed to report
  // input.
  if (count >= MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  try {
    ThreadCtx* ctx = QueueCtx();
    WaitDepthMark depth(ctx);
    bool all = (flags & MWMO_WAITALL) != 0;
    bool anyInput = (flags & MWMO_INPUTAVAILABLE) != 0;
    uint64_t deadline = DeadlineAfter(ms);
    uint64_t entrySeq;
    {
      std::lock_guard<std::mutex> g(Lock());
      entrySeq = ctx->inputSeq;
    }
    uint32_t round = 0;
    for (;;) {
      // Sent messages are run whatever the mask says, but they end the wait only if the mask asks
      // for them and the caller does not wait for all objects.
      if (RunSentMessages(ctx) > 0 && (wakeMask & QS_SENDMESSAGE) && !all) return WAIT_OBJECT_0 + count;
      std::unique_lock<std::mutex> lk(Lock());
      if (!ctx->sent.empty()) continue;
      if (count > 0) {
        // Objects are checked before input, so a signalled handle is reported even when messages
        // are waiting too.
        int64_t r = CheckObjects(objs.data(), count, all, ctx->tid);
        if (r >= 0) return static_cast<DWORD>(r);
      }
      if (!all || count == 0) {
        bool queued = !ctx->posted.empty() || ctx->quitPending;
        // Posted input counts if it is new or the caller accepts input already seen. With a hook,
        // any arrival since entry counts even if the queue is empty again, because the toolkit may
        // have drained it during the wait.
        bool posted = (wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) &&
                      ((queued && (anyInput || ctx->inputSeq != ctx->seenSeq)) ||
                       (ctx->waiter.hook && ctx->inputSeq != entrySeq));
        bool timer = (wakeMask & QS_TIMER) && TimerDue(ctx);
        if (posted || timer) return WAIT_OBJECT_0 + count;
      }
      // Reached after one full look, so a wait of 0 ms still reports what is ready.
      if (Now() >= deadline) return WAIT_TIMEOUT;
      // Sleeps until the earliest of several moments: with a deadline at 5000 and a timer due at
      // 1200, it wakes at 1200 and goes round again.
      uint64_t wake = deadline;
      if (count > 0) wake = std::min(wake, ObjectsDeadline(objs.data(), count));
      if (wakeMask & QS_TIMER) wake = std::min(wake, EarliestTimer(ctx));
      uint32_t poll = count > 0 ? PollBackoff(ObjectsPollMs(objs.data(), count), round++) : 0;
      // Registered under the same hold of the lock as the check above, so an object signalled in
      // between is not missed. The waiter is taken off again before the next look.
      if (count > 0) AddWaiter(objs.data(), count, &ctx->waiter);
      MessageWait(lk, ctx, wake, poll, wakeMask);
      if (count > 0) RemoveWaiter(objs.data(), count, &ctx->waiter);
    }
  } catch (...) {
    return WAIT_FAILED;
  }
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD wakeMask) {
  return MsgWaitForMultipleObjectsEx(count, handles, ms, wakeMask, waitAll ? MWMO_WAITALL : 0);
}

DWORD GetQueueStatus(UINT flags) {
  try {
    ThreadCtx* ctx = QueueCtx();
    std::lock_guard<std::mutex> g(Lock());
    DWORD now = 0;
    if (!ctx->posted.empty() || ctx->quitPending) now |= QS_POSTMESSAGE;
    if (!ctx->sent.empty()) now |= QS_SENDMESSAGE;
    if (TimerDue(ctx)) now |= QS_TIMER;
    now &= flags;
    // The high word tells what is there, the low word what is new since the last look. A posted
    // message already seen shows only in the high word, while waiting sends show in both.
    DWORD fresh = ctx->inputSeq != ctx->seenSeq ? now : (now & QS_SENDMESSAGE);
    return (now << 16) | fresh;
  } catch (...) {
    return 0;
  }
}

BOOL InSendMessage() {
  try {
    ThreadCtx* ctx = CurrentCtx();
    std::lock_guard<std::mutex> g(Lock());
    // The top entry is null during a send within the thread, which does not count as being in a
    // sent message.
    return !ctx->running.empty() && ctx->running.back() ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

DWORD InSendMessageEx(void*) {
  try {
    ThreadCtx* ctx = CurrentCtx();
    std::lock_guard<std::mutex> g(Lock());
    if (ctx->running.empty() || !ctx->running.back()) return ISMEX_NOSEND;
    return ISMEX_SEND | (ctx->running.back()->done ? ISMEX_REPLIED : 0);
  } catch (...) {
    return ISMEX_NOSEND;
  }
}

BOOL ReplyMessage(LRESULT result) {
  try {
    ThreadCtx* ctx = CurrentCtx();
    std::lock_guard<std::mutex> g(Lock());
    if (ctx->running.empty() || !ctx->running.back() || ctx->running.back()->done) return FALSE;
    // The sender goes on from here while the procedure is still running; what the procedure
    // returns later is ignored.
    Complete(*ctx->running.back(), result);
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

UINT RegisterWindowMessage(const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::lock_guard<std::mutex> g(Lock());
    auto& t = Tab();
    std::string key = Fold(name);
    auto it = t.registered.find(key);
    if (it != t.registered.end()) return it->second;
    // Ids run from 0xC000 to 0xFFFF, enough for 16384 names. Names that differ only in ASCII case
    // share one id.
    if (t.nextMessage > 0xFFFF) {
      SetLastError(kErrNotEnoughQuota);
      return 0;
    }
    UINT id = t.nextMessage++;
    t.registered[key] = id;
    return id;
  } catch (...) {
    return 0;
  }
}

// ---- timers ----
uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT ms, TIMERPROC proc) {
  try {
    ThreadCtx* me = QueueCtx();
    std::lock_guard<std::mutex> g(Lock());
    ThreadCtx* owner = me;
    std::shared_ptr<ThreadCtx> keep;
    auto& t = Tab();
    if (hwnd) {
      Window* w = Lookup(hwnd);
      if (!w || w->remote) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
      }
      keep = w->owner.lock();
      if (!keep) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
      }
      // The timer belongs to the window's thread, which may not be the caller's, and its WM_TIMER
      // turns up there.
      owner = keep.get();
    }
    uint32_t period = std::max<UINT>(ms, kMinTimerMs);
    Timer* existing = nullptr;
    for (auto& tm : owner->timers)
      if (tm.hwnd == hwnd && tm.id == id) existing = &tm;
    // Without a window, the id given counts only if it names a timer that exists already.
    // Otherwise a new number is chosen, and the caller must use the returned id for KillTimer.
    if (!hwnd && !existing) {
      do id = t.nextThreadTimer++;
      while (id == 0);
    }
    Timer nt;
    nt.hwnd = hwnd;
    nt.id = id;
    nt.period = period;
    // Setting an existing timer again overwrites it, so its period starts afresh from now.
    nt.due = Now() + period;
    nt.proc = proc;
    if (existing)
      *existing = nt;
    else
      owner->timers.push_back(nt);
    owner->waiter.Notify();  // its wait has a new deadline
    // 0 would mean failure, so a window timer with id 0 reports 1. The timer itself keeps id 0,
    // and that is what KillTimer needs.
    return hwnd && id == 0 ? 1 : id;
  } catch (...) {
    return 0;
  }
}

BOOL KillTimer(HWND hwnd, uintptr_t id) {
  try {
    ThreadCtx* me = CurrentCtx();
    std::lock_guard<std::mutex> g(Lock());
    ThreadCtx* owner = me;
    std::shared_ptr<ThreadCtx> keep;
    if (hwnd) {
      Window* w = Lookup(hwnd);
      if (!w || w->remote || !(keep = w->owner.lock())) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
      }
      owner = keep.get();
    }
    // Nothing has to be removed from the posted messages, since a tick becomes a message only at
    // the moment it is taken.
    auto& tm = owner->timers;
    for (auto it = tm.begin(); it != tm.end(); ++it) {
      if (it->hwnd == hwnd && it->id == id) {
        tm.erase(it);
        return TRUE;
      }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  } catch (...) {
    return FALSE;
  }
}

// ---- toolkit hook ----
namespace {

// The thread's wake-up descriptor, made on first use. Under the lock.
int MakeWakeFd(ThreadCtx* ctx) {
  if (ctx->waiter.wakeFd >= 0) return ctx->waiter.wakeFd;
  // Non-blocking, so that ResetMessageWake returns at once when nothing was written.
  ctx->waiter.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ctx->waiter.wakeFd < 0) return -1;
  ctx->waiter.wakeSet = false;
  // What came before anybody watched is announced now.
  if (!ctx->posted.empty() || !ctx->sent.empty() || ctx->quitPending || !ctx->timers.empty())
    ctx->waiter.Notify();
  return ctx->waiter.wakeFd;
}

}  // namespace

void SetMessageLoopHook(MessageLoopHook* hook) {
  try {
    ThreadCtx* ctx = QueueCtx();
    std::lock_guard<std::mutex> g(Lock());
    // Only the pointer is kept, so the hook must stay alive until another one or null is set on
    // the same thread.
    ctx->waiter.hook = hook;
    // The descriptor exists before the first hooked wait lets go of the lock: an object
    // signalled before the toolkit first asked for it would otherwise wake nobody.
    if (hook) MakeWakeFd(ctx);
  } catch (...) {
  }
}

int GetMessageWakeFd() {
  try {
    ThreadCtx* ctx = QueueCtx();
    std::lock_guard<std::mutex> g(Lock());
    return MakeWakeFd(ctx);
  } catch (...) {
    return -1;
  }
}

void ResetMessageWake() {
  try {
    ThreadCtx* ctx = CurrentCtx();
    int fd = ctx->waiter.wakeFd;  // only this thread sets it
    if (fd < 0) return;
    // Read first, then clear the flag: an arrival in between writes again.
    uint64_t count;
    // One read takes the whole counter, however many writes went before. An empty counter fails
    // with an error other than EINTR, which ends the loop.
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    ctx->waiter.wakeSet = false;
  } catch (...) {
  }
}

DWORD GetNextTimerDelay() {
  try {
    ThreadCtx* ctx = QueueCtx();
    std::lock_guard<std::mutex> g(Lock());
    uint64_t due = EarliestTimer(ctx);
    if (due == UINT64_MAX) return INFINITE;
    uint64_t now = Now();
    if (due <= now) return 0;
    // Capped one below INFINITE, so that a timer very far off is not taken for no timer at all.
    return static_cast<DWORD>(std::min<uint64_t>(due - now, INFINITE - 1));
  } catch (...) {
    return INFINITE;
  }
}

int MessageWaitDepth() {
  try {
    return CurrentCtx()->waitDepth;
  } catch (...) {
    return 0;
  }
}

BOOL DrainMessageQueue(int* quitCode) {
  try {
    ThreadCtx* ctx = QueueCtx();
    // Reset before the queue is emptied: a message that arrives during the loop then makes the
    // descriptor readable again. The other order could wipe out its wake-up.
    ResetMessageWake();
    MSG m;
    // Bounded, so a handler that keeps posting cannot starve the toolkit's loop.
    for (int i = 0; i < 1000; ++i) {
      RunSentMessages(ctx);
      if (!PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) return TRUE;
      if (m.message == WM_QUIT) {
        if (quitCode) *quitCode = static_cast<int>(m.wParam);
        // Taking WM_QUIT has cleared the flag, so it is set once more for the wait further down
        // the stack.
        if (ctx->waitDepth > 0) {
          // A platform wait below has to end too: it finds the quit when it looks again.
          // No wake-up: the toolkit would only drain it here once more.
          std::lock_guard<std::mutex> g(Lock());
          ctx->quitPending = true;
          ctx->quitCode = static_cast<int>(m.wParam);
          ++ctx->inputSeq;
        }
        return FALSE;
      }
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
    std::lock_guard<std::mutex> g(Lock());
    // The limit was reached with messages possibly left, so the descriptor is made readable again
    // to have the toolkit come back after its own events.
    ctx->waiter.Notify();
    return TRUE;
  } catch (...) {
    return TRUE;
  }
}

}  // namespace plat
