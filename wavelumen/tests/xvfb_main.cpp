// The player control on a virtual X display: the display comes up before the QApplication, which
// then draws through xcb, and the platform's messages run inside Qt's loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "nuvel/widgets/message_loop.h"
#include "testing/xvfb_display.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  morvex::test::XvfbDisplay display;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the toolkit or any thread starts
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  if (!display.Running()) {
    std::fprintf(stderr, "no virtual display: Xvfb is missing or did not start\n");
    return 1;
  }
  QApplication app(argc, argv);
  TMessageLoopAdapter adapter;
  return RUN_ALL_TESTS();
}
