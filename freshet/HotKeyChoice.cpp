/*
 * Fills a key table from the settings, then narrows its CLOSE_OPEN entry to one virtual key and at
 * most one modifier.
 */
#include "freshet/HotKeyChoice.h"

#include "platform/hotkey.h"

namespace freshet {

void LoadKeyboardHotKeys(KeyDealU::THotKeyTable& table, std::string_view iniFile,
                         const KeyDealU::THotKeyTable::UnreadableText& unreadable) {
  table.LoadHotKeys(iniFile, "KEYBOARD", unreadable);
}

bool FindHotKey(const KeyDealU::THotKeyTable& table, std::string_view name, uint16_t& key, uint8_t& flags) {
  return table.FindHotKey(name, key, flags);
}

THotKeyChoice ChooseCloseOpenHotKey(const KeyDealU::THotKeyTable& table) {
  uint16_t key = KeyDealU::kNoKey;
  uint8_t flags = 0;
  if (!FindHotKey(table, "CLOSE_OPEN", key, flags) || key == KeyDealU::kNoKey)
    return {plat::VK_F9, plat::MOD_ALT};
  unsigned mod = 0;
  // The first match ends the chain and drops the other flags: kShift with kCtrl gives MOD_SHIFT.
  // Without any of the three, mod stays 0 and the key stands alone.
  if (flags & KeyDealU::kAlt)
    mod = plat::MOD_ALT;
  else if (flags & KeyDealU::kShift)
    mod = plat::MOD_SHIFT;
  else if (flags & KeyDealU::kCtrl)
    mod = plat::MOD_CONTROL;
  return {key, mod};
}

}  // namespace freshet
