// The Showbox window in this process (offscreen): its command-line hand-over, the messages its
// window procedure answers, and the player control hosted by ProgID playing a path.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <filesystem>
#include <string>
#include <vector>

#include "outside/mediaplayers/tests/media_fixtures.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/module.h"
#include "showbox/ax_host.h"
#include "showbox/showbox_window.h"
#include "testing/fixture_cache.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"
#include "wavelumen/tests/bar_text_ink.h"

extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace showbox {
namespace {

using namespace plat;
namespace fs = std::filesystem;

QApplication& App() {
  static int argc = 1;
  static char name[] = "showbox_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

void Pump() {
  QApplication::processEvents();
  MSG m;
  while (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

TEST(ShowboxCommandLine, ArgumentsAreRejoinedAndQuotesDropped) {
  const char* split[] = {"Showbox", "/home/u/My", "Films/a", "b.mp4"};
  EXPECT_EQ(JoinArguments(4, split), "/home/u/My Films/a b.mp4");
  EXPECT_EQ(JoinArguments(1, split), "");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\"C:\\Movies\\a film.mp4\"", "C:\\Movies\\a film.mp4"},
      {"  /a/b.mp4  ", "/a/b.mp4"},
      {"\"\"", ""},
      {"   ", ""},
      {"a\"b", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanCommandLine(c.in), c.out) << c.in;
  // A first start plays only a command line of more than 4 characters.
  const Case starts[] = {
      {"C:\\a", ""}, {"\"\"\"\"", ""}, {"/a.mp4", "/a.mp4"}, {"\"C:\\a\"", "C:\\a"}, {"", ""}};
  for (const Case& c : starts) EXPECT_EQ(StartupPath(c.in), c.out) << c.in;
}

TEST(ShowboxCommandLine, AHandOverIsReadWithinItsDeclaredBytes) {
  // No NUL: exactly cbData bytes, nothing of what follows them in memory.
  const std::string bytes = "/a/clip.mp4GARBAGE";
  COPYDATASTRUCT data;
  data.dwData = 1;
  data.lpData = const_cast<char*>(bytes.data());
  data.cbData = 11;
  EXPECT_EQ(CopyDataText(data), "/a/clip.mp4");
  const std::string withNul("/a/x.mp4\0tail", 13);
  data.lpData = const_cast<char*>(withNul.data());
  data.cbData = DWORD(withNul.size());
  EXPECT_EQ(CopyDataText(data), "/a/x.mp4");
  std::string huge(100 * 1024, 'a');
  data.lpData = huge.data();
  data.cbData = DWORD(huge.size());
  EXPECT_EQ(CopyDataText(data).size(), kMaxCommandBytes);
  data.lpData = nullptr;
  EXPECT_EQ(CopyDataText(data), "");
}

// A Showbox window in a sandbox whose registry has no control (until a test registers one).
class ShowboxWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // No sound card here.
    setenv("MORVEX_MPV_AO", "null", 1);  // NOLINT(concurrency-mt-unsafe)
    App();
    ASSERT_TRUE(box.Create(1024, 768));
    box.Frame()->show();
  }
  void RegisterControl() {
    for (const char* lib : {MEDIAPLAYERS_LIB, WAVELUMEN_LIB}) {
      HMODULE m = LoadLibrary(lib);
      ASSERT_NE(m, nullptr) << GetModuleLoadError();
      ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(), S_OK) << lib;
      modules.push_back(m);
    }
  }
  void TearDown() override {
    if (box.Window()) DestroyWindow(box.Window());
    Pump();
    for (HMODULE m : modules) FreeLibrary(m);
  }

  morvex::test::Sandbox sandbox;
  CShowbox box;
  std::vector<HMODULE> modules;
};

TEST_F(ShowboxWindow, CentredAndAMoveReachesTheControlWindowShifted) {
  EXPECT_EQ(box.Frame()->geometry(), QRect((1024 - 404) / 2, (768 - 400) / 2, 404, 400));
  EXPECT_EQ(FindWindow(kWindowClass, nullptr), box.Window());
  char title[32];
  GetWindowText(box.Window(), title, sizeof title);
  EXPECT_STREQ(title, "Showbox");
  // Without a registered control the host stays empty (the program says so) and PlayUrl does nothing.
  EXPECT_FALSE(box.CreatePlayerControl());
  EXPECT_TRUE(box.Host());
  EXPECT_FALSE(box.ControlWindow());
  EXPECT_EQ(box.PlayUrl("/nothing.mp4"), S_OK);
  // A window that records what is posted to it stands for the control's.
  WNDCLASS wc;
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); };
  wc.lpszClassName = "ShowboxTestControl";
  RegisterClass(&wc);
  HWND control =
      CreateWindowEx(0, "ShowboxTestControl", "", 0, 0, 0, 0, 0, box.Window(), nullptr, nullptr, nullptr);
  box.SetControlWindow(control);
  SendMessage(box.Window(), WM_MOVE, 0, LPARAM(10 | (20 << 16)));
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, control, WM_MOVE, WM_MOVE, PM_REMOVE));
  EXPECT_EQ(m.lParam & 0xFFFF, 14);
  EXPECT_EQ((m.lParam >> 16) & 0xFFFF, 43);
  DestroyWindow(control);
}

