#include "hawser/socket_dispatcher.h"

#include <algorithm>

#include "hawser/engine_thread_list.h"
#include "hawser/engine_utils.h"
#include "hawser/task_base.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace hawser {

using namespace plat;

namespace {

// A connection closed quietly is still listed by its task (and may be its tracker link): it
// leaves those lists before this dispatcher lets go of it, so that no task keeps a pointer to a
// deleted object. A task that forgot it already loses nothing.
void LeaveOwner(CSocketBase& s) {
  if (CTaskBase* o = s.Owner()) o->RemoveConnection(&s);
}

}  // namespace

CSocketDispatcher::CSocketDispatcher()
    : stop_(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      wake_(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      shared_(WSACreateEvent()) {}

CSocketDispatcher::~CSocketDispatcher() {
  for (auto* list : {&active_, &pending_})
    for (Entry& e : *list) {
      e.socket->ReleaseDescriptor();
      LeaveOwner(*e.socket);
      if (e.event) WSACloseEvent(e.event);
    }
  active_.clear();
  pending_.clear();
  closed_.clear();
  downloads_.clear();
  uploads_.clear();
  if (thread_) CloseHandle(thread_);
  CloseHandle(stop_);
  CloseHandle(wake_);
  WSACloseEvent(shared_);
}

void CSocketDispatcher::Start() {
  int32_t stopped = kDispatcherStopped;
  if (!runFlag_.compare_exchange_strong(stopped, kDispatcherRunning)) return;
  ResetEvent(stop_);
  auto self = shared_from_this();
  DWORD id = 0;
  thread_ = StartEngineThread(
      [self] {
        try {
          self->Loop();
        } catch (...) {
          EngineLog("a socket dispatcher ended on an exception");
        }
        return DWORD(0);
      },
      &id);
  threadId_ = id;
}

void CSocketDispatcher::Stop() {
  runFlag_ = kDispatcherStopped;
  SetEvent(stop_);
  if (thread_) {
    if (WaitForSingleObject(thread_, kStopWaitMs) != WAIT_OBJECT_0) {
      // No thread is killed: the hung one keeps this object alive through its own share.
      StopThread(thread_, 0);
      EngineLog("a socket dispatcher did not stop within %u ms; left running", kStopWaitMs);
      return;
    }
    CloseHandle(thread_);
    thread_ = HANDLE();
  }
  // The thread is gone: what it held is closed here, and the owners hear of it.
  std::vector<Entry> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    all.swap(pending_);
  }
  for (Entry& e : active_) all.push_back(e);
  for (Entry& e : all) e.socket->Close();
}

size_t CSocketDispatcher::PendingCount() {
  std::lock_guard<std::mutex> g(lock_);
  return pending_.size();
}

std::vector<std::shared_ptr<CSocketBase>> CSocketDispatcher::ActiveSockets() const {
  std::vector<std::shared_ptr<CSocketBase>> out;
  for (const Entry& e : active_) out.push_back(e.socket);
  return out;
}

int CSocketDispatcher::AddPending(const std::shared_ptr<CSocketBase>& s, const WSAEVENT& event, bool ownEvent,
                                  size_t limit) {
  std::lock_guard<std::mutex> g(lock_);
  if (pending_.size() + static_cast<size_t>(activeCount_.load()) >= limit) return 1;
  if (!event) return -1;
  if (s->SelectEvents(event) != 0) {
    if (ownEvent) {
      WSAEVENT e = event;
      WSACloseEvent(e);
    }
    return -2;
  }
  s->SetDispatcher(shared_from_this());
  pending_.push_back({s, ownEvent ? event : WSAEVENT()});
  SetEvent(wake_);
  return 0;
}

void CSocketDispatcher::Activate() {
  std::vector<Entry> fresh;
  {
    std::lock_guard<std::mutex> g(lock_);
    fresh.swap(pending_);
    for (Entry& e : fresh) active_.push_back(e);
    activeCount_ = static_cast<int>(active_.size());
  }
}

void CSocketDispatcher::Reap() {
  std::vector<Entry> keep;
  for (Entry& e : active_) {
    if (e.socket->State() == kSocketClosed) {
      e.socket->ReleaseDescriptor();
      LeaveOwner(*e.socket);
      if (e.event) WSACloseEvent(e.event);
      closed_.push_back(e.socket);
    } else {
      keep.push_back(e);
    }
  }
  active_.swap(keep);
  activeCount_ = static_cast<int>(active_.size());
}

bool CSocketDispatcher::IsActive(const CSocketBase* s) const {
  return std::any_of(active_.begin(), active_.end(), [s](const Entry& e) { return e.socket.get() == s; });
}

void CSocketDispatcher::RemoveQueued(const CSocketBase* s) {
  std::lock_guard<std::mutex> g(queueLock_);
  auto gone = [s](const PacedRequest& r) { return r.conn.get() == s; };
  downloads_.erase(std::remove_if(downloads_.begin(), downloads_.end(), gone), downloads_.end());
  uploads_.erase(std::remove_if(uploads_.begin(), uploads_.end(), gone), uploads_.end());
}

void CSocketDispatcher::Housekeeping() {
  try {
    for (auto it = closed_.begin(); it != closed_.end();) {
      if ((*it)->State() == kSocketClosed && !(*it)->InHandler()) {
        RemoveQueued(it->get());
        it = closed_.erase(it);
      } else {
        ++it;
      }
    }
  } catch (...) {
    return;
  }
  const uint32_t now = GetTickCount();
  if (now - lastTimer_ >= kTimerMs) {
    for (Entry& e : active_)
      if (e.socket->IsOpen()) e.socket->OnTimer();
    lastTimer_ = now;
  }
}

void CSocketDispatcher::CommonSteps() {
  DownloadPacingStep();
  UploadPacingStep();
  Housekeeping();
}

int CSocketDispatcher::Serve(Entry& e) {
  WSANETWORKEVENTS ev;
  // The shared event is reset by the loop before the pass, never here: a socket served later in
  // the pass would otherwise erase the signal of one that still holds bytes after its read, and
  // that socket would wait out the 55 ms time-out instead of being read in the next pass.
  const WSAEVENT none{};
  const WSAEVENT& event = e.event ? e.event : none;
  int result = 0;
  if (WSAEnumNetworkEvents(e.socket->Socket(), event, &ev) != 0) {
    ev = WSANETWORKEVENTS{};
    result = -1;
  }
  try {
    if (e.socket->OnNetworkEvents(ev) == -1) result = -1;
  } catch (...) {
    result = -1;
  }
  return result;
}

// ---- shared event ----

int CSharedEventDispatcher::AddSocket(const std::shared_ptr<CSocketBase>& s) {
  return AddPending(s, shared_, false, kCapacity);
}

int CSharedEventDispatcher::CollectEvents(WSAEVENT* array, int capacity) {
  if (capacity < 3) return 0;
  array[0] = stop_;
  array[1] = wake_;
  array[2] = shared_;
  return 3;
}

void CSharedEventDispatcher::Start() {
  if (startedOnce_.exchange(true)) return;
  CSocketDispatcher::Start();
}

int CSharedEventDispatcher::ProcessEvents() {
  Activate();
  int result = 0;
  // A handler may close others of the list, never remove them: the list is this thread's.
  for (size_t i = 0; i < active_.size(); ++i) {
    Entry e = active_[i];
    if (Serve(e) == -1) result = -1;
  }
  if (active_.size() > 1) std::rotate(active_.begin(), active_.begin() + 1, active_.end());
  more_ = std::any_of(active_.begin(), active_.end(), [](const Entry& e) { return e.socket->MoreToSend(); });
  return result;
}

void CSharedEventDispatcher::PauseAfterPass() {
  // Passes that follow each other come every 5 ms: the time a pass takes to serve its sockets
  // (a loopback send of 18 KiB runs the receiver's side too) is not added to the pause. After a
  // wait, or a pass that ran past its successor's tick, the 5 ms count from now.
  const uint64_t now = GetTickCount64();
  uint64_t next = passDue_ + kPassMs;
  if (next <= now || next > now + kPassMs) next = now + kPassMs;
  Sleep(static_cast<DWORD>(next - now));
  passDue_ = next;
}

void CSharedEventDispatcher::Loop() {
  bool first = true, reap = true;
  WSAEVENT events[3];
  while (runFlag_.load() != kDispatcherStopped) {
    if (reap) {
      Reap();
      Activate();
      reap = false;
    }
    if (!first) CommonSteps();
    first = false;
    const int n = CollectEvents(events, 3);
    // Sockets with bytes they would take at once are served again after the pause below.
    const DWORD r =
        WSAWaitForMultipleEvents(static_cast<DWORD>(n), events, FALSE, more_ ? 0 : WaitMs(), FALSE);
    if (r == WSA_WAIT_EVENT_0) break;
    if (r == WSA_WAIT_EVENT_0 + 1) {
      WSAResetEvent(wake_);
      reap = true;
    } else if (r == WSA_WAIT_EVENT_0 + 2 || r == WSA_WAIT_TIMEOUT) {
      if (r != WSA_WAIT_TIMEOUT) WSAResetEvent(shared_);
      if (ProcessEvents() == -1) reap = true;
      PauseAfterPass();
    } else {
      reap = true;
    }
  }
}

// ---- one event per socket ----

int CPerSocketDispatcher::AddSocket(const std::shared_ptr<CSocketBase>& s) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (pending_.size() + static_cast<size_t>(activeCount_.load()) >= kCapacity) return 1;
  }
  return AddPending(s, WSACreateEvent(), true, kCapacity);
}

