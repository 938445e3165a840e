// A SendMessage round trip from a worker into the Qt GUI thread (through the message loop
// adapter) against Qt's own blocking queued call into the same loop.
#include <QApplication>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <thread>

#include "nuvel/widgets/message_loop.h"
#include "platform/platform.h"

namespace {

constexpr int kRounds = 20000;
constexpr plat::UINT kPing = plat::WM_USER + 1;

// Answers a ping with its number plus one, so 41 returns 42; other messages get the default
// handling.
plat::LRESULT Proc(plat::HWND h, plat::UINT m, plat::WPARAM w, plat::LPARAM l) {
  if (m == kPing) return static_cast<plat::LRESULT>(w) + 1;
  return plat::DefWindowProc(h, m, w, l);
}

// Runs `work` on a worker while the GUI loop runs; microseconds per round.
double OnWorker(const std::function<void()>& work) {
  double us = 0;
  std::thread worker([&] {
    auto t0 = std::chrono::steady_clock::now();
    work();
    us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kRounds;
    // The exit is queued to the GUI thread instead of called here. A queued call waits for the
    // loop if it has not started yet, while an early direct exit() would be lost.
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  // Both kinds of call wait for the GUI thread, so the worker can only finish while this loop
  // runs.
  QCoreApplication::exec();
  // Joining before the return makes the worker's write to us visible here.
  worker.join();
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  TMessageLoopAdapter adapter;
  plat::WNDCLASS wc;
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "BenchPing";
  plat::RegisterClass(&wc);
  // Created on the main thread, so a send from the worker has to cross into the GUI loop.
  plat::HWND h = plat::CreateWindowEx(0, "BenchPing", nullptr, 0, 0, 0, 0, 0, plat::HWND_MESSAGE, nullptr,
                                      nullptr, nullptr);
  // Lives in the main thread too. A blocking queued call made from the target's own thread would
  // deadlock, so this must stay on the worker.
  QObject target;
  double best = 1e9, bestQt = 1e9;
  for (int run = 0; run < 3; ++run) {
    double a = OnWorker([&] {
      for (int i = 0; i < kRounds; ++i) plat::SendMessage(h, kPing, i, 0);
    });
    double b = OnWorker([&] {
      for (int i = 0; i < kRounds; ++i) {
        int out = 0;
        QMetaObject::invokeMethod(
            &target, [&out, i] { out = i + 1; }, Qt::BlockingQueuedConnection);
      }
    });
    std::printf("run %d: SendMessage %.2f us, BlockingQueuedConnection %.2f us per round trip\n", run + 1, a,
                b);
    best = std::min(best, a);
    bestQt = std::min(bestQt, b);
  }
  plat::DestroyWindow(h);
  // The best of three runs on each side; below 1 means SendMessage is the faster.
  std::printf("SendMessage into the Qt GUI thread vs BlockingQueuedConnection: %.2f\n", best / bestQt);
  return 0;
}
