// The reader program as nuvel_startup launches it: the program itself, ending at its first paint.
#include <QApplication>

#include "bench/first_paint_signal.h"
#include "nuvel/reader/main_form.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  morvex::bench::ExitAtFirstPaint watch;
  return RunNuvel(argc, argv);
}