int CPerSocketDispatcher::CollectEvents(WSAEVENT* array, int capacity) {
  int n = 0;
  if (capacity < 2) return 0;
  array[n++] = stop_;
  array[n++] = wake_;
  for (Entry& e : active_) {
    if (n >= capacity) break;
    array[n++] = e.event;
  }
  return n;
}

int CPerSocketDispatcher::ProcessEvents() {
  int result = 0;
  for (size_t i = 0; i < active_.size(); ++i) {
    Entry e = active_[i];
    if (WaitForSingleObject(e.event, 0) != WAIT_OBJECT_0) continue;
    if (Serve(e) == -1) result = -1;
  }
  return result;
}

void CChannelDispatcher::Loop() {
  bool first = true;
  WSAEVENT events[MAXIMUM_WAIT_OBJECTS];
  while (runFlag_.load() != kDispatcherStopped) {
    if (!first) CommonSteps();
    first = false;
    Reap();
    Activate();
    const int n = CollectEvents(events, MAXIMUM_WAIT_OBJECTS);
    const DWORD r = WSAWaitForMultipleEvents(static_cast<DWORD>(n), events, FALSE, WaitMs(), FALSE);
    if (r == WSA_WAIT_EVENT_0 || r == WSA_WAIT_FAILED) break;
    if (r == WSA_WAIT_EVENT_0 + 1)
      WSAResetEvent(wake_);
    else if (r != WSA_WAIT_TIMEOUT)
      ProcessEvents();
  }
}

void CListenDispatcher::Loop() {
  bool first = true, reap = true;
  WSAEVENT events[MAXIMUM_WAIT_OBJECTS];
  while (runFlag_.load() != kDispatcherStopped) {
    if (!first) CommonSteps();
    first = false;
    if (reap) {
      Reap();
      Activate();
      reap = false;
    }
    const int n = CollectEvents(events, MAXIMUM_WAIT_OBJECTS);
    const DWORD r = WSAWaitForMultipleEvents(static_cast<DWORD>(n), events, FALSE, WaitMs(), FALSE);
    if (r == WSA_WAIT_EVENT_0) break;
    if (r == WSA_WAIT_EVENT_0 + 1) {
      WSAResetEvent(wake_);
      reap = true;
    } else if (r != WSA_WAIT_TIMEOUT && r != WSA_WAIT_FAILED) {
      if (ProcessEvents() == -1) reap = true;
      Sleep(1);
    }
  }
}

}  // namespace hawser
