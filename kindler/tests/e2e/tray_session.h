#pragma once
// A user's session with the real Kindler on a virtual display with a notification area: the
// program folder, its windows found by title and answered with xdotool, the balloons it showed
// (its log names each), screenshots kept for a look, and what it handed the desktop to open.
// No desktop runs here: a recording xdg-open found first on PATH stands in for the desktop's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kindler/tests/e2e/keyboard.h"
#include "kindler/tests/e2e/kindler_program.h"
#include "platform/message.h"
#include "testing/fixture_cache.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/test_files.h"
#include "testing/test_support.h"
#include "testing/xvfb_display.h"

namespace kindler::test {

class TraySession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine takes fixed ports: the case runs in a network namespace of its own.
    ASSERT_TRUE(morvex::test::OnlyLoopback()) << "run this case under testing/netns-run";
    ASSERT_TRUE(display_.Running()) << "Xvfb did not come up";
    PrepareKindlerProgram(box_.ProgramDir(), box_.Path("home"));
    const std::filesystem::path opener = box_.Path("desktop/xdg-open");
    box_.WriteFile("desktop/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + OpenedLog() + "'\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "/usr/bin:/bin";
    SetTestEnv("PATH", (opener.parent_path().string() + ":" + savedPath_).c_str());
    ASSERT_TRUE(trayer_.Start({morvex::test::FindProgram("trayer"), "--edge", "top", "--align", "right",
                               "--widthtype", "pixel", "--width", "200", "--height", "24"},
                              box_.Path("trayer.log").string()));
  }
  void TearDown() override { SetTestEnv("PATH", savedPath_.c_str()); }

  // Starts Kindler (its log: `log` in the sandbox) and waits for its tray window.
  bool StartKindler(morvex::test::ChildProcess& kindler, const std::string& log = "kindler.log") {
    logs_.push_back(log);
    return kindler.Start({(box_.ProgramDir() / "Kindler").string()}, box_.Path(log).string()) &&
           morvex::test::PollUntil([] { return bool(plat::FindWindow("rvmorvex", "rvmorvex")); },
                                   std::chrono::seconds(60), std::chrono::milliseconds(50));
  }

  // The first shown window whose title matches, once there is one; empty when none came.
  static std::string WindowOf(const std::string& title, std::chrono::seconds limit) {
    return ShownWindow(title, limit);
  }

  // The title of the window `id`.
  static std::string TitleOf(const std::string& id) {
    std::string title = morvex::test::RunCommand({"xdotool", "getwindowname", id}).output;
    if (!title.empty() && title.back() == '\n') title.pop_back();
    return title;
  }

  // The texts of the balloons titled `title` that Kindler's tray showed so far, oldest first.
  std::vector<std::string> Balloons(const std::string& title, const std::string& log = "kindler.log") const {
    std::istringstream lines(morvex::test::ReadWholeFile(box_.Path(log).string()));
    const std::string head = "perchlight: balloon \"" + title + "\": ";
    // A balloon's text may hold line breaks: the lines after it that are no log line of a part
    // ("name: ...") belong to it.
    static const std::regex logLine("^[A-Za-z_]+: .*");
    std::vector<std::string> found;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(head, 0) == 0) {
        found.push_back(line.substr(head.size()));
        inside = true;
      } else if (inside && !std::regex_match(line, logLine)) {
        found.back() += "\n" + line;
      } else {
        inside = false;
      }
    }
    return found;
  }

  // The engine's notices the tray showed, "caption: text" each, oldest first.
  std::vector<std::string> Notices(const std::string& log = "kindler.log") const {
    std::istringstream lines(morvex::test::ReadWholeFile(box_.Path(log).string()));
    const std::string head = "perchlight: engine notice: ";
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(head, 0) == 0) found.push_back(line.substr(head.size()));
    return found;
  }

  // What Kindler handed the desktop to open, one a line.
  std::string Opened() const { return morvex::test::ReadWholeFile(OpenedLog()); }

  // A screenshot of the whole display, kept beside the build's test output.
  void Screenshot(const std::string& name) const {
    const std::filesystem::path out = morvex::test::BuildCacheDir().parent_path() / "test-output";
    std::filesystem::create_directories(out);
    morvex::test::RunCommand(
        {"import", "-display", display_.Display(), "-window", "root", (out / name).string()});
  }

  // Kindler's own logs: each start's output, then its engine's log.
  std::string Logs() const {
    std::string all;
    for (const std::string& log : logs_)
      all += log + ":\n" + morvex::test::ReadWholeFile(box_.Path(log).string()) + "\n";
    return all + EngineLog(box_.ProgramDir());
  }

  morvex::test::Sandbox box_;
  morvex::test::XvfbDisplay display_;
  morvex::test::ChildProcess trayer_;

 private:
  std::string OpenedLog() const { return box_.Path("desktop/opened.log").string(); }

  std::string savedPath_;
  std::vector<std::string> logs_;
};

}  // namespace kindler::test
