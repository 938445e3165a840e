// The reader's main window from creation to its first paint, against an empty QMainWindow;
// then the process's resident memory with the reader idle.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPaintEvent>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "nuvel/reader/main_form.h"
#include "nuvel/reader/main_window_commands.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/modal.h"
#include "testing/process_memory.h"

namespace {

// Milliseconds until `w` was painted once.
template <class Make>
double FirstPaint(Make make) {
  // The first paint of the window or anything in it.
  struct Watch : QObject {
    QWidget* window = nullptr;
    bool painted = false;
    bool eventFilter(QObject* o, QEvent* e) override {
      auto* w = qobject_cast<QWidget*>(o);
      if (e->type() == QEvent::Paint && w && window && w->window() == window) painted = true;
      return false;
    }
  } watch;
  qApp->installEventFilter(&watch);
  auto t0 = std::chrono::steady_clock::now();
  auto w = make();
  watch.window = w;
  w->show();
  while (!watch.painted) QApplication::processEvents(QEventLoop::AllEvents, 5);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  qApp->removeEventFilter(&watch);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  auto dir = std::filesystem::temp_directory_path() / ("nuvel-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "Morvex.ini") << "[CFGSYSTEM]\r\nMaxPaneScale=3\r\n";
  setenv("MORVEX_PROGRAM_DIR", dir.c_str(), 1);
  setenv("MORVEX_REGISTRY_DIR", (dir / "registry").c_str(), 1);
  QApplication app(argc, argv);
  SetMessageBoxFunction([](QWidget*, const QString&, const QString&, int) { return IDOK; });
  TMessageLoopAdapter adapter;
  // Start-up up to its first screen, which no one answers here.
  SetNavigationWindowRunner([](TfrmNavigate&) {});
  double best = 1e9, bestPeer = 1e9;
  for (int run = 0; run < 5; ++run) {
    std::unique_ptr<QMainWindow> peer;
    double b = FirstPaint([&] {
      peer = std::make_unique<QMainWindow>();
      peer->resize(800, 600);
      return peer.get();
    });
    std::unique_ptr<TForm1> form;
    double a = FirstPaint([&] {
      form = std::make_unique<TForm1>([](TCoreProxy&) { return false; });
      form->FormCreate();
      form->resize(800, 600);
      return form.get();
    });
    std::printf("run %d: reader %.2f ms, empty QMainWindow %.2f ms to the first paint\n", run + 1, a, b);
    best = std::min(best, a);
    bestPeer = std::min(bestPeer, b);
  }
  std::printf("resident with the reader idle: %ld KiB\n", morvex::test::ResidentKiB());
  std::filesystem::remove_all(dir);
  std::printf("reader start-up to first paint vs empty QMainWindow: %.2f\n", best / bestPeer);
  return 0;
}
