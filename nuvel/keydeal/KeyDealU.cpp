/*
 * Keeps the table that ties each command name to a key code and a flag byte, and searches it in
 * both directions. LoadHotKeys names all entries first, then reads one settings text per name and
 * hands it to ParseShortcut, whose result fills the entry. FindHotKeyCommand goes from a pressed
 * key to a command number, FindHotKey from a name to its key. Both scan the table in order and
 * return the first match, so a table must be loaded before a lookup can find anything.
 */
#include "nuvel/keydeal/KeyDealU.h"

#include <cctype>

#include "platform/files.h"
#include "platform/profile.h"

namespace KeyDealU {

// The position is the command number less one: ZOOM_UP is entry 18 and so command 19. A name
// inserted in the middle would renumber the commands after it. The list must also fill the whole
// array, because a missing entry would be a null pointer and FillNames builds a string from each.
const std::array<const char*, kHotKeyCount> kHotKeyNames = {"CLOSE_OPEN",
                                                            "HIDEN_DISPLAY",
                                                            "DEMO",
                                                            "WEB",
                                                            "AUTO_PLAY_SET_TIME",
                                                            "AUTO_PLAY_PLAY",
                                                            "HISTRY",
                                                            "HEAD_UP",
                                                            "HEAD_DOWN",
                                                            "SAVE_TO_FAVORITE",
                                                            "MOVE_LEFT",
                                                            "MOVE_RIGHT",
                                                            "MOVE_UP",
                                                            "MOVE_DOWN",
                                                            "OK",
                                                            "PAGE_UP",
                                                            "PAGE_DOWN",
                                                            "MENU",
                                                            "ZOOM_UP",
                                                            "ZOOM_DOWN",
                                                            "RETURN_BACK",
                                                            "CHANGE_PAPER",
                                                            "CHANGE_VIEW",
                                                            "PAPER_LIST",
                                                            "FAVORITE",
                                                            "HELP",
                                                            "GRID",
                                                            "KIND",
                                                            "GO",
                                                            "DELETE",
                                                            "DOT",
                                                            "DOT_COM",
                                                            "NUMBER_1",
                                                            "NUMBER_2",
                                                            "NUMBER_3",
                                                            "NUMBER_4",
                                                            "NUMBER_5",
                                                            "NUMBER_6",
                                                            "NUMBER_7",
                                                            "NUMBER_8",
                                                            "NUMBER_9",
                                                            "NUMBER_0"};

namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because toupper is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// Also drops earlier bindings, so a reload keeps no key from the load before.
void THotKeyTable::FillNames() {
  for (int i = 0; i < kHotKeyCount; ++i) items_[i] = THotKey{kHotKeyNames[i], kNoKey, 0};
}

void THotKeyTable::LoadHotKeys(std::string_view fileName, std::string_view section,
                               const UnreadableText& unreadable) {
  // Leaves before FillNames, so bindings loaded earlier survive a file that has gone.
  if (!plat::FileExists(fileName)) return;
  FillNames();
  for (auto& item : items_) {
    const std::string text = plat::GetPrivateProfileString(section, item.Name, "", fileName);
    uint16_t key = kNoKey;
    uint8_t flags = 0;
    // ParseShortcut writes its outputs only on success; a refused text therefore leaves the entry
    // at kNoKey, as FillNames set it.
    if (ParseShortcut(text, key, flags)) {
      item.Key = key;
      item.Flags = flags;
    } else if (unreadable && text.find_first_not_of(" \t") != std::string::npos) {
      unreadable(item.Name, text);
    }
  }
}

int THotKeyTable::FindHotKeyCommand(uint16_t key, uint8_t flags) const {
  // Unbound entries hold kNoKey with no flags, so without this check a search for kNoKey would
  // return the first unbound command.
  if (key == kNoKey) return 0;
  // When two commands share a key and flags, the one earlier in the table wins.
  for (int i = 0; i < kHotKeyCount; ++i)
    if (items_[i].Flags == flags && items_[i].Key == key) return i + 1;
  return 0;
}

bool THotKeyTable::FindHotKey(std::string_view name, uint16_t& key, uint8_t& flags) const {
  for (const auto& item : items_) {
    // Names are empty until the table is filled; skipping them keeps a search for an empty name
    // from matching. A named command without a key still counts as found and gives kNoKey.
    if (item.Name.empty() || !SameNoCase(item.Name, name)) continue;
    key = item.Key;
    flags = item.Flags;
    return true;
  }
  return false;
}

}  // namespace KeyDealU
