#include "nuvel/keydeal/KeyDealU.h"

#include <gtest/gtest.h>

#include "testing/sandbox.h"

namespace {

using namespace KeyDealU;

struct ShortcutCase {
  const char* text;
  bool ok;
  uint16_t key;
  uint8_t flags;
};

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
  };
  for (const auto& c : cases) {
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

class HotKeyTableTest : public ::testing::Test {
 protected:
  std::string Ini() const { return sandbox_.ProgramDir().string() + "/Morvex.ini"; }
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
  EXPECT_EQ(reader.FindHotKeyCommand(114, kCtrl | kShift), 19);
  EXPECT_EQ(reader.FindHotKeyCommand(48, 0), 42);
  uint16_t key = 0;
  uint8_t flags = 0;
  ASSERT_TRUE(reader.FindHotKey("menu", key, flags));
  EXPECT_EQ(key, kNoKey);
  EXPECT_EQ(flags, 0);

  THotKeyTable applier;
  applier.LoadHotKeys(Ini(), "KEYBOARD");
  ASSERT_TRUE(applier.FindHotKey("CLOSE_OPEN", key, flags));
  EXPECT_EQ(key, 113);
  EXPECT_EQ(flags, kShift | kCtrl);
  ASSERT_TRUE(applier.FindHotKey("ZOOM_UP", key, flags));
  EXPECT_EQ(key, kNoKey);
}

TEST_F(HotKeyTableTest, CommandLookupComparesFlagsExactly) {
  sandbox_.WriteFile("bin/Morvex.ini", "[DefineKey]\r\nPAGE_DOWN=Ctrl+N\r\nPAGE_UP=Ctrl+Shift+N\r\n");
  THotKeyTable t;
  t.LoadHotKeys(Ini(), "DefineKey");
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
  EXPECT_FALSE(t.FindHotKey("CLOSE_OPEN", key, flags));
  EXPECT_EQ(t.FindHotKeyCommand(0, 0), 0);
}

}  // namespace
