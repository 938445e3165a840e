// Showbox as programs on a virtual X display: a path played, a second start handing its path to
// the first, starts at the same moment or before the first has its window, the engine's form of
// the command line, and the window closed as a web page's control closes it. The players write
// no sound (null output); a screenshot goes to the build's test-output folder.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <QImage>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outside/mediaplayers/tests/media_fixtures.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "showbox/showbox_window.h"
#include "testing/command.h"
#include "testing/fixture_cache.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"
#include "testing/xvfb_display.h"

// The leak check of this driver process itself is off: its tracer crashed now and then at exit
// while threads of the processes' watchers ended; the Showbox processes it starts keep theirs.
extern "C" int __lsan_is_turned_off() { return 1; }  // NOLINT(readability-identifier-naming)

namespace showbox {
namespace {

using namespace plat;
namespace fs = std::filesystem;
using morvex::test::PollUntil;

// A child that has ended but is not reaped yet, or one that is gone.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
}

class ShowboxProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb.Running()) GTEST_SKIP() << "Xvfb is not installed";
    // NOLINTBEGIN(concurrency-mt-unsafe): before any thread of the test starts
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("MORVEX_MPV_AO", "null", 1);
    // NOLINTEND(concurrency-mt-unsafe)
    for (const char* lib : {MEDIAPLAYERS_LIB, WAVELUMEN_LIB}) {
      HMODULE m = LoadLibrary(lib);
      ASSERT_NE(m, nullptr) << GetModuleLoadError();
      ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(), S_OK) << lib;
    }
    fs::create_directories(box.Path("media/My Films"));
    fs::copy_file(mediaplayers::test::Media() / "clip.mp4", box.Path("media/My Films/a film.mp4"));
    fs::copy_file(mediaplayers::test::Media() / "clip.mp4", box.Path("media/b.mp4"));
    filmA = box.Path("media/My Films/a film.mp4").string();
    filmB = box.Path("media/b.mp4").string();
  }
  void TearDown() override {
    for (HWND w; (w = FindWindow(kWindowClass, nullptr));) {
      SendMessage(w, WM_DESTROY, 0, 0);
      PollUntil([&] { return !FindWindow(kWindowClass, nullptr) || FindWindow(kWindowClass, nullptr) != w; },
                std::chrono::seconds(20), std::chrono::milliseconds(50));
    }
    // The servers stay loaded: what the media libraries below them made at load lives in the
    // process to its end.
  }

  bool Start(morvex::test::ChildProcess& child, std::vector<std::string> args, const char* log) {
    args.insert(args.begin(), SHOWBOX);
    return child.Start(args, box.Path(log).string());
  }
  HWND WaitTitle(const std::string& title) {
    HWND found;
    PollUntil([&] { return bool(found = FindWindow(kWindowClass, title.c_str())); }, std::chrono::seconds(60),
              std::chrono::milliseconds(50));
    return found;
  }
  static std::string Playing(const std::string& name) { return name + " - Media Player"; }

  morvex::test::XvfbDisplay xvfb;
  morvex::test::Sandbox box;
  std::string filmA, filmB;
};

