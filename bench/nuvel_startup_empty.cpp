// The peer of nuvel_startup: an empty Qt program with an 800x600 main window, ending at its first
// paint.
#include <QApplication>
#include <QMainWindow>

#include "bench/first_paint_signal.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  morvex::bench::ExitAtFirstPaint watch;
  QMainWindow window;
  window.resize(800, 600);
  window.show();
  return QApplication::exec();
}
