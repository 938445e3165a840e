// Cross-thread SendMessage round trip against a plain condition_variable hand-off
// between two threads, measured in the same run. Last line: the ratio of the two.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/platform.h"

using namespace plat;

namespace {

constexpr int kRounds = 100000;
constexpr UINT kWork = WM_USER + 5;

// Replies w + 1, so request 0 gives 1 and request 41 gives 42; a handled request never returns the
// 0 that would look like no answer.
LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kWork) return static_cast<LRESULT>(w) + 1;
  return DefWindowProc(h, m, w, l);
}

double SendMessageRun() {
  WNDCLASS wc;
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "BenchSendMessage";
  RegisterClass(&wc);
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HWND target;
  DWORD tid = 0;
  // The window is created and pumped on this thread, so each timed SendMessage from the caller has
  // to cross threads and wait for the reply.
  HANDLE owner = CreateThread(
      [&]() -> DWORD {
        target = CreateWindowEx(0, "BenchSendMessage", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                nullptr);
        SetEvent(ready);
        MSG m;
        while (GetMessage(&m, HWND(), 0, 0) > 0) DispatchMessage(&m);
        DestroyWindow(target);
        return 0;
      },
      0, &tid);
  // target is captured by reference and filled in by the other thread; reading it before this wait
  // returns would be a race.
  WaitForSingleObject(ready, INFINITE);
  auto t0 = std::chrono::steady_clock::now();
  LRESULT sum = 0;
  for (int i = 0; i < kRounds; ++i) sum += SendMessage(target, kWork, static_cast<WPARAM>(i), 0);
  auto t1 = std::chrono::steady_clock::now();
  // WM_QUIT makes GetMessage return 0 and ends the pump. The wait that follows keeps target and
  // ready alive until the thread has finished with them.
  PostThreadMessage(tid, WM_QUIT, 0, 0);
  WaitForSingleObject(owner, INFINITE);
  if (sum == 0) std::printf("unexpected sum\n");
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds;
}

double ConditionVariableRun() {
  std::mutex m;
  std::condition_variable toWorker, toMain;
  bool request = false, reply = false, stop = false;
  long long value = 0;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      // The flags carry the state, so a notify sent before this wait starts is not lost.
      toWorker.wait(lk, [&] { return request || stop; });
      if (stop) return;
      request = false;
      value += 1;
      reply = true;
      toMain.notify_one();
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::unique_lock<std::mutex> lk(m);
    value = i;
    request = true;
    toWorker.notify_one();
    // Waiting releases m, which lets the worker take the request; reply is cleared afterwards so
    // the next round cannot pass on an old answer.
    toMain.wait(lk, [&] { return reply; });
    reply = false;
  }
  auto t1 = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> g(m);
    stop = true;
  }
  toWorker.notify_one();
  worker.join();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds;
}

}  // namespace

int main() {
  double best = 1e9, bestCv = 1e9;
  for (int run = 0; run < 3; ++run) {
    double a = SendMessageRun();
    double b = ConditionVariableRun();
    std::printf("run %d: SendMessage %.2f us, condition_variable %.2f us per round trip\n", run + 1, a, b);
    // Each side keeps its own fastest run, so the final ratio may pair run 1 of one with run 3 of
    // the other.
    if (a < best) best = a;
    if (b < bestCv) bestCv = b;
  }
  std::printf("SendMessage round trip vs condition_variable hand-off: %.2f\n", best / bestCv);
  return 0;
}
