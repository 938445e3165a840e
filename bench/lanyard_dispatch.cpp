// Cross-thread delivery of the same small frames to a pumping window thread: through the
// dispatcher (queue, dispatcher thread, then a window message per frame) against the platform's
// bare SendMessage carrying each frame from the producing thread to the window, which is the
// delivery the dispatcher makes of each frame, without the queue and the thread between. Both
// in the same run and in the same two patterns: bursts of frames handed over at once (rate),
// and one frame at a time, each waited for (rate and p99 latency); first on an idle machine,
// then beside a CPU load on the cores the benchmark runs on (run it under taskset to keep both
// to a few cores).
// Last line: the lowest of the four rate ratios, then each of them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/Dispatcher.h"
#include "platform/platform.h"
#include "testing/cpu_load.h"
#include "testing/median_seconds.h"

using namespace plat;
using Clock = std::chrono::steady_clock;
using morvex::test::Median;

namespace {

// Per round; each case takes the median of its rounds, the two paths alternating, so that
// another program's burst on the same cores lands in a round instead of on one side.
constexpr int kRounds = 5;
constexpr int kFrames = 50000;
constexpr int kPaced = 5000;
// Within what the dispatcher's queue holds.
constexpr int kBurst = 25000;
constexpr UINT kWork = WM_USER + 5;

// Frames delivered, waited for the way SendMessage waits for its reply: asleep until woken.
// A producer that yielded instead would give its core away for a time slice whenever the
// cores are all busy, and the wait would measure the scheduler instead of the delivery.
class Delivered {
 public:
  void Reset() {
    std::lock_guard<std::mutex> g(m_);
    count_ = 0;
  }
  void Add() {
    bool reached;
    {
      std::lock_guard<std::mutex> g(m_);
      reached = ++count_ == want_;
    }
    // Only the awaited frame wakes the waiter: a wake-up per frame of a burst would take the
    // core from the threads delivering it.
    if (reached) reached_.notify_one();
  }
  void WaitFor(int n) {
    std::unique_lock<std::mutex> g(m_);
    want_ = n;
    reached_.wait(g, [&] { return count_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable reached_;
  int count_ = 0;
  int want_ = -1;
};

// What the bare window does with a frame: what an agent of the dispatcher sees, then freed.
Delivered g_bareDelivered;

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kWork) {
    auto* f = reinterpret_cast<CCommFrame*>(l);
    uint32_t length = 0;
    if (f->GetFrameBuffer(length) != nullptr && length > 0) g_bareDelivered.Add();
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

double P99(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return us[us.size() * 99 / 100];
}

struct Result {
  double burstPerSecond;
  double pacedPerSecond;
  std::vector<double> latencyUs;
};

// Both patterns through `post`, counted by `delivered` (which starts at 0).
template <typename Post>
Result Run(Post post, Delivered& delivered) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kFrames;) {
    const int end = std::min(kFrames, i + kBurst);
    for (; i < end; ++i) post(NewFrame(i));
    delivered.WaitFor(end);
  }
  const double burstSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> lat;
  lat.reserve(kPaced);
  const auto t1 = Clock::now();
  for (int i = 0; i < kPaced; ++i) {
    const auto a = Clock::now();
    post(NewFrame(i));
    delivered.WaitFor(kFrames + i + 1);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  const double pacedSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
  return {kFrames / burstSeconds, kPaced / pacedSeconds, std::move(lat)};
}

Result SendMessageRun() {
  WindowThread w;
  g_bareDelivered.Reset();
  const HWND window = w.Window();
  return Run([window](CCommFrame* f) { SendMessage(window, kWork, 0, reinterpret_cast<LPARAM>(f)); },
             g_bareDelivered);
}

class CountingAgent : public CDispatchAgent {
 public:
  int handle_input(const char*, uint32_t, void*) override {
    delivered.Add();
    return 0;
  }
  Delivered delivered;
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

struct Ratios {
  double burst;
  double paced;
};

// Rounds of both paths; the median rate ratios of dispatcher to SendMessage, and the p99
// latencies over every round.
Ratios Compare(const char* when) {
  std::vector<double> burst, paced, bareRate, dispRate, bareLat, dispLat;
  for (int round = 0; round < kRounds; ++round) {
    const Result bare = SendMessageRun();
    const Result disp = DispatcherRun();
    burst.push_back(disp.burstPerSecond / bare.burstPerSecond);
    paced.push_back(disp.pacedPerSecond / bare.pacedPerSecond);
    bareRate.push_back(bare.pacedPerSecond);
    dispRate.push_back(disp.pacedPerSecond);
    bareLat.insert(bareLat.end(), bare.latencyUs.begin(), bare.latencyUs.end());
    dispLat.insert(dispLat.end(), disp.latencyUs.begin(), disp.latencyUs.end());
  }
  const Ratios r{Median(burst), Median(paced)};
  std::printf("%s, bursts of %d: dispatcher %.2f of SendMessage's rate (median of %d rounds)\n", when, kBurst,
              r.burst, kRounds);
  std::printf(
      "%s, one at a time: dispatcher %.2f of SendMessage's rate; dispatcher %.0f frames/s p99 %.1f us, "
      "SendMessage %.0f frames/s p99 %.1f us\n",
      when, r.paced, Median(dispRate), P99(dispLat), Median(bareRate), P99(bareLat));
  return r;
}

}  // namespace

int main() {
  // Warm-up of both paths, then the measured runs.
  SendMessageRun();
  DispatcherRun();
  const Ratios idle = Compare("idle");
  morvex::test::CpuLoad load;
  if (!load.Start()) {
    std::printf("no CPU load: stress-ng or taskset is missing\n");
    return 1;
  }
  std::printf("beside stress-ng --cpu %d on cores %s\n", load.CoreCount(), load.Cores().c_str());
  const Ratios loaded = Compare("loaded");
  load.Stop();
  std::printf(
      "dispatch vs SendMessage: %.2f (idle: bursts %.2f, one at a time %.2f; loaded: bursts %.2f, one at a "
      "time %.2f)\n",
      std::min({idle.burst, idle.paced, loaded.burst, loaded.paced}), idle.burst, idle.paced, loaded.burst,
      loaded.paced);
  return 0;
}
