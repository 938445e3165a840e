#pragma once
// The update applier's hot key: CLOSE_OPEN of the settings' section "KEYBOARD", registered with
// one modifier only; Alt+F9 when it has no key.
#include <cstdint>
#include <string_view>

#include "nuvel/keydeal/KeyDealU.h"

namespace freshet {

// The key table filled from the file's section "KEYBOARD" (nothing when the file is missing); a
// text that is no shortcut is handed to `unreadable`.
void LoadKeyboardHotKeys(KeyDealU::THotKeyTable& table, std::string_view iniFile,
                         const KeyDealU::THotKeyTable::UnreadableText& unreadable = {});
bool FindHotKey(const KeyDealU::THotKeyTable& table, std::string_view name, uint16_t& key, uint8_t& flags);

struct THotKeyChoice {
  unsigned vk = 0;
  unsigned modifiers = 0;  // MOD_ALT, MOD_SHIFT, MOD_CONTROL or none
};
// Alt wins over Shift, Shift over Ctrl: Ctrl+Alt+VK_F5 registers Alt+F5.
THotKeyChoice ChooseCloseOpenHotKey(const KeyDealU::THotKeyTable& table);

}  // namespace freshet
