// Cross-thread delivery of small frames through the dispatcher to a pumping window thread,
// against the platform's bare SendMessage round trip to such a thread, measured in the same run.
// Throughput in a burst (every frame posted at once) and p99 latency of one frame at a time.
// Last line: the dispatcher's rate over the SendMessage rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/Dispatcher.h"
#include "platform/platform.h"

using namespace plat;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 100000;
constexpr int kPaced = 20000;
constexpr int kBurst = 25000;
constexpr UINT kWork = WM_USER + 5;

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kWork) return static_cast<LRESULT>(w) + 1;
  return DefWindowProc(h, m, w, l);
}

// A thread that owns one window and pumps its messages.
class WindowThread {
 public:
  WindowThread() {
    WNDCLASS wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "BenchDispatchWindow";
    RegisterClass(&wc);
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(
        [this, ready]() -> DWORD {
          window_ = CreateWindowEx(0, "BenchDispatchWindow", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   nullptr, nullptr);
          SetEvent(ready);
          MSG m;
          while (GetMessage(&m, HWND(), 0, 0) > 0) DispatchMessage(&m);
          DestroyWindow(window_);
          return 0;
        },
        0, &tid_);
    WaitForSingleObject(ready, INFINITE);
  }
  ~WindowThread() {
    PostThreadMessage(tid_, WM_QUIT, 0, 0);
    WaitForSingleObject(thread_, INFINITE);
  }
  HWND Window() const { return window_; }

 private:
  HANDLE thread_;
  HWND window_;
  DWORD tid_ = 0;
};

double P99(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return us[us.size() * 99 / 100];
}

struct Result {
  double perSecond;
  double p99Us;
};

Result SendMessageRun() {
  WindowThread w;
  std::vector<double> lat;
  lat.reserve(kPaced);
  LRESULT sum = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < kFrames; ++i) sum += SendMessage(w.Window(), kWork, static_cast<WPARAM>(i), 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int i = 0; i < kPaced; ++i) {
    const auto a = Clock::now();
    sum += SendMessage(w.Window(), kWork, static_cast<WPARAM>(i), 0);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  if (sum == 0) std::printf("unexpected sum\n");
  return {kFrames / seconds, P99(lat)};
}

class CountingAgent : public CDispatchAgent {
 public:
  int handle_input(const char*, uint32_t, void*) override {
    delivered.store(delivered.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return 0;
  }
  std::atomic<int> delivered{0};
};

void WaitFor(const std::atomic<int>& counter, int n) {
  while (counter.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

Result DispatcherRun() {
  WindowThread w;
  CountingAgent agent;
  CFrameDispatcher& d = CFrameDispatcher::Instance();
  d.RegisterWindow(w.Window());
  d.RegisterCode(310, &agent);
  d.Start();

  // Bursts that stay within what the queue holds (it drops frames beyond that).
  const auto t0 = Clock::now();
  for (int i = 0; i < kFrames;) {
    const int end = std::min(kFrames, i + kBurst);
    for (; i < end; ++i) {
      auto* f = new CCommFrame(310, static_cast<uint32_t>(i));
      f->AddU32Attribute(100, 0);
      d.Post(f);
    }
    WaitFor(agent.delivered, end);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<double> lat;
  lat.reserve(kPaced);
  for (int i = 0; i < kPaced; ++i) {
    const auto a = Clock::now();
    auto* f = new CCommFrame(310, static_cast<uint32_t>(i));
    f->AddU32Attribute(100, 0);
    d.Post(f);
    WaitFor(agent.delivered, kFrames + i + 1);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  d.Stop();
  d.RegisterWindow(HWND());
  d.Unregister(&agent);
  return {kFrames / seconds, P99(lat)};
}

}  // namespace

int main() {
  // Warm-up of both paths, then the measured runs.
  SendMessageRun();
  DispatcherRun();
  const Result bare = SendMessageRun();
  const Result disp = DispatcherRun();
  std::printf("SendMessage round trip: %.0f messages/s, p99 %.1f us\n", bare.perSecond, bare.p99Us);
  std::printf("dispatcher to window thread: %.0f frames/s, p99 %.1f us\n", disp.perSecond, disp.p99Us);
  std::printf("dispatch vs SendMessage: %.2f\n", disp.perSecond / bare.perSecond);
  return 0;
}
