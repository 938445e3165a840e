#include "lanyard/Dispatcher.h"

#include <algorithm>
#include <exception>
#include <new>
#include <thread>

#include "IMCommon/Thread.h"
#include "lanyard/CommConst.h"
#include "lanyard/RequestMgr.h"
#include "platform/thread.h"
#include "scrivener/TraceManager.h"

class CFrameDispatcher::Worker : public CThread {
 public:
  explicit Worker(CFrameDispatcher& owner) : CThread(kStackSize, kPriorityKind), owner_(owner) {}
  ~Worker() override { CThread::Stop(); }
  void run() override { owner_.Loop(*this); }
  bool StopRequested() const { return IsStopRequested(); }

 private:
  CFrameDispatcher& owner_;
};

CFrameDispatcher& CFrameDispatcher::Instance() {
  // Never destroyed: its thread may outlive the statics of a closing process.
  static CFrameDispatcher* const instance = new CFrameDispatcher();
  return *instance;
}

CFrameDispatcher::CFrameDispatcher() {
  plat::InitializeCriticalSection(&tableLock_);
  plat::InitializeCriticalSection(&stateLock_);
}

// ---- queue ----

bool CFrameDispatcher::Push(const Item& item) {
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    if (queue_.size() >= kMaxQueued) return false;
    try {
      queue_.push_back(item);
    } catch (...) {
      return false;
    }
  }
  // After the unlock, so that the woken thread does not wait for the lock at once.
  queueNotEmpty_.notify_one();
  return true;
}

bool CFrameDispatcher::Post(CCommFrame* frame) {
  if (frame == nullptr) return false;
  if (Push(Item{frame, nullptr, 0})) return true;
  CTraceManager::Instance()->Trace(3, "CFrameDispatcher queue full, frame %u dropped\n",
                                   static_cast<unsigned>(frame->GetCmdCode()));
  delete frame;
  return false;
}

bool CFrameDispatcher::PostRequestEvent(CRequest* request, int event) {
  if (request == nullptr) return false;
  if (Push(Item{nullptr, request, event})) return true;
  CTraceManager::Instance()->Trace(3, "CFrameDispatcher queue full, request event %d dropped\n", event);
  return false;
}

bool CFrameDispatcher::Pop(Item& item, bool wait) {
  // No look for the next frame before sleeping: a yielding look gives the core away for a time
  // slice when the cores are all busy, and a spinning one spends this thread's share of the
  // core, so that its next wake-up waits behind the other programs. Asleep, it is woken at once.
  std::unique_lock<std::mutex> guard(queueMutex_);
  if (wait) queueNotEmpty_.wait(guard, [this] { return !queue_.empty(); });
  if (queue_.empty()) return false;
  item = queue_.front();
  queue_.pop_front();
  return true;
}

void CFrameDispatcher::Drain() {
  std::deque<Item> dropped;
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    dropped.swap(queue_);
  }
  // Outside the queue's lock: the request manager posts under its own.
  for (Item& item : dropped) {
    delete item.frame;
    if (item.request != nullptr) CRequestMgr::Instance().Discard(item.request);
  }
}

size_t CFrameDispatcher::DeliverQueued() {
  size_t n = 0;
  Item item;
  while (Pop(item, false)) {
    ++n;
    DispatchItem(item);
  }
  return n;
}

size_t CFrameDispatcher::QueuedCount() {
  std::lock_guard<std::mutex> guard(queueMutex_);
  return queue_.size();
}

// ---- thread ----

bool CFrameDispatcher::Start() {
  plat::CritSecLock guard(stateLock_);
  if (worker_ && !worker_->HasEnded()) {
    if (!worker_->IsSuspended()) return false;
  } else {
    worker_.reset();
    worker_ = std::make_unique<Worker>(*this);
  }
  worker_->Resume();
  return true;
}

bool CFrameDispatcher::IsRunning() {
  plat::CritSecLock guard(stateLock_);
  return worker_ && !worker_->IsSuspended() && !worker_->HasEnded();
}

