/*
 * Checks the shortcut parser, the text writer and the hot key table against each other. The first
 * two tests run plain case tables, one from text to key and one from key to text and back. The
 * table tests write a small settings file into a sandbox, load one section and look the bindings
 * up by name and by key. One of them reads the shipped settings instead, so a shortcut there that
 * the parser refuses fails the test.
 */
#include "nuvel/keydeal/KeyDealU.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"

namespace {

using namespace KeyDealU;

// The key and flags count only when ok is true; refused texts carry zeros as fillers.
struct ShortcutCase {
  const char* text;
  bool ok;
  uint16_t key;
  uint8_t flags;
};

// Each modifier word found takes one "+" with it. "Shift++" becomes "++" once the word is gone,
// then "+", which is left as the key. A lone "+" has no modifier, so nothing is removed. Function
// keys are the number plus 111, so F5 gives 116 and F24 gives 135.
TEST(ParseShortcut, ReadsModifiersAndKeys) {
  const ShortcutCase cases[] = {
      {"Ctrl+Shift+A", true, 'A', kCtrl | kShift},
      {"ctrl + shift + a", true, 'A', kCtrl | kShift},
      {"Alt+VK_F5", true, 116, kAlt},
      {"alt+vk_f9", true, 120, kAlt},
      {"VK_F0", true, 121, 0},
      {"VK_F10", true, 121, 0},
      {"VK_F24", true, 135, 0},
      {"Ctrl+46", true, 46, kCtrl},
      {"Shift+Ctrl+VK_F2", true, 113, kShift | kCtrl},
      {"Left+Double+Right+Middle+x", true, 'X', kLeft | kDouble | kRight | kMiddle},
      {"  Alt + Q  ", true, 'Q', kAlt},
      {" a ", true, 'A', 0},
      {"+", true, '+', 0},
      {"Shift++", true, '+', kShift},
      {"", false, 0, 0},
      {"   ", false, 0, 0},
      {"Ctrl+Alt", false, 0, 0},
      {"Ctrl+12x", false, 0, 0},
      {"VK_Fx", false, 0, 0},
      {"VK_F-2", false, 0, 0},
      {"VK_F25", false, 0, 0},
      {"Ctrl+256", false, 0, 0},
      {"70000", false, 0, 0},
      {"0", true, '0', 0},  // one character: its code, not the number
      {"00", false, 0, 0},
      // Function keys as the settings dialog shows them, beside the "VK_F" form.
      {"Alt+F9", true, 120, kAlt},
      {"ALT+f9", true, 120, kAlt},
      {"ctrl+F8", true, 119, kCtrl},
      {"Shift + Ctrl + F1", true, 112, kShift | kCtrl},
      {"F24", true, 135, 0},
      {"Left+F10", true, 121, kLeft},
      {"F", true, 'F', 0},
      {"Alt+F", true, 'F', kAlt},
      {"F0", false, 0, 0},
      {"F25", false, 0, 0},
      {"Alt+F9x", false, 0, 0},
      {"Alt+FF", false, 0, 0},
  };
  for (const auto& c : cases) {
    // Start values that no case expects, so an output that was never written shows up.
    uint16_t key = 999;
    uint8_t flags = 99;
    EXPECT_EQ(ParseShortcut(c.text, key, flags), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(key, c.key) << '"' << c.text << '"';
      EXPECT_EQ(flags, c.flags) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(key, 999) << "a refused text leaves the outputs alone: " << c.text;
    }
  }
}

// What is written is what is read back, in the form the settings dialog shows.
TEST(ShortcutText, IsTheDialogFormAndReadsBack) {
  // The modifier order in the text is fixed by ShortcutText and not by the order in which the
  // flags are combined, hence "Shift+Ctrl+A" for kCtrl | kShift.
  const struct {
    uint16_t key;
    uint8_t flags;
    const char* text;
  } cases[] = {
      {120, kAlt, "Alt+F9"},
      {119, kCtrl, "Ctrl+F8"},
      {'A', kCtrl | kShift, "Shift+Ctrl+A"},
      {46, kCtrl, "Ctrl+46"},
      {135, 0, "F24"},
      {'7', kCtrl | kAlt, "Ctrl+Alt+7"},
      {'X', kLeft | kDouble, "Left+Double+X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortcutText(c.key, c.flags), c.text);
    uint16_t key = 0;
    uint8_t flags = 0;
    ASSERT_TRUE(ParseShortcut(ShortcutText(c.key, c.flags), key, flags)) << c.text;
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(flags, c.flags) << c.text;
  }
  // Without a key the modifiers are dropped as well, so no half shortcut such as "Alt+" is
  // written.
  EXPECT_EQ(ShortcutText(kNoKey, kAlt), "");
}

// Gives each test its own sandbox. The tests write to "bin/Morvex.ini" in it and load through
// Ini(), so the two must name the same file.
class HotKeyTableTest : public ::testing::Test {
 protected:
  // As the programs name it: the program folder's GBK text.
  std::string Ini() const { return plat::GetProgramDir() + "Morvex.ini"; }
  morvex::test::Sandbox sandbox_;
};

TEST_F(HotKeyTableTest, LoadsTheNamedSectionOnly) {
  sandbox_.WriteFile("bin/Morvex.ini",
                     "[DefineKey]\r\nCLOSE_OPEN=Ctrl+Q\r\nZOOM_UP=Ctrl+Shift+VK_F3\r\nNUMBER_0=48\r\n"
                     "MENU=Ctrl+Alt\r\n[KEYBOARD]\r\nclose_open=Shift+Ctrl+VK_F2\r\n");
  THotKeyTable reader;
  reader.LoadHotKeys(Ini(), "DefineKey");
  ASSERT_EQ(reader.Items().size(), 42u);
  EXPECT_EQ(reader.Items()[0].Name, "CLOSE_OPEN");
  EXPECT_EQ(reader.Items()[41].Name, "NUMBER_0");
  EXPECT_EQ(reader.FindHotKeyCommand('Q', kCtrl), 1);
  // F3 is 3 + 111 = 114, and ZOOM_UP is entry 18, which makes it command 19.
  EXPECT_EQ(reader.FindHotKeyCommand(114, kCtrl | kShift), 19);
  // "48" has two characters, so it is read as a decimal key code, here the code of the digit 0.
  EXPECT_EQ(reader.FindHotKeyCommand(48, 0), 42);
  uint16_t key = 0;
  uint8_t flags = 0;
  // MENU holds modifiers only, which is no shortcut. The name is found all the same, with no key
  // and no flags.
  ASSERT_TRUE(reader.FindHotKey("menu", key, flags));
  EXPECT_EQ(key, kNoKey);
  EXPECT_EQ(flags, 0);

  THotKeyTable applier;
  applier.LoadHotKeys(Ini(), "KEYBOARD");
  // The file spells this name in lower case in the second section, so the lookup in the settings
  // must ignore case.
  ASSERT_TRUE(applier.FindHotKey("CLOSE_OPEN", key, flags));
  EXPECT_EQ(key, 113);
  EXPECT_EQ(flags, kShift | kCtrl);
  ASSERT_TRUE(applier.FindHotKey("ZOOM_UP", key, flags));
  // ZOOM_UP is bound only under DefineKey; finding no key here shows that the sections do not mix.
  EXPECT_EQ(key, kNoKey);
}

// The settings file the program ships with: every key it holds is one the parser reads.
TEST_F(HotKeyTableTest, ShippedSettingsAreReadWhole) {
  std::vector<std::pair<std::string, std::string>> unreadable;
  auto note = [&](const std::string& name, const std::string& text) { unreadable.emplace_back(name, text); };
  THotKeyTable applier;
  applier.LoadHotKeys(SHIPPED_SETTINGS, "KEYBOARD", note);
  uint16_t key = 0;
  uint8_t flags = 0;
  ASSERT_TRUE(applier.FindHotKey("CLOSE_OPEN", key, flags));
  EXPECT_EQ(key, 120);
  EXPECT_EQ(flags, kAlt);
  THotKeyTable reader;
  reader.LoadHotKeys(SHIPPED_SETTINGS, "DefineKey", note);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(unreadable.empty()) << unreadable.front().first << "=" << unreadable.front().second;
}

TEST_F(HotKeyTableTest, TextsThatAreNoShortcutAreReported) {
  // After "Alt" and its plus are removed, "Q9" remains: two characters that are neither a function
  // key nor a decimal number.
  sandbox_.WriteFile("bin/Morvex.ini", "[KEYBOARD]\r\nCLOSE_OPEN=Alt+Q9\r\nMENU=  \r\nDEMO=Ctrl+F8\r\n");
  std::vector<std::pair<std::string, std::string>> unreadable;
  THotKeyTable t;
  t.LoadHotKeys(Ini(), "KEYBOARD", [&](const std::string& name, const std::string& text) {
    unreadable.emplace_back(name, text);
  });
  // An empty or blank value is no key, not a mistake.
  ASSERT_EQ(unreadable.size(), 1u);
  // The report carries the text as the file holds it, not the part left over after parsing.
  EXPECT_EQ(unreadable[0], (std::pair<std::string, std::string>{"CLOSE_OPEN", "Alt+Q9"}));
  uint16_t key = 0;
  uint8_t flags = 0;
  ASSERT_TRUE(t.FindHotKey("CLOSE_OPEN", key, flags));
  EXPECT_EQ(key, kNoKey);
  ASSERT_TRUE(t.FindHotKey("DEMO", key, flags));
  EXPECT_EQ(key, 119);
}

TEST_F(HotKeyTableTest, CommandLookupComparesFlagsExactly) {
  sandbox_.WriteFile("bin/Morvex.ini", "[DefineKey]\r\nPAGE_DOWN=Ctrl+N\r\nPAGE_UP=Ctrl+Shift+N\r\n");
  THotKeyTable t;
  t.LoadHotKeys(Ini(), "DefineKey");
  // PAGE_DOWN comes after PAGE_UP in the table, so it is command 17 and PAGE_UP is 16.
  EXPECT_EQ(t.FindHotKeyCommand('N', kCtrl), 17);
  EXPECT_EQ(t.FindHotKeyCommand('N', kCtrl | kShift), 16);
  EXPECT_EQ(t.FindHotKeyCommand('N', kCtrl | kAlt), 0);
  EXPECT_EQ(t.FindHotKeyCommand('N', 0), 0);
  // Unbound entries hold the "no key" code, which no pressed key matches.
  EXPECT_EQ(t.FindHotKeyCommand(kNoKey, 0), 0);
}

TEST_F(HotKeyTableTest, MissingFileLeavesTheTableUnfilled) {
  THotKeyTable t;
  t.LoadHotKeys(Ini(), "KEYBOARD");
  uint16_t key = 0;
  uint8_t flags = 0;
  // The missing file stops the load before the names are filled, so even a valid command name is
  // unknown.
  EXPECT_FALSE(t.FindHotKey("CLOSE_OPEN", key, flags));
  // Entries start at kNoKey and not at 0, so key 0 matches none of them.
  EXPECT_EQ(t.FindHotKeyCommand(0, 0), 0);
}

}  // namespace
