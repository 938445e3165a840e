/*
 * Serves socket and timer registrations with three loops that share no working list. Registering
 * or unregistering queues an entry in a pending list under that list's own mutex; each loop folds
 * its pending lists into an active list at the start of a turn and walks that list without a lock,
 * since no other thread touches it while the loop runs. Removal therefore has two stages: the
 * object is marked at once, so that it is skipped, and deleted later by the loop that serves it.
 * The dispatch lock may be held when a list mutex is taken, but not the other way round. Starting
 * and stopping the helper threads is ordered by threadsMutex_.
 */
#include "lanyard/Reactor.h"

#include <algorithm>
#include <set>

#include "scrivener/TraceManager.h"

namespace {

// Holds a critical section for a scope, so early returns, continue and exceptions release it too.
class Guard {
 public:
  explicit Guard(plat::CRITICAL_SECTION& cs) : cs_(cs) { plat::EnterCriticalSection(&cs_); }
  ~Guard() { plat::LeaveCriticalSection(&cs_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  plat::CRITICAL_SECTION& cs_;
};

// Splits milliseconds into the two fields select expects: 500 gives 0 s and 500000 µs, 1500 gives
// 1 s and 500000 µs.
timeval Timeval(plat::DWORD ms) {
  timeval tv;
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  return tv;
}

// A handler that throws must not end the loop that serves every link.
template <typename F>
int Call(const char* what, F&& f) {
  try {
    // The catch below answers 0, which is not negative, so a read registration survives an
    // exception from its handle_input.
    return f();
  } catch (...) {
    CTraceManager::Instance()->Trace(3, "CReactor: %s threw\n", what);
    return 0;
  }
}

// Which of `sockets` are closed: each alone in a set makes select fail with WSAENOTSOCK.
std::vector<plat::SOCKET> ClosedSockets(const plat::FdSet& sockets, bool forWrite) {
  std::vector<plat::SOCKET> closed;
  for (unsigned i = 0; i < sockets.fd_count; ++i) {
    plat::FdSet one;
    plat::FdSetAdd(sockets.fd_array[i], &one);
    // A zero timeout makes each probe a poll, so looking through a full set does not block the
    // loop.
    timeval zero{0, 0};
    int rc = forWrite ? plat::select(0, nullptr, &one, nullptr, &zero)
                      : plat::select(0, &one, nullptr, nullptr, &zero);
    if (rc == plat::SOCKET_ERROR && plat::WSAGetLastError() == plat::WSAENOTSOCK)
      closed.push_back(sockets.fd_array[i]);
  }
  return closed;
}

}  // namespace

CReactor::CReactor() {
  plat::InitializeCriticalSection(&readMutex_);
  plat::InitializeCriticalSection(&writeMutex_);
  plat::InitializeCriticalSection(&timerMutex_);
  plat::InitializeCriticalSection(&dispatchLock_);
  plat::InitializeCriticalSection(&threadsMutex_);
  // The two stop events are manual-reset: once set they stay set for every later wait, until
  // run_event_loop resets them. The wake event resets itself, so one wait uses up one signal.
  timerStop_ = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  writeStop_ = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  writeWake_ = plat::CreateEvent(nullptr, FALSE, FALSE, nullptr);
}

CReactor::~CReactor() {
  // Stops the helper threads directly and waits for them, which also covers an end_event_loop that
  // could only signal. The thread inside run_event_loop is not waited for here, so it must have
  // returned before destruction.
  running_.store(false, std::memory_order_release);
  plat::SetEvent(timerStop_);
  plat::SetEvent(writeStop_);
  JoinThreads();
  // Whatever is still registered belongs to the reactor; each object is deleted once.
  std::set<CReactorHandler*> handlers;
  // The sets are needed because one object can stand in several lists, for instance registered for
  // two sockets. The removal lists are not read: an object whose removal is still pending is found
  // in an active, added or retired list.
  for (auto* list : {&activeReads_, &activeWrites_, &pendingReadAdds_, &pendingWriteAdds_}) {
    for (const Pair& p : *list) handlers.insert(p.handler);
  }
  for (CReactorHandler* h : retired_) handlers.insert(h);
  for (CReactorHandler* h : handlers) delete h;
  std::set<CTimerHandler*> timers;
  for (auto* list : {&activeTimers_, &pendingTimerAdds_}) {
    for (const Timer& t : *list) timers.insert(t.timer);
  }
  for (CTimerHandler* t : timers) delete t;
  plat::CloseHandle(timerStop_);
  plat::CloseHandle(writeStop_);
  plat::CloseHandle(writeWake_);
  plat::DeleteCriticalSection(&readMutex_);
  plat::DeleteCriticalSection(&writeMutex_);
  plat::DeleteCriticalSection(&timerMutex_);
  plat::DeleteCriticalSection(&dispatchLock_);
  plat::DeleteCriticalSection(&threadsMutex_);
}

bool CReactor::register_comm_handler(plat::SOCKET s, CReactorHandler* handler, bool bIsFDConnect) {
  if (s < 0 || !handler) return false;
  // The identity is taken now, so that IsStale can later tell this socket from another one that
  // received the same number.
  Pair p{s, handler, plat::SocketIdentity(s)};
  if (bIsFDConnect) {
    {
      Guard g(writeMutex_);
      pendingWriteAdds_.push_back(p);
      // The note is given while the mutex is held. The loop needs that mutex to take the
      // registration over, so it can neither call nor delete the object before the target knows of
      // it.
      handler->write_note(handler);
    }
    // Ends the writer's idle wait; otherwise a first write registration could lie unnoticed for up
    // to kSelectMs.
    plat::SetEvent(writeWake_);
  } else {
    Guard g(readMutex_);
    pendingReadAdds_.push_back(p);
    handler->read_note(handler);
  }
  return true;
}

void CReactor::unregister_comm_handler(plat::SOCKET s, CReactorHandler* handler, bool bIsFDConnect) {
  if (!handler) return;
  CTraceManager::Instance()->Trace(0, "unregister_comm_handler  bIsFDConnect %d\n", bIsFDConnect ? 1 : 0);
  // Marked before the removal is queued, so the loops stop starting calls on the object even if
  // the merge comes much later. A call already under way still finishes.
  handler->SetRemoved();
  if (bIsFDConnect) {
    Guard g(writeMutex_);
    // Removals are matched by socket and object alone, so the identity stays 0 here. The note must
    // follow inside the mutex: once it is released, the loop may delete the object.
    pendingWriteRemovals_.push_back(Pair{s, handler, 0});
    handler->write_note(nullptr);
  } else {
    Guard g(readMutex_);
    pendingReadRemovals_.push_back(Pair{s, handler, 0});
    handler->read_note(nullptr);
  }
}

bool CReactor::register_timer_handler(CTimerHandler* timer, int periodMs) {
  if (!timer) return false;
  Guard g(timerMutex_);
  // Whole ticks, rounded down: 250 ms gives 2 and 350 ms gives 3. Anything below 100 ms, or
  // negative, gives 0, which TimerLoop runs on every tick and passes on as 0.
  pendingTimerAdds_.push_back(Timer{timer, periodMs < 0 ? 0 : periodMs / static_cast<int>(kTickMs), 0});
  return true;
}

void CReactor::unregister_timer_handler(CTimerHandler* timer) {
  if (!timer) return;
  timer->SetRemoved();
  Guard g(timerMutex_);
  pendingTimerRemovals_.push_back(timer);
}

// An identity of 0 turns the check off for that registration.
bool CReactor::IsStale(const Pair& p) const {
  return p.identity != 0 && plat::SocketIdentity(p.s) != p.identity;
}

namespace {

// Moves additions into the active list (a pair already there is not added twice) and takes the
// removals out of it; returns the objects removed, each once.
template <typename PairT>
std::vector<PairT> MergePending(std::vector<PairT>& active, std::vector<PairT>& adds,
                                std::vector<PairT>& removals) {
  // Additions go first, so an object registered and unregistered within one turn enters the active
  // list, is found there and is handed back for deletion. In the reverse order its removal would
  // find nothing and the addition would stay behind.
  for (const PairT& p : adds) {
    bool dup = std::any_of(active.begin(), active.end(),
                           [&](const PairT& a) { return a.s == p.s && a.handler == p.handler; });
    if (!dup) active.push_back(p);
  }
  adds.clear();
  std::vector<PairT> removed;
  for (const PairT& r : removals) {
    auto it = std::remove_if(active.begin(), active.end(),
                             [&](const PairT& a) { return a.s == r.s && a.handler == r.handler; });
    if (it == active.end()) continue;  // already gone (a second removal of the same object)
    active.erase(it, active.end());
    // The caller gets the socket and object of the request, one entry for each removal that really
    // took something out.
    removed.push_back(r);
  }
  removals.clear();
  return removed;
}

}  // namespace

void CReactor::MergeReads() {
  std::vector<Pair> removed;
  {
    Guard g(readMutex_);
    removed = MergePending(activeReads_, pendingReadAdds_, pendingReadRemovals_);
  }
  // readMutex_ has been released by now. Handlers queue removals while the dispatch lock is held,
  // so waiting for the dispatch lock under readMutex_ could deadlock.
  if (removed.empty()) return;
  // The close runs under the dispatch lock like every other call into the links.
  Guard d(dispatchLock_);
  for (const Pair& p : removed) {
    // The same object may still be registered for another socket.
    bool stillActive = std::any_of(activeReads_.begin(), activeReads_.end(),
                                   [&](const Pair& a) { return a.handler == p.handler; });
    Call("handle_close", [&] {
      p.handler->handle_close(p.s);
      return 0;
    });
    // Deletion comes after handle_close, and only with the object's last read registration; until
    // then another entry still points to it.
    if (!stillActive) delete p.handler;
  }
}

bool CReactor::DropStaleReads() {
  bool dropped = false;
  for (const Pair& p : activeReads_) {
    // The removed check keeps a socket from being traced and queued again before the next merge.
    // Unregistering while walking the list is possible because it changes the pending list, not
    // activeReads_.
    if (!p.handler->IsRemoved() && IsStale(p)) {
      CTraceManager::Instance()->Trace(0, "CReactor::run_event_loop socket %d was closed while registered\n",
                                       p.s);
      unregister_comm_handler(p.s, p.handler, false);
      dropped = true;
    }
  }
  return dropped;
}

void CReactor::run_event_loop() {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;  // runs once at a time
  // Recorded so that end_event_loop can recognise a call made from inside a handler on this
  // thread.
  readThreadId_ = plat::GetCurrentThreadId();
  plat::HANDLE writer;
  {
    // An end on another thread takes this lock for its stop: it comes either before the threads
    // are made, and then none are, or after, and then it finds them to stop and join. Without
    // it, an end landing just after the start had its stop events cleared here and waited for
    // ever on a timer thread that never saw them.
    Guard g(threadsMutex_);
    // running_ was set before the lock was taken, so an end may have cleared it in between; then
    // no thread is started.
    if (!running_.load(std::memory_order_acquire)) {
      readThreadId_ = 0;
      return;
    }
    // The stop events are still set after an earlier run and would end the new threads at once.
    plat::ResetEvent(timerStop_);
    plat::ResetEvent(writeStop_);
    plat::DWORD id = 0;
    timerThread_ = plat::CreateThread(
        [this] {
          TimerLoop();
          return plat::DWORD{0};
        },
        0, &id);
    timerThreadId_ = id;
    if (!timerThread_) {
      running_ = false;
      readThreadId_ = 0;
      return;
    }
    writer = plat::CreateThread(
        [this] {
          WriteLoop();
          return plat::DWORD{0};
        },
        0, &id);
    writeThreadId_ = id;
    writeThread_ = writer;
  }
  // Handled after the block because end_event_loop takes threadsMutex_ itself. The thread id is
  // cleared first: otherwise this would pass for a call from a loop thread and the timer thread
  // would not be joined.
  if (!writer) {
    readThreadId_ = 0;
    end_event_loop();
    return;
  }

  while (running_.load(std::memory_order_acquire)) {
    MergeReads();
    if (activeReads_.empty()) {
      // With nothing to watch, select has no socket to wait on, so the turn is paced by a sleep.
      plat::Sleep(kIdleSleepMs);
      continue;
    }
    DropStaleReads();
    plat::FdSet set;
    // With 70 registrations the first 64 are watched; the other six move up as earlier ones are
    // removed.
    size_t watched = std::min<size_t>(activeReads_.size(), kMaxWatched);
    for (size_t i = 0; i < watched; ++i) {
      const Pair& p = activeReads_[i];
      if (!p.handler->IsRemoved()) plat::FdSetAdd(p.s, &set);
    }
    // Every watched object is marked removed; the next turn's merge takes them out.
    if (set.fd_count == 0) {
      plat::Sleep(1);
      continue;
    }
    // select overwrites the set it is given. The copy is spent on the call, while the original
    // stays complete for ClosedSockets.
    plat::FdSet ready = set;
    timeval tv = Timeval(kSelectMs);
    int rc = plat::select(0, &ready, nullptr, nullptr, &tv);
    if (rc < 1) {
      if (rc == plat::SOCKET_ERROR && plat::WSAGetLastError() == plat::WSAENOTSOCK) {
        // A socket closed under its registration: drop it instead of failing every turn.
        for (plat::SOCKET s : ClosedSockets(set, false)) {
          for (const Pair& p : activeReads_) {
            if (p.s == s && !p.handler->IsRemoved()) unregister_comm_handler(p.s, p.handler, false);
          }
        }
      }
      plat::Sleep(1);
      continue;
    }
    // Taken only after the wait, so that timers and writes are not held up while the sockets are
    // quiet.
    Guard d(dispatchLock_);
    for (size_t i = 0; i < watched && i < activeReads_.size(); ++i) {
      Pair p = activeReads_[i];
      // Checked again for each entry: a handler called earlier in this round may have unregistered
      // this one, or closed its socket so that the number now belongs to another.
      if (!plat::FdIsSet(p.s, &ready) || p.handler->IsRemoved() || IsStale(p)) continue;
      int r = Call("handle_input", [&] { return p.handler->handle_input(p.s); });
      if (r < 0) {
        CTraceManager::Instance()->Trace(0, "CReactor::run_event_loop unregister_comm_handler %d\n", p.s);
        unregister_comm_handler(p.s, p.handler, false);
      }
    }
  }
  // The registrations stay with the reactor (deleted with it), neither closed nor called.
  for (const Pair& p : activeReads_) {
    // An object registered for several sockets is kept once. A later run does not serve these
    // objects, as it starts from the emptied active list and the pending ones.
    if (std::find(retired_.begin(), retired_.end(), p.handler) == retired_.end())
      retired_.push_back(p.handler);
  }
  activeReads_.clear();
  readThreadId_ = 0;
}

void CReactor::WriteLoop() {
  while (running_.load(std::memory_order_acquire)) {
    std::vector<Pair> removed;
    {
      Guard g(writeMutex_);
      removed = MergePending(activeWrites_, pendingWriteAdds_, pendingWriteRemovals_);
    }
    for (const Pair& p : removed) {
      bool stillActive = std::any_of(activeWrites_.begin(), activeWrites_.end(),
                                     [&](const Pair& a) { return a.handler == p.handler; });
      // A write registration gets no handle_close; it is simply deleted once no active entry
      // refers to it.
      if (!stillActive) delete p.handler;
    }
    for (const Pair& p : activeWrites_) {
      if (!p.handler->IsRemoved() && IsStale(p)) unregister_comm_handler(p.s, p.handler, true);
    }
    plat::FdSet set;
    size_t watched = std::min<size_t>(activeWrites_.size(), kMaxWatched);
    for (size_t i = 0; i < watched; ++i) {
      if (!activeWrites_[i].handler->IsRemoved()) plat::FdSetAdd(activeWrites_[i].s, &set);
    }
    if (activeWrites_.empty()) {
      // Wait for the stop, or for a new registration.
      plat::HANDLE events[2] = {writeStop_, writeWake_};
      // When both events are set the wait reports the lower index, so the stop wins over a new
      // registration.
      if (plat::WaitForMultipleObjects(2, events, FALSE, kSelectMs) == plat::WAIT_OBJECT_0) break;
      continue;
    }
    if (set.fd_count == 0) {
      plat::Sleep(1);
      continue;
    }
    plat::FdSet ready = set;
    timeval tv = Timeval(kSelectMs);
    int rc = plat::select(0, nullptr, &ready, nullptr, &tv);
    if (rc < 1) {
      if (rc == plat::SOCKET_ERROR && plat::WSAGetLastError() == plat::WSAENOTSOCK) {
        for (plat::SOCKET s : ClosedSockets(set, true)) {
          for (const Pair& p : activeWrites_) {
            if (p.s == s && !p.handler->IsRemoved()) unregister_comm_handler(p.s, p.handler, true);
          }
        }
      }
      plat::Sleep(1);
      continue;
    }
    Guard d(dispatchLock_);
    for (size_t i = 0; i < watched && i < activeWrites_.size(); ++i) {
      Pair p = activeWrites_[i];
      if (!plat::FdIsSet(p.s, &ready) || p.handler->IsRemoved() || IsStale(p)) continue;
      Call("handle_output", [&] { return p.handler->handle_output(p.s); });
      // Write readiness is reported once.
      unregister_comm_handler(p.s, p.handler, true);
    }
  }
}

void CReactor::TimerLoop() {
  for (;;) {
    // One wait serves as both tick and stop check. Ticks count turns, so time spent in handlers or
    // waiting for the dispatch lock stretches the periods.
    if (plat::WaitForSingleObject(timerStop_, kTickMs) != plat::WAIT_TIMEOUT) break;
    std::vector<CTimerHandler*> removed;
    {
      Guard g(timerMutex_);
      for (const Timer& t : pendingTimerAdds_) {
        bool dup = std::any_of(activeTimers_.begin(), activeTimers_.end(),
                               [&](const Timer& a) { return a.timer == t.timer; });
        if (!dup) activeTimers_.push_back(t);
      }
      pendingTimerAdds_.clear();
      for (CTimerHandler* r : pendingTimerRemovals_) {
        auto it = std::remove_if(activeTimers_.begin(), activeTimers_.end(),
                                 [&](const Timer& a) { return a.timer == r; });
        if (it == activeTimers_.end()) continue;
        activeTimers_.erase(it, activeTimers_.end());
        removed.push_back(r);
      }
      pendingTimerRemovals_.clear();
    }
    // Deleted after timerMutex_ is released, so no destructor runs while registrations are
    // blocked.
    for (CTimerHandler* t : removed) delete t;
    for (Timer& t : activeTimers_) {
      if (t.timer->IsRemoved()) continue;
      // With period 3 the counter goes 1, 2, 3 and the timer fires on the third tick, then starts
      // again from 0. Callbacks may register or unregister timers here, since that changes only
      // the pending lists.
      if (++t.counter >= t.period) {
        t.counter = 0;
        if (!t.timer->NeedsDispatchLock()) {
          Call("handle_timeout", [&] { return t.timer->handle_timeout(t.period); });
          continue;
        }
        Guard d(dispatchLock_);
        Call("handle_timeout", [&] { return t.timer->handle_timeout(t.period); });
      }
    }
  }
}

void CReactor::end_event_loop() {
  CTraceManager::Instance()->Trace(0, "CReactor::end_event_loop\n");
  {
    Guard g(threadsMutex_);  // see run_event_loop
    // The flag and both events change together under the lock, so a start sees either all of the
    // stop or none of it.
    running_.store(false, std::memory_order_release);
    plat::SetEvent(timerStop_);
    plat::SetEvent(writeStop_);
  }
  // On one of the loop threads (a registered object ending the loop) waiting could deadlock on
  // the dispatch lock that thread holds; the destructor waits instead.
  plat::DWORD self = plat::GetCurrentThreadId();
  // The read loop is not joined in either case; it notices the cleared flag at the top of its next
  // turn.
  if (self != readThreadId_.load() && self != timerThreadId_.load() && self != writeThreadId_.load())
    JoinThreads();
  CTraceManager::Instance()->Trace(0, "Exit CReactor::end_event_loop\n");
}

void CReactor::JoinThreads() {
  plat::HANDLE timer, writer;
  {
    Guard g(threadsMutex_);
    // The handles are taken out under the lock, so two callers cannot wait for and close the same
    // one. The wait itself runs without the lock. The members are emptied explicitly because a
    // move need not clear them.
    timer = std::move(timerThread_);
    writer = std::move(writeThread_);
    timerThread_ = plat::HANDLE();
    writeThread_ = plat::HANDLE();
  }
  if (timer) {
    plat::WaitForSingleObject(timer, plat::INFINITE);
    plat::CloseHandle(timer);
  }
  if (writer) {
    plat::WaitForSingleObject(writer, plat::INFINITE);
    plat::CloseHandle(writer);
  }
  // The system can reuse thread ids; a stale one could make end_event_loop mistake an unrelated
  // thread for a loop thread.
  timerThreadId_ = 0;
  writeThreadId_ = 0;
}