void CFrameDispatcher::Stop() {
  std::unique_ptr<Worker> worker;
  {
    plat::CritSecLock guard(stateLock_);
    worker = std::move(worker_);
  }
  if (!worker) {
    Drain();
    return;
  }
  if (!worker->IsSuspended()) {
    worker->RequestStop();
    // Wake a waiting thread. When the queue is full the quit frame is dropped, but then the
    // thread finds a frame, and the stop flag, without waiting.
    auto* quit = new (std::nothrow) CCommFrame(COMM_CONST::QUIT_DISPATCHER, 0);
    if (quit != nullptr) Post(quit);
    // The thread may be inside a SendMessage to this very thread: keep serving sent messages.
    const plat::HANDLE thread = worker->GetThreadHandle();
    const uint64_t start = plat::GetTickCount64();
    while (thread) {
      const uint64_t spent = plat::GetTickCount64() - start;
      if (spent >= kStopWaitMs) break;
      const plat::DWORD r = plat::MsgWaitForMultipleObjects(
          1, &thread, FALSE, static_cast<plat::DWORD>(kStopWaitMs - spent), plat::QS_SENDMESSAGE);
      if (r == plat::WAIT_OBJECT_0 || r == plat::WAIT_FAILED) break;
    }
  }
  if (worker->Stop()) {
    worker.reset();
    Drain();
    return;
  }
  // Left running: its body still uses the worker and the queue, so both stay.
  plat::CritSecLock guard(stateLock_);
  if (!worker_) {
    worker_ = std::move(worker);
  } else {
    (void)worker.release();
  }
}

void CFrameDispatcher::Loop(Worker& worker) {
  while (!worker.StopRequested()) {
    Item item;
    if (!Pop(item, true)) break;
    const bool quit = item.frame != nullptr && item.frame->GetCmdCode() == COMM_CONST::QUIT_DISPATCHER;
    if (quit || worker.StopRequested()) {
      delete item.frame;
      if (item.request != nullptr) CRequestMgr::Instance().Discard(item.request);
      break;
    }
    DispatchItem(item);
  }
}

void CFrameDispatcher::DispatchItem(Item& item) {
  if (item.frame != nullptr) {
    DispatchOne(*item.frame);
    delete item.frame;
    return;
  }
  plat::HWND window = Window();
  if (!window) {
    RunRequestEvent(item);
    return;
  }
  const plat::LRESULT handled =
      plat::SendMessage(window, kDispatchRequestEventMessage, reinterpret_cast<plat::WPARAM>(this),
                        reinterpret_cast<plat::LPARAM>(&item));
  if (handled != 1) {
    CTraceManager::Instance()->Trace(2, "CFrameDispatcher request event not delivered, window gone\n");
    CRequestMgr::Instance().Discard(item.request);
  }
}

void CFrameDispatcher::RunRequestEvent(const Item& item) {
  CRequestMgr::Instance().Deliver(item.request, static_cast<CRequestMgr::Event>(item.event));
}

void CFrameDispatcher::DispatchOne(CCommFrame& frame) {
  if (frame.GetCmdCode() == COMM_CONST::COMPRESSED_FRAME && !frame.UnCompress()) return;
  plat::HWND window = Window();
  if (!window) {
    Deliver(frame);
    return;
  }
  const plat::LRESULT handled =
      plat::SendMessage(window, kDispatchFrameMessage, reinterpret_cast<plat::WPARAM>(this),
                        reinterpret_cast<plat::LPARAM>(&frame));
  if (handled != 1) {
    // The window went away: its thread's handlers must not run here instead.
    CTraceManager::Instance()->Trace(2, "CFrameDispatcher frame %u not delivered, window gone\n",
                                     static_cast<unsigned>(frame.GetCmdCode()));
  }
}

// ---- window ----

plat::HWND CFrameDispatcher::Window() {
  plat::CritSecLock guard(stateLock_);
  return window_;
}

bool CFrameDispatcher::RegisterWindow(plat::HWND window) {
  plat::CritSecLock guard(stateLock_);
  if (window == window_ && window) return true;
  // Give the previous window its own procedure back.
  if (window_ && previousProc_ != nullptr && plat::IsWindow(window_)) {
    plat::SetWindowLongPtr(window_, plat::GWLP_WNDPROC, reinterpret_cast<plat::LONG_PTR>(previousProc_));
  }
  window_ = plat::HWND();
  previousProc_ = nullptr;
  if (!window || !plat::IsWindow(window)) return !window;
  const plat::LONG_PTR previous = plat::SetWindowLongPtr(
      window, plat::GWLP_WNDPROC, reinterpret_cast<plat::LONG_PTR>(&CFrameDispatcher::WindowProc));
  if (previous == 0) return false;
  previousProc_ = reinterpret_cast<plat::WNDPROC>(previous);
  window_ = window;
  return true;
}

