/*
 * Carries out tray requests one after another on a detached thread, apart from the window's
 * thread. Post hands over a heap copy by thread message, and RunWorker takes ownership, executes
 * it and logs the outcome. Balloons travel the other way, as heap objects posted to the window.
 * Both sides hold the Shared state through a shared_ptr, so it lasts until the later of them lets
 * go. Its thread id doubles as the sign that the worker is accepting work.
 */
#include "perchlight/tray_worker.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "perchlight/tray_log.h"
#include "perchlight/tray_services.h"
#include "platform/thread.h"

namespace perchlight {

void WindowBalloons::ShowBalloon(const std::string& text, const std::string& title, BalloonIcon icon) {
  auto* b = new Balloon{text, title, icon};
  // Ownership passes to the window with a successful post; after a failed one nobody else would
  // free the balloon.
  if (!plat::PostMessage(window_, kMsgBalloon, 0, reinterpret_cast<plat::LPARAM>(b))) delete b;
}

struct TrayWorker::Shared {
  EngineLink engine;
  plat::HWND window;
  std::atomic<plat::DWORD> threadId{0};
  std::atomic<int> queued{0};
  std::mutex lock;
  std::condition_variable changed;
  bool started = false, ended = false;
};

namespace {

// The thread keeps its own copy of the shared state for as long as it runs.
void RunWorker(const std::shared_ptr<TrayWorker::Shared>& s) {
  plat::MSG msg;
  // A thread message can be posted only to a thread that has a queue, so this comes before the id
  // is published.
  plat::PeekMessage(&msg, plat::HWND(), 0, 0, plat::PM_NOREMOVE);  // makes the queue
  {
    std::lock_guard<std::mutex> g(s->lock);
    s->threadId = plat::GetCurrentThreadId();
    s->started = true;
  }
  s->changed.notify_all();
  WorkerServices services(s->window);
  bool ending = false;
  while (!ending && plat::GetMessage(&msg, plat::HWND(), 0, 0) > 0) {
    // Everything queued is carried out, also after the request to end.
    do {
      // `continue` in this do-while goes on to the PeekMessage in the condition, so a skipped
      // message is replaced by the next one.
      if (msg.hwnd) continue;
      if (msg.message == kMsgEndWorker) ending = true;
      if (msg.message != kMsgRequest) continue;
      std::unique_ptr<TrayRequestCopy> request(reinterpret_cast<TrayRequestCopy*>(msg.lParam));
      // Lowered before the request runs, so the limit in Post counts waiting requests and not the
      // one in progress.
      --s->queued;
      try {
        TrayLog("request %u: %s", request->code,
                ExecuteCopyDataRequest(*request, s->engine, services).c_str());
      } catch (const std::exception& e) {
        TrayLog("request %u failed: %s", request->code, e.what());
      } catch (...) {
        TrayLog("request %u failed", request->code);
      }
    } while (plat::PeekMessage(&msg, plat::HWND(), 0, 0, plat::PM_REMOVE));
  }
  // Requests that came after the end are dropped.
  while (plat::PeekMessage(&msg, plat::HWND(), 0, 0, plat::PM_REMOVE))
    if (msg.message == kMsgRequest) delete reinterpret_cast<TrayRequestCopy*>(msg.lParam);
  std::lock_guard<std::mutex> g(s->lock);
  s->ended = true;
  s->threadId = 0;
  s->changed.notify_all();
}

}  // namespace

TrayWorker::TrayWorker(const EngineLink& engine, plat::HWND window) : shared_(std::make_shared<Shared>()) {
  shared_->engine = engine;
  shared_->window = window;
  std::thread(RunWorker, shared_).detach();
  // Waits until the thread id is set, so that Post and Stop work as soon as the constructor
  // returns.
  std::unique_lock<std::mutex> g(shared_->lock);
  shared_->changed.wait(g, [&] { return shared_->started; });
}

TrayWorker::~TrayWorker() { Stop(3000); }

bool TrayWorker::Running() const { return shared_->threadId.load() != 0; }

bool TrayWorker::Post(TrayRequestCopy request) {
  plat::DWORD tid = shared_->threadId.load();
  if (!tid || shared_->queued.load() >= static_cast<int>(kMaxQueuedRequests)) return false;
  auto* copy = new TrayRequestCopy(std::move(request));
  // Raised before posting, because the worker may take the message and lower the count at once; a
  // failed post takes it back.
  ++shared_->queued;
  if (!plat::PostThreadMessage(tid, kMsgRequest, 0, reinterpret_cast<plat::LPARAM>(copy))) {
    --shared_->queued;
    delete copy;
    return false;
  }
  return true;
}

// Returns at once when the worker has ended, so the destructor costs nothing after a successful
// Stop. On a time-out the thread goes on with its own hold on the shared state.
void TrayWorker::Stop(unsigned waitMs) {
  plat::DWORD tid = shared_->threadId.load();
  if (!tid) return;
  plat::PostThreadMessage(tid, kMsgEndWorker, 0, 0);
  std::unique_lock<std::mutex> g(shared_->lock);
  if (!shared_->changed.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return shared_->ended; }))
    TrayLog("the worker did not end in time; it ends on its own after its request");
}

}  // namespace perchlight
