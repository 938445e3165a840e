#include "lanyard/Dispatcher.h"

#include <exception>
#include <new>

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

CFrameDispatcher::CFrameDispatcher()
    : items_(plat::CreateSemaphore(nullptr, 0, static_cast<plat::LONG>(kMaxQueued), nullptr)) {
  plat::InitializeCriticalSection(&tableLock_);
  plat::InitializeCriticalSection(&stateLock_);
}

// ---- queue ----

bool CFrameDispatcher::Post(CCommFrame* frame) {
  if (frame == nullptr) return false;
  {
    CSemaphoreGuard guard(queueMutex_);
    if (queue_.size() < kMaxQueued) {
      try {
        queue_.push_back(frame);
      } catch (...) {
        delete frame;
        return false;
      }
      plat::ReleaseSemaphore(items_, 1, nullptr);
      return true;
    }
  }
  CTraceManager::Instance()->Trace(3, "CFrameDispatcher queue full, frame %u dropped\n",
                                   static_cast<unsigned>(frame->GetCmdCode()));
  delete frame;
  return false;
}

CCommFrame* CFrameDispatcher::Pop() {
  plat::WaitForSingleObject(items_, plat::INFINITE);
  CSemaphoreGuard guard(queueMutex_);
  if (queue_.empty()) return nullptr;
  CCommFrame* frame = queue_.front();
  queue_.pop_front();
  return frame;
}

void CFrameDispatcher::Drain() {
  CSemaphoreGuard guard(queueMutex_);
  for (CCommFrame* frame : queue_) delete frame;
  queue_.clear();
  items_ = plat::CreateSemaphore(nullptr, 0, static_cast<plat::LONG>(kMaxQueued), nullptr);
}

size_t CFrameDispatcher::QueuedCount() {
  CSemaphoreGuard guard(queueMutex_);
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
    CCommFrame* frame = Pop();
    if (frame == nullptr) break;
    if (frame->GetCmdCode() == COMM_CONST::QUIT_DISPATCHER || worker.StopRequested()) {
      delete frame;
      break;
    }
    DispatchOne(*frame);
    delete frame;
  }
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
  ++tableVersion_;
}

void CFrameDispatcher::RegisterCode(unsigned code, CDispatchAgent* agent) {
  Register(code, kSingleCode, agent);
}

void CFrameDispatcher::RegisterRange(unsigned low, unsigned high, CDispatchAgent* agent) {
  Register(low, high, agent);
}

void CFrameDispatcher::Unregister(CDispatchAgent* agent) {
  plat::CritSecLock guard(tableLock_);
  const size_t before = table_.size();
  std::erase_if(table_, [agent](const Entry& e) { return e.agent == agent; });
  if (table_.size() != before) ++tableVersion_;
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
  plat::CritSecLock guard(tableLock_);
  // Agents may change the table from handle_input: after a change, carry on with the entries
  // registered after the one just called that are still there. Entries added meanwhile wait for
  // the next frame.
  const uint64_t lastId = nextId_ - 1;
  size_t i = 0;
  while (i < table_.size()) {
    const Entry e = table_[i];
    if (e.id > lastId) break;
    const bool takes = e.high == kSingleCode ? code == e.low : (e.low <= code && code <= e.high);
    if (takes) {
      const uint64_t version = tableVersion_;
      try {
        e.agent->handle_input(bytes, length, nullptr);
      } catch (const std::exception& ex) {
        CTraceManager::Instance()->Trace(3, "CDispatchAgent::handle_input threw: %s\n", ex.what());
      } catch (...) {
        CTraceManager::Instance()->Trace(3, "CDispatchAgent::handle_input threw\n");
      }
      if (version != tableVersion_) {
        i = 0;
        while (i < table_.size() && table_[i].id <= e.id) ++i;
        continue;
      }
    }
    ++i;
  }
}
