// Keys typed on a real X display (xdotool): the codes the reader reads from them, keypad and
// punctuation keys included, and a hot key bound in a settings file running its command.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QThread>
#include <QWidget>
#include <QWindow>
#include <functional>

#include "nuvel/reader/main_commands.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "nuvel/reader/virtual_keys.h"
#include "testing/command.h"
#include "testing/temp_folder.h"

namespace {

// Types keys with xdotool into a real window and checks both the codes read from them and the
// commands they run. KeyWindow turns each Qt key event into a key code and flags, records the pair
// and passes it to TMainCommands, which runs its actions on Host, where their names are logged.
// Everything happens on the test's own thread, so key events arrive only while PumpUntil processes
// them; it gives up after 20 seconds.
bool PumpUntil(const std::function<bool()>& cond) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > 20000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// The state it reports is fixed, so the logged actions depend only on the keys typed and the
// table.
struct Host : TMainCommandHost {
  std::vector<std::string> actions;
  void Run(TMainAction a) override { actions.push_back(MainActionName(a)); }
  int ViewMode() const override { return 1; }
  bool WaitingForPage() const override { return false; }
  bool ReadingStarted() const override { return true; }
  void ShowPrompt(const std::string&) override {}
  void CanvasKeyDown(uint16_t, uint8_t) override {}
};

class KeyWindow : public QWidget {
 public:
  KeyWindow(TMainCommands& commands) : commands_(commands) {}
  std::vector<std::pair<int, int>> keys;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    const uint16_t key = VirtualKeyOf(*e);
    const uint8_t flags = KeyFlagsOf(*e);
    // Modifier presses themselves are not what is checked here.
    if (key != 16 && key != 17 && key != 18) keys.emplace_back(key, flags);
    // Modifier presses are passed on too; they are only left out of keys. Ctrl+L comes as 17,
    // which is not recorded, and then 76 with flag 4.
    commands_.FormKeyDown(key, flags);
  }

 private:
  TMainCommands& commands_;
};

TEST(XvfbKeysTest, TypedKeysAsTheReaderReadsThem) {
  morvex::test::TempFolder folder("xvfb-keys");
  folder.WriteFile("Morvex.ini", "[DefineKey]\r\nCHANGE_PAPER=Ctrl+P\r\nZOOM_UP=Alt+VK_F5\r\n");
  KeyDealU::THotKeyTable table;
  table.LoadHotKeys(GbkPath(folder.Path("Morvex.ini")), "DefineKey");
  Host host;
  TMainCommands commands(table, host);
  KeyWindow window(commands);
  window.setWindowTitle("nuvel-xvfb-keys");
  window.resize(200, 100);
  window.setFocusPolicy(Qt::StrongFocus);
  window.show();
  ASSERT_TRUE(PumpUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
  // The test -n makes the whole command fail when no window has the title yet, instead of calling
  // windowfocus without one.
  const std::string find = "w=$(xdotool search --name nuvel-xvfb-keys | head -1); test -n \"$w\" && ";
  ASSERT_EQ(morvex::test::RunShell(find + "xdotool windowfocus --sync $w").exitCode, 0);
  // xdotool key is given no window below, so the keys go to whichever has the focus.
  ASSERT_TRUE(PumpUntil([&] { return window.isActiveWindow(); }));
  const char* typed[] = {"ctrl+l",      "KP_Add", "KP_Subtract", "bracketleft",
                         "shift+equal", "F9",     "ctrl+p",      "alt+F5"};
  for (const char* k : typed)
    ASSERT_EQ(morvex::test::RunShell(std::string("xdotool key ") + k).exitCode, 0) << k;
  // At least eight, so that a surplus key shows in the exact comparison below rather than as a
  // timeout.
  ASSERT_TRUE(PumpUntil([&] { return window.keys.size() >= 8; }));
  // Flags are 1 for Shift, 2 for Alt and 4 for Ctrl. Shift and the equals key give 187 with 1, the
  // key and not the character, while the keypad's plus is 107.
  const std::vector<std::pair<int, int>> expected = {{76, 4},  {107, 0}, {109, 0}, {219, 0},
                                                     {187, 1}, {120, 0}, {80, 4},  {116, 2}};
  EXPECT_EQ(window.keys, expected);
  // Eight keys give six actions, so two of them run no command. The last two actions come from the
  // settings file's bindings.
  EXPECT_EQ(host.actions,
            (std::vector<std::string>{"FitHeight", "ZoomIn", "ZoomOut", "ZoomIn", "ChangePaper", "ZoomIn"}));
}

}  // namespace
