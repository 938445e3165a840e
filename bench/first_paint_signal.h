#pragma once
// For start-up benchmarks that launch a program: the program ends at its first paint, after
// writing its resident memory (KiB, as text) to the descriptor named by MORVEX_FIRST_PAINT_FD.
// Made after the QApplication.
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <cstdlib>
#include <string>

#include "testing/process_memory.h"

namespace morvex::bench {

class ExitAtFirstPaint : public QObject {
 public:
  ExitAtFirstPaint() { qApp->installEventFilter(this); }

  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint && qobject_cast<QWidget*>(o) != nullptr) {
      const char* fd = std::getenv("MORVEX_FIRST_PAINT_FD");  // NOLINT(concurrency-mt-unsafe)
      if (fd != nullptr) {
        const std::string kib = std::to_string(morvex::test::ResidentKiB()) + "\n";
        (void)!write(std::atoi(fd), kib.data(), kib.size());
      }
      // Not a clean end: the start is what is measured, and both programs end the same way.
      _exit(0);
    }
    return false;
  }
};

}  // namespace morvex::bench