plat::LRESULT CFrameDispatcher::WindowProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam,
                                           plat::LPARAM lParam) {
  CFrameDispatcher& self = Instance();
  if (msg == kDispatchFrameMessage && lParam != 0 && reinterpret_cast<CFrameDispatcher*>(wParam) == &self) {
    self.Deliver(*reinterpret_cast<const CCommFrame*>(lParam));
    return 1;
  }
  if (msg == kDispatchRequestEventMessage && lParam != 0 &&
      reinterpret_cast<CFrameDispatcher*>(wParam) == &self) {
    self.RunRequestEvent(*reinterpret_cast<const Item*>(lParam));
    return 1;
  }
  plat::WNDPROC previous;
  {
    plat::CritSecLock guard(self.stateLock_);
    previous = self.previousProc_;
  }
  if (previous == nullptr || previous == &CFrameDispatcher::WindowProc)
    return plat::DefWindowProc(hwnd, msg, wParam, lParam);
  return plat::CallWindowProc(previous, hwnd, msg, wParam, lParam);
}

// ---- handlers ----

void CFrameDispatcher::Register(unsigned low, unsigned high, CDispatchAgent* agent) {
  if (agent == nullptr) return;
  plat::CritSecLock guard(tableLock_);
  for (const Entry& e : table_) {
    if (e.agent != agent || e.low != low) continue;
    // One entry per agent and code, or per agent and range.
    if (high == kSingleCode || e.high == high) return;
  }
  table_.push_back(Entry{nextId_++, low, high, agent});
}

void CFrameDispatcher::RegisterCode(unsigned code, CDispatchAgent* agent) {
  Register(code, kSingleCode, agent);
}

void CFrameDispatcher::RegisterRange(unsigned low, unsigned high, CDispatchAgent* agent) {
  Register(low, high, agent);
}

void CFrameDispatcher::Unregister(CDispatchAgent* agent) {
  if (agent == nullptr) return;
  {
    plat::CritSecLock guard(tableLock_);
    std::erase_if(table_, [agent](const Entry& e) { return e.agent == agent; });
  }
  // A delivery that found the entry before it went may still be calling the agent.
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(callsLock_);
  callEnded_.wait(g, [&] {
    return std::none_of(calls_.begin(), calls_.end(),
                        [&](const Call& c) { return c.agent == agent && c.thread != me; });
  });
}

size_t CFrameDispatcher::HandlerCount() {
  plat::CritSecLock guard(tableLock_);
  return table_.size();
}

void CFrameDispatcher::Deliver(const CCommFrame& frame) {
  if (CRequestMgr::Instance().Match(frame)) return;
  uint32_t length = 0;
  const char* bytes = reinterpret_cast<const char*>(frame.GetFrameBuffer(length));
  const unsigned code = frame.GetCmdCode();
  // The agents run on a copy, outside the lock: one may block (a modal window) or change the
  // table. Entries added meanwhile wait for the next frame; removed ones are not called.
  std::vector<Entry> entries;
  {
    plat::CritSecLock guard(tableLock_);
    entries = table_;
  }
  const auto me = std::this_thread::get_id();
  for (const Entry& e : entries) {
    const bool takes = e.high == kSingleCode ? code == e.low : (e.low <= code && code <= e.high);
    if (!takes) continue;
    {
      plat::CritSecLock guard(tableLock_);
      if (std::none_of(table_.begin(), table_.end(), [&](const Entry& t) { return t.id == e.id; })) continue;
      std::lock_guard<std::mutex> g(callsLock_);
      calls_.push_back(Call{e.agent, me});
    }
    try {
      e.agent->handle_input(bytes, length, nullptr);
    } catch (const std::exception& ex) {
      CTraceManager::Instance()->Trace(3, "CDispatchAgent::handle_input threw: %s\n", ex.what());
    } catch (...) {
      CTraceManager::Instance()->Trace(3, "CDispatchAgent::handle_input threw\n");
    }
    {
      std::lock_guard<std::mutex> g(callsLock_);
      for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
        if (it->agent == e.agent && it->thread == me) {
          calls_.erase(std::next(it).base());
          break;
        }
      }
    }
    callEnded_.notify_all();
  }
}
