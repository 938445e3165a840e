// Tests on a virtual X display with a notification area: the display comes up before the
// QApplication, which then talks to it through xcb.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "nuvel/reader/tests/xvfb_display.h"

XvfbDisplay* gDisplay = nullptr;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  XvfbDisplay display;
  gDisplay = &display;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the toolkit or any thread starts
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  if (!display.Up()) {
    std::fprintf(stderr, "no virtual display\n");
    return 1;
  }
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