TEST_F(ShowboxWindow, ItsEndDestroysTheHostAndQuits) {
  box.CreatePlayerControl();
  const HWND host = box.Host();
  // As the control in a web page closes a stand-alone player.
  SendMessage(box.Window(), WM_DESTROY, 0, 0);
  EXPECT_FALSE(IsWindow(host));
  EXPECT_TRUE(box.Destroyed());
  MSG m;
  bool quit = false;
  while (PeekMessage(&m, HWND(), 0, 0, PM_REMOVE)) quit = quit || m.message == WM_QUIT;
  EXPECT_TRUE(quit);
}

TEST_F(ShowboxWindow, TheHostedControlPlaysWhatAHandOverNames) {
  RegisterControl();
  // A Chinese name with a blank, as the file system keeps it: UTF-8.
  fs::copy_file(mediaplayers::test::Media() / "clip.mp4", sandbox.Path("tmp/测试 视频.mp4"));
  const std::string path = sandbox.Path("tmp/测试 视频.mp4").string();
  ASSERT_TRUE(box.CreatePlayerControl());
  ASSERT_TRUE(box.ControlWindow());
  EXPECT_EQ(GetAncestor(box.ControlWindow(), GA_ROOT), box.Window());
  // A hand-over in quotes, without its NUL, with a type that is not a command line first.
  std::string text = "\"" + path + "\"";
  text += "JUNK";
  COPYDATASTRUCT data;
  data.dwData = 2;
  data.cbData = DWORD(text.size() - 4);
  data.lpData = text.data();
  SendMessage(box.Window(), WM_COPYDATA, 0, LPARAM(reinterpret_cast<uintptr_t>(&data)));
  EXPECT_EQ(box.Frame()->windowTitle().toStdString(), "Showbox");
  data.dwData = 1;
  SendMessage(box.Window(), WM_COPYDATA, 0, LPARAM(reinterpret_cast<uintptr_t>(&data)));
  ASSERT_TRUE(morvex::test::PollUntil([&] {
    Pump();
    return box.Frame()->windowTitle().toStdString() == "测试 视频.mp4 - Media Player";
  })) << box.Frame()->windowTitle().toStdString();
  // The window's own text is in the system code page.
  char title[128];
  GetWindowText(box.Window(), title, sizeof title);
  EXPECT_EQ(GbkToUtf8(title), "测试 视频.mp4 - Media Player");
  // The control fills the window.
  QWidget* host = AxHostWidget(box.Host());
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->size(), box.Frame()->size());
}

// A phone's 176 x 144 video sizes the window to its picture, and the bar under it to 176 pixels:
// the status text and the time text still stand apart, each readable.
TEST_F(ShowboxWindow, ASmallPictureNarrowsTheWindowAndTheBarsTextsStayApart) {
  RegisterControl();
  fs::copy_file(mediaplayers::test::Media() / "clip.3gp", sandbox.Path("tmp/phone.3gp"));
  ASSERT_TRUE(box.CreatePlayerControl());
  ASSERT_EQ(box.PlayUrl(sandbox.Path("tmp/phone.3gp").string()), S_OK);
  auto* status = box.Frame()->findChild<QLabel*>("status");
  auto* time = box.Frame()->findChild<QLabel*>("time");
  ASSERT_TRUE(status && time);
  ASSERT_TRUE(morvex::test::PollUntil([&] {
    Pump();
    return box.Frame()->width() == 176 && time->text().startsWith("00:0") &&
           !time->text().startsWith("00:00 /");
  })) << box.Frame()->width()
      << " x " << box.Frame()->height() << ", " << time->text().toStdString();
  EXPECT_EQ(status->text().toStdString(), "正在播放");
  const std::vector<int> statusInk = wavelumen::test::TextInk(status, time);
  const std::vector<int> timeInk = wavelumen::test::TextInk(time, status);
  ASSERT_FALSE(statusInk.empty());
  ASSERT_FALSE(timeInk.empty());
  EXPECT_LT(statusInk.back() + 2, timeInk.front());
  EXPECT_GE(time->width(), time->sizeHint().width());
  const fs::path shots = morvex::test::BuildCacheDir().parent_path() / "test-output";
  fs::create_directories(shots);
  EXPECT_TRUE(box.Frame()->grab().save(QString::fromStdString((shots / "showbox_176.png").string())));
}

}  // namespace
}  // namespace showbox