TEST_F(ShowboxProcesses, APathPlaysAndLaterStartsHandTheirsToTheFirstWindow) {
  morvex::test::ChildProcess first;
  // The path unquoted, split at its blanks.
  ASSERT_TRUE(Start(first, {box.Path("media/My").string(), "Films/a", "film.mp4"}, "first.log"));
  HWND window = WaitTitle(Playing("a film.mp4"));
  ASSERT_TRUE(window) << box.ReadFile("first.log");

  // The picture shows under the title; the screenshot is of the whole display.
  const fs::path out = morvex::test::BuildCacheDir().parent_path() / "test-output";
  fs::create_directories(out);
  const std::string shot = (out / "showbox_xvfb.png").string();
  QImage image;
  const bool picture = PollUntil(
      [&] {
        morvex::test::RunCommand({"import", "-display", xvfb.Display(), "-window", "root", shot});
        image = QImage(QString::fromStdString(shot));
        if (image.isNull()) return false;
        // The window stands centred; its picture fills the upper part.
        const QRgb c = image.pixel(400, 220);
        return qGray(c) > 20;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(300));
  EXPECT_TRUE(picture) << shot;

  // A click in the middle of the seek strip, as a user's: the picture moves on from there. The
  // window is sized to the picture's 1x; the volume slider's track lies whole on the bar.
  const auto geometry = morvex::test::RunShell(
                            "xdotool search --name '^a film.mp4 - Media Player$' "
                            "getwindowgeometry --shell | tr '\\n' ' '")
                            .output;
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_EQ(std::sscanf(geometry.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &x, &y, &w, &h), 4)
      << geometry;
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240 + 74);
  morvex::test::RunCommand(
      {"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h - 60), "click", "1"});
  const std::string seekShot = (out / "showbox_xvfb_after_seek.png").string();
  const bool shown = PollUntil(
      [&] {
        morvex::test::RunCommand({"import", "-display", xvfb.Display(), "-window", "root", seekShot});
        image = QImage(QString::fromStdString(seekShot));
        return !image.isNull() && image.width() >= x + w && image.height() >= y + h;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(300));
  ASSERT_TRUE(shown) << seekShot;
  // The volume slider's top row, above its wedge: the track's colour up to the window's edge.
  const int row = y + h - 48 + 2 + 1;
  for (int at : {w - 50, w - 35, w - 3}) EXPECT_EQ(image.pixel(x + at, row) & 0xFFFFFF, 0xD6D3CEu) << at;

  // A second start with a path plays it in the first window and ends.
  const auto second = morvex::test::RunCommand({SHOWBOX, filmB});
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(WaitTitle(Playing("b.mp4")), window);
  // One without arguments does nothing and ends.
  EXPECT_EQ(morvex::test::RunCommand({SHOWBOX}).exitCode, 0);
  EXPECT_EQ(FindWindow(kWindowClass, nullptr), window);
  EXPECT_FALSE(Ended(first.Pid()));

  // A hand-over without its NUL: only the declared bytes count.
  std::string text = "\"" + filmA + "\"";
  const DWORD declared = DWORD(text.size());
  text += "GARBAGE";
  COPYDATASTRUCT data;
  data.dwData = 1;
  data.cbData = declared;
  data.lpData = text.data();
  SendMessage(window, WM_COPYDATA, 0, LPARAM(reinterpret_cast<uintptr_t>(&data)));
  EXPECT_EQ(WaitTitle(Playing("a film.mp4")), window);

  // Closed as the control in a web page closes a stand-alone player.
  SendMessage(window, WM_DESTROY, 0, 0);
  EXPECT_TRUE(PollUntil([&] { return Ended(first.Pid()); }, std::chrono::seconds(30)));
}

TEST_F(ShowboxProcesses, TwoStartsAtOnceLeaveOneWindow) {
  morvex::test::ChildProcess a, b;
  ASSERT_TRUE(Start(a, {filmA}, "a.log"));
  ASSERT_TRUE(Start(b, {filmB}, "b.log"));
  ASSERT_TRUE(PollUntil([&] { return Ended(a.Pid()) || Ended(b.Pid()); }, std::chrono::seconds(60),
                        std::chrono::milliseconds(20)));
  ASSERT_TRUE(PollUntil([&] { return bool(FindWindow(kWindowClass, nullptr)); }, std::chrono::seconds(60),
                        std::chrono::milliseconds(50)));
  // The one that ended handed its path over; the other keeps its window.
  EXPECT_NE(Ended(a.Pid()), Ended(b.Pid()));
  const std::string handed = Ended(a.Pid()) ? "a film.mp4" : "b.mp4";
  EXPECT_TRUE(WaitTitle(Playing(handed)) || WaitTitle(Playing(handed == "b.mp4" ? "a film.mp4" : "b.mp4")));
}

TEST_F(ShowboxProcesses, AStartBeforeTheFirstHasItsWindowWaitsForIt) {
  morvex::test::ChildProcess first;
  ASSERT_TRUE(Start(first, {}, "first.log"));
  // Once the first holds the mutex, before it has its window: the second looks for it.
  ASSERT_TRUE(PollUntil([] { return bool(OpenMutex(0, FALSE, kMutexName)); }, std::chrono::seconds(30),
                        std::chrono::milliseconds(1)));
  const auto second = morvex::test::RunCommand({SHOWBOX, filmB});
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_TRUE(WaitTitle(Playing("b.mp4"))) << box.ReadFile("first.log");
}

TEST_F(ShowboxProcesses, TheEnginesFormOfTheCommandLineFindsTheProgramInItsFolder) {
  box.InstallProgramFile(SHOWBOX, "Showbox");
  // The engine's command line is a GBK text, as every path it keeps.
  std::string gbkFilm;
  ASSERT_TRUE(plat::FromNativePath(filmA, gbkFilm));
  ASSERT_NE(plat::CreateProcess("", "Showbox.exe " + gbkFilm, ""), 0u);
  HWND window = WaitTitle(Playing("a film.mp4"));
  ASSERT_TRUE(window);
  SendMessage(window, WM_DESTROY, 0, 0);
  EXPECT_TRUE(PollUntil([&] { return !FindWindow(kWindowClass, nullptr); }, std::chrono::seconds(30),
                        std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace showbox
