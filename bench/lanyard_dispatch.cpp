// Cross-thread delivery of the same small frames to a pumping window thread: through the
// dispatcher (queue, dispatcher thread, then a window message per frame) against the platform's
// bare SendMessage carrying each frame from the producing thread to the window, which is the
// delivery the dispatcher makes of each frame, without the queue and the thread between. Both
// in the same run and in the same two patterns: bursts of frames handed over at once (rate),
// and one frame at a time, each waited for (rate and p99 latency).
// Last line: the lower of the two rate ratios, then both with the p99 latencies.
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
// Within what the dispatcher's queue holds.
constexpr int kBurst = 25000;
constexpr UINT kWork = WM_USER + 5;

// What the bare window does with a frame: what an agent of the dispatcher sees, then freed.
std::atomic<int> g_bareDelivered{0};

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kWork) {
    auto* f = reinterpret_cast<CCommFrame*>(l);
    uint32_t length = 0;
    if (f->GetFrameBuffer(length) != nullptr && length > 0)
      g_bareDelivered.store(g_bareDelivered.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    delete f;
    return 1;
  }
  return DefWindowProc(h, m, w, l);
}

CCommFrame* NewFrame(int i) {
  auto* f = new CCommFrame(310, static_cast<uint32_t>(i));
  f->AddU32Attribute(100, 0);
  return f;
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

void WaitFor(const std::atomic<int>& counter, int n) {
  while (counter.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

struct Result {
  double burstPerSecond;
  double pacedPerSecond;
  double p99Us;
};

// Both patterns through `post`, counted by `delivered` (which starts at 0).
template <typename Post>
Result Run(Post post, const std::atomic<int>& delivered) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kFrames;) {
    const int end = std::min(kFrames, i + kBurst);
    for (; i < end; ++i) post(NewFrame(i));
    WaitFor(delivered, end);
  }
  const double burstSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> lat;
  lat.reserve(kPaced);
  const auto t1 = Clock::now();
  for (int i = 0; i < kPaced; ++i) {
    const auto a = Clock::now();
    post(NewFrame(i));
    WaitFor(delivered, kFrames + i + 1);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  const double pacedSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
  return {kFrames / burstSeconds, kPaced / pacedSeconds, P99(lat)};
}

Result SendMessageRun() {
  WindowThread w;
  g_bareDelivered = 0;
  const HWND window = w.Window();
  return Run([window](CCommFrame* f) { SendMessage(window, kWork, 0, reinterpret_cast<LPARAM>(f)); },
             g_bareDelivered);
}

class CountingAgent : public CDispatchAgent {
 public:
  int handle_input(const char*, uint32_t, void*) override {
    delivered.store(delivered.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return 0;
  }
  std::atomic<int> delivered{0};
};

Result DispatcherRun() {
  WindowThread w;
  CountingAgent agent;
  CFrameDispatcher& d = CFrameDispatcher::Instance();
  d.RegisterWindow(w.Window());
  d.RegisterCode(310, &agent);
  d.Start();
  const Result r = Run([&d](CCommFrame* f) { d.Post(f); }, agent.delivered);
  d.Stop();
  d.RegisterWindow(HWND());
  d.Unregister(&agent);
  return r;
}

}  // namespace

int main() {
  // Warm-up of both paths, then the measured runs.
  SendMessageRun();
  DispatcherRun();
  const Result bare = SendMessageRun();
  const Result disp = DispatcherRun();
  std::printf("bursts of %d: dispatcher %.0f frames/s, SendMessage %.0f frames/s\n", kBurst,
              disp.burstPerSecond, bare.burstPerSecond);
  std::printf("one at a time: dispatcher %.0f frames/s p99 %.1f us, SendMessage %.0f frames/s p99 %.1f us\n",
              disp.pacedPerSecond, disp.p99Us, bare.pacedPerSecond, bare.p99Us);
  const double burst = disp.burstPerSecond / bare.burstPerSecond,
               paced = disp.pacedPerSecond / bare.pacedPerSecond;
  std::printf("dispatch vs SendMessage: %.2f (bursts %.2f, one at a time %.2f, p99 %.1f vs %.1f us)\n",
              std::min(burst, paced), burst, paced, disp.p99Us, bare.p99Us);
  return 0;
}
