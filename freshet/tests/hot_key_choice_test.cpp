/*
 * Writes a Morvex.ini into a sandbox, loads it into a hot key table and checks the key and
 * modifier chosen from that table.
 */
#include <gtest/gtest.h>

#include "freshet/HotKeyChoice.h"
#include "platform/files.h"
#include "platform/hotkey.h"
#include "testing/sandbox.h"

namespace {

// At most one modifier survives: Ctrl gives way to Shift or Alt, so Ctrl+Alt+VK_F5 yields 116 with
// MOD_ALT alone. Modifiers without a key, a section lacking CLOSE_OPEN and a CLOSE_OPEN outside
// [KEYBOARD] all end at Alt+F9.
TEST(HotKeyChoice, OneModifierFromTheKeyboardSection) {
  const struct {
    const char* ini;
    unsigned vk, modifiers;
  } cases[] = {
      {"[KEYBOARD]\nCLOSE_OPEN=Shift+Ctrl+VK_F2\n", 113, plat::MOD_SHIFT},
      {"[KEYBOARD]\nCLOSE_OPEN=Ctrl+Alt+VK_F5\n", 116, plat::MOD_ALT},
      {"[KEYBOARD]\nCLOSE_OPEN=Ctrl+Q\n", 'Q', plat::MOD_CONTROL},
      {"[KEYBOARD]\nCLOSE_OPEN=VK_F7\n", 118, 0},
      {"[KEYBOARD]\nCLOSE_OPEN=Left+VK_F7\n", 118, 0},
      {"[KEYBOARD]\nCLOSE_OPEN=Ctrl+Alt\n", plat::VK_F9, plat::MOD_ALT},
      {"[KEYBOARD]\nHELP=Alt+H\n", plat::VK_F9, plat::MOD_ALT},
      {"[DefineKey]\nCLOSE_OPEN=Ctrl+Q\n", plat::VK_F9, plat::MOD_ALT},
  };
  for (const auto& c : cases) {
    // A new sandbox and table for each case, so no setting carries over from the one before.
    morvex::test::Sandbox box;
    box.WriteFile("bin/Morvex.ini", c.ini);
    KeyDealU::THotKeyTable table;
    freshet::LoadKeyboardHotKeys(table, plat::GetProgramDir() + "Morvex.ini");
    const freshet::THotKeyChoice got = freshet::ChooseCloseOpenHotKey(table);
    EXPECT_EQ(got.vk, c.vk) << c.ini;
    EXPECT_EQ(got.modifiers, c.modifiers) << c.ini;
  }
}

TEST(HotKeyChoice, MissingFileGivesAltF9) {
  morvex::test::Sandbox box;
  KeyDealU::THotKeyTable table;
  freshet::LoadKeyboardHotKeys(table, plat::GetProgramDir() + "Morvex.ini");
  const freshet::THotKeyChoice got = freshet::ChooseCloseOpenHotKey(table);
  EXPECT_EQ(got.vk, plat::VK_F9);
  EXPECT_EQ(got.modifiers, plat::MOD_ALT);
}

}  // namespace
