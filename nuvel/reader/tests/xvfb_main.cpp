// Tests on a virtual X display with a notification area: the display and trayer come up before
// the QApplication, which then talks to the display through xcb.
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "testing/command.h"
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
  const std::string trayerPath = morvex::test::FindProgram("trayer");
  morvex::test::ChildProcess trayer;
  if (trayerPath.empty() || !trayer.Start({trayerPath, "--edge", "top", "--align", "right", "--widthtype",
                                           "pixel", "--width", "120", "--height", "32"},
                                          "/dev/null")) {
    std::fprintf(stderr, "no notification area: trayer is missing or did not start\n");
    return 1;
  }
  // The notification area exists once its window does (bounded; not a timing of the code under test).
  for (int i = 0; i < 200; ++i) {
    if (morvex::test::RunShell("xdotool search --class trayer >/dev/null 2>&1").exitCode == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
