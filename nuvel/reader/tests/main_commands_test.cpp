// The main window's keys: hot keys bound in the settings file, the built-in keys, the demo
// lock, and Qt's key events read as the reader's key codes.
#include "nuvel/reader/main_commands.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <string>
#include <vector>

#include "nuvel/reader/tests/gbk_path.h"
#include "nuvel/reader/virtual_keys.h"
#include "testing/temp_folder.h"

namespace {

using KeyDealU::kAlt;
using KeyDealU::kCtrl;
using KeyDealU::kShift;

// Actions and prompts go into one list, so a test sees their order and that nothing else ran. The
// fields answer the questions the commands ask about the window's state.
struct RecordingHost : TMainCommandHost {
  std::vector<std::string> log;
  int viewMode = 1;
  bool waiting = false;
  bool reading = true;
  void Run(TMainAction a) override { log.push_back(MainActionName(a)); }
  int ViewMode() const override { return viewMode; }
  bool WaitingForPage() const override { return waiting; }
  bool ReadingStarted() const override { return reading; }
  void ShowPrompt(const std::string& text) override { log.push_back("prompt " + text); }
  void CanvasKeyDown(uint16_t, uint8_t) override {}
  // Empties the log as it returns it, so each call shows only what happened since the one before;
  // an empty text means that nothing ran.
  std::string Take() {
    std::string all;
    for (auto& s : log) all += (all.empty() ? "" : ",") + s;
    log.clear();
    return all;
  }
};

// The table as the shipped settings bind it, plus two bindings of the test's own.
KeyDealU::THotKeyTable ShippedTable(morvex::test::TempFolder& dir) {
  // CHANGE_PAPER is bound in both sections to show that only the section asked for is loaded. The
  // other lines vary the spelling: lower case with spaces, a key given by its number (33 is PgUp),
  // and a text with modifiers but no key.
  dir.WriteFile("Morvex.ini",
                "[KEYBOARD]\r\nCHANGE_PAPER=Ctrl+Q\r\n[DefineKey]\r\nCLOSE_OPEN=alt + vk_f9\r\n"
                "CHANGE_PAPER=Ctrl+P\r\nHEAD_UP=Ctrl+33\r\nHEAD_DOWN=Ctrl+34\r\nDEMO=Ctrl+Alt+D\r\n"
                "HIDEN_DISPLAY=Ctrl+Alt+H\r\nZOOM_UP=Ctrl+Shift+Z\r\nGRID=Ctrl+G\r\nOK=Ctrl+Alt\r\n");
  KeyDealU::THotKeyTable t;
  t.LoadHotKeys(GbkPath(dir.Path("Morvex.ini")), "DefineKey");
  return t;
}

struct KeyCase {
  const char* what;
  uint16_t key;
  uint8_t flags;
  // As the rows use it, 0 is no page, 1 fit width and 2 fit height; the rows for the arrow keys
  // use 3.
  int viewMode;
  const char* expected;  // the actions run, comma-separated
};

TEST(MainCommands, KeysToActions) {
  morvex::test::TempFolder dir;
  KeyDealU::THotKeyTable table = ShippedTable(dir);
  // Bound keys come before built-in ones, so Ctrl+PgUp changes the paper instead of paging. Two
  // rows guard against mixing key codes with characters: F9 is 120, the character code of 'x', and
  // the keypad separator is 108, that of 'l', yet with Ctrl they must not act as Ctrl+X or Ctrl+L.
  const KeyCase cases[] = {
      {"bound hot key", 'P', kCtrl, 1, "ChangePaper"},
      {"the other section's binding is not ours", 'Q', kCtrl, 1, ""},
      {"exact flags: Shift also held", 'P', kCtrl | kShift, 1, ""},
      {"a key without modifiers", 'P', 0, 1, ""},
      {"Ctrl+PgUp bound", vk::kPageUp, kCtrl, 1, "ChangePaperUp"},
      {"Ctrl+PgDn bound", vk::kPageDown, kCtrl, 1, "ChangePaperDown"},
      {"function key with Alt", 120, kAlt, 1, "CloseMainWindow"},
      {"hide and show", 'H', kCtrl | kAlt, 0, "ToggleHidden"},
      {"bound without an action", 'G', kCtrl, 1, ""},
      {"a text without a key binds nothing", 0, kCtrl | kAlt, 1, ""},
      {"Enter without a page", vk::kEnter, 0, 0, "PrepareNextPart"},
      {"Esc", vk::kEscape, 0, 0, "MinimizeMainWindow"},
      {"PgDn without a page", vk::kPageDown, 0, 0, ""},
      {"PgDn", vk::kPageDown, 0, 1, "CommonDown"},
      {"PgUp", vk::kPageUp, 0, 1, "CommonUp"},
      {"Down", vk::kDown, 0, 3, "ScrollDown"},
      {"Up", vk::kUp, 0, 3, "ScrollUp"},
      {"Left", vk::kLeft, 0, 3, "StepLeft"},
      {"Right", vk::kRight, 0, 3, "StepRight"},
      {"keypad plus", vk::kAddKeypad, 0, 1, "ZoomIn"},
      {"keypad plus with Alt is nothing", vk::kAddKeypad, kAlt, 1, ""},
      {"keypad minus", vk::kSubtractKeypad, 0, 1, "ZoomOut"},
      {"Shift and = is plus", vk::kOemPlus, kShift, 1, "ZoomIn"},
      {"= alone", vk::kOemPlus, 0, 1, ""},
      {"Shift and - (underscore)", vk::kOemMinus, kShift, 1, "ZoomOut"},
      {"Ctrl+Shift+Z bound wins over built-ins", 'Z', kCtrl | kShift, 1, "ZoomIn"},
      {"Ctrl+L in fit width", vk::kL, kCtrl, 1, "FitHeight"},
      {"Ctrl+L in fit height", vk::kL, kCtrl, 2, "FitWidth"},
      {"Ctrl+X ends", vk::kX, kCtrl, 1, "RequestEnd"},
      {"Ctrl+F9 is no letter", 120, kCtrl, 1, ""},
      {"Ctrl+keypad separator is no letter", 108, kCtrl, 1, ""},
      {"Ctrl+X without a page", vk::kX, kCtrl, 0, ""},
      {"Shift pressed with Ctrl+Shift", vk::kShift, kCtrl | kShift, 1, ""},
      {"Ctrl pressed with Ctrl", vk::kCtrl, kCtrl, 1, ""},
  };
  for (const KeyCase& c : cases) {
    // A new host and command object for each row, so neither the log nor the demo lock carries
    // over.
    RecordingHost host;
    host.viewMode = c.viewMode;
    TMainCommands commands(table, host);
    commands.FormKeyDown(c.key, c.flags);
    EXPECT_EQ(host.Take(), c.expected) << c.what;
  }
}

TEST(MainCommands, NothingBeforeReadingStarted) {
  morvex::test::TempFolder dir;
  KeyDealU::THotKeyTable table = ShippedTable(dir);
  RecordingHost host;
  host.reading = false;
  TMainCommands commands(table, host);
  // False tells the caller that the key was not used; it holds for a built-in key and for a bound
  // one.
  EXPECT_FALSE(commands.FormKeyDown(vk::kEnter, 0));
  EXPECT_FALSE(commands.FormKeyDown('P', kCtrl));
  EXPECT_EQ(host.Take(), "");
}

TEST(MainCommands, DemoModeLocksTheKeyboard) {
  morvex::test::TempFolder dir;
  KeyDealU::THotKeyTable table = ShippedTable(dir);
  RecordingHost host;
  TMainCommands commands(table, host);
  // Ctrl+Alt+D is the DEMO binding of the settings above. Turning the lock on runs no action, it
  // only shows the prompt.
  EXPECT_TRUE(commands.FormKeyDown('D', kCtrl | kAlt));
  EXPECT_TRUE(commands.DemoMode());
  EXPECT_EQ(host.Take(), std::string("prompt ") + kDemoStartText);
  // Another hot key: the prompt and nothing else; a plain key is swallowed silently.
  EXPECT_TRUE(commands.FormKeyDown('P', kCtrl));
  EXPECT_EQ(host.Take(), std::string("prompt ") + kDemoLockedText);
  EXPECT_TRUE(commands.FormKeyDown(vk::kEnter, 0));
  // Ctrl+X is built in and not bound in the table, so it is swallowed silently like Enter, while
  // the bound Ctrl+P brings up the prompt.
  EXPECT_TRUE(commands.FormKeyDown(vk::kX, kCtrl));
  EXPECT_EQ(host.Take(), "");
  // The close command still closes.
  commands.FormKeyDown(120, kAlt);
  EXPECT_EQ(host.Take(), "CloseMainWindow");
  // No toggle while a page is awaited.
  host.waiting = true;
  // The lock stays on and no prompt appears; the same key ends it below, once the page is no
  // longer awaited.
  commands.FormKeyDown('D', kCtrl | kAlt);
  EXPECT_TRUE(commands.DemoMode());
  EXPECT_EQ(host.Take(), "");
  host.waiting = false;
  commands.FormKeyDown('D', kCtrl | kAlt);
  EXPECT_FALSE(commands.DemoMode());
  EXPECT_EQ(host.Take(), std::string("prompt ") + kDemoEndText);
  // The key that brought only the prompt during the lock runs its action again.
  commands.FormKeyDown('P', kCtrl);
  EXPECT_EQ(host.Take(), "ChangePaper");
}

TEST(MainCommands, CommandNumbersOfTheButtons) {
  // Left empty on purpose: button numbers lead to their actions without any hot key being bound.
  KeyDealU::THotKeyTable table;
  RecordingHost host;
  TMainCommands commands(table, host);
  // 23 is tried in view mode 1, the host's default, where Ctrl+L gives FitHeight as well. Numbers
  // with an empty text must run nothing at all.
  const std::pair<int, const char*> buttons[] = {{19, "ZoomIn"},
                                                 {20, "ZoomOut"},
                                                 {23, "FitHeight"},
                                                 {13, "CommonUp"},
                                                 {14, "CommonDown"},
                                                 {16, "ScrollUp"},
                                                 {17, "ScrollDown"},
                                                 {11, "StepLeft"},
                                                 {12, "StepRight"},
                                                 {21, ""},
                                                 {42, ""},
                                                 {0, ""},
                                                 {43, ""}};
  for (auto& [number, action] : buttons) {
    commands.ExecuteCommand(number);
    EXPECT_EQ(host.Take(), action) << number;
  }
}

TEST(VirtualKeys, QtKeysAsKeyCodes) {
  // Qt reports the character typed, so shifted ones have to lead back to their key: '%' and '5'
  // both give 53. The keypad flag separates equal characters, as plus is 107 there and 187 on the
  // main block. Function keys count up from 112, so F24 is 112 + 23 = 135. An unknown key without
  // a scan code gives 0.
  struct C {
    int qt;
    bool keypad;
    uint32_t scan;
    uint16_t vk;
  } cases[] = {
      {Qt::Key_A, false, 0, 65},
      {Qt::Key_Z, false, 0, 90},
      {Qt::Key_5, false, 0, 53},
      {Qt::Key_Percent, false, 0, 53},
      {Qt::Key_F1, false, 0, 112},
      {Qt::Key_F9, false, 0, 120},
      {Qt::Key_F24, false, 0, 135},
      {Qt::Key_Left, false, 0, 37},
      {Qt::Key_Down, false, 0, 40},
      {Qt::Key_PageUp, false, 0, 33},
      {Qt::Key_PageDown, false, 0, 34},
      {Qt::Key_Return, false, 0, 13},
      {Qt::Key_Enter, true, 0, 13},
      {Qt::Key_Escape, false, 0, 27},
      {Qt::Key_Delete, false, 0, 46},
      {Qt::Key_Plus, true, 0, 107},
      {Qt::Key_Minus, true, 0, 109},
      {Qt::Key_7, true, 0, 103},
      {Qt::Key_Plus, false, 0, 187},
      {Qt::Key_Equal, false, 0, 187},
      {Qt::Key_Minus, false, 0, 189},
      {Qt::Key_Underscore, false, 0, 189},
      {Qt::Key_Semicolon, false, 0, 186},
      {Qt::Key_QuoteDbl, false, 0, 222},
      {Qt::Key_BraceLeft, false, 0, 219},
      {Qt::Key_AsciiTilde, false, 0, 192},
      // A layout that types something else on the US "[" key: the key counts.
      {Qt::Key_Udiaeresis, false, 34, 219},
      {Qt::Key_unknown, false, 0, 0},
  };
  for (const C& c : cases) EXPECT_EQ(VirtualKeyOf(c.qt, c.keypad, c.scan), c.vk) << std::hex << c.qt;
  EXPECT_EQ(KeyFlagsOf(Qt::ControlModifier | Qt::ShiftModifier, Qt::NoButton), kCtrl | kShift);
  // The two mouse buttons add 8 and 32, while the keypad modifier adds no flag.
  EXPECT_EQ(KeyFlagsOf(Qt::AltModifier | Qt::KeypadModifier, Qt::LeftButton | Qt::MiddleButton),
            kAlt | 8 | 32);
  QKeyEvent plus(QEvent::KeyPress, Qt::Key_Plus, Qt::KeypadModifier);
  // Given an event, the function takes the keypad flag from its modifiers; without that flag, plus
  // would give 187.
  EXPECT_EQ(VirtualKeyOf(plus), 107);
}

}  // namespace
