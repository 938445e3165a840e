#pragma once
// The reader's hot keys: the table of the 42 command names, each bound to one key code and a
// flag byte, the parser of shortcut texts ("Ctrl+Shift+A", "Alt+VK_F5", "Ctrl+46") and the
// lookup from a pressed key to its command. Plain C++, shared by the reader and the update
// applier, which read different sections of the settings file.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace KeyDealU {

inline constexpr int kHotKeyCount = 42;
// Key code of a command that has no key: a value no key produces.
inline constexpr uint16_t kNoKey = 256;

// Flag bits, the same as a key event's shift state.
inline constexpr uint8_t kShift = 1;
inline constexpr uint8_t kAlt = 2;
inline constexpr uint8_t kCtrl = 4;
inline constexpr uint8_t kLeft = 8;
inline constexpr uint8_t kRight = 16;
inline constexpr uint8_t kMiddle = 32;
inline constexpr uint8_t kDouble = 64;

// Command names in table order: command number n is entry n - 1.
extern const std::array<const char*, kHotKeyCount> kHotKeyNames;

struct THotKey {
  std::string Name;
  uint16_t Key = kNoKey;
  uint8_t Flags = 0;
};

// Key code of F1; F1..F24 follow one another.
inline constexpr uint16_t kFirstFunctionKey = 112;

// Reads a shortcut text: modifier words (Shift, Ctrl, Alt, Left, Right, Middle, Double) and one
// key, joined by "+" and blanks, in any letter case. The key is one character (its upper-case
// character code), a function key as "F9" or "VK_F9" ("VK_F" and a number n gives n + 111, n = 0
// meaning F10), or a decimal key code. True with the key and flags when the text names a key.
bool ParseShortcut(std::string_view text, uint16_t& key, uint8_t& flags);
// The text a key and its flags are shown and written in ("Alt+F9", "Ctrl+Shift+A" as
// "Shift+Ctrl+A", "Ctrl+46"), which ParseShortcut reads back; empty for no key.
std::string ShortcutText(uint16_t key, uint8_t flags);

class THotKeyTable {
 public:
  // The name initialiser: every entry named, none bound.
  void FillNames();
  // When the file exists: names filled, then each entry bound from the section's key of its
  // name ("DefineKey" for the reader, "KEYBOARD" for the update applier); a missing or
  // unreadable text leaves the entry without a key, and is handed to `unreadable` (name, text)
  // when given. A missing file changes nothing.
  using UnreadableText = std::function<void(const std::string& name, const std::string& text)>;
  void LoadHotKeys(std::string_view fileName, std::string_view section,
                   const UnreadableText& unreadable = {});
  // The command number 1-42 bound to exactly this key and these flags, 0 when none.
  int FindHotKeyCommand(uint16_t key, uint8_t flags) const;
  // The key and flags of the command of that name (compared without case); false when the
  // table holds no such name.
  bool FindHotKey(std::string_view name, uint16_t& key, uint8_t& flags) const;

  const std::array<THotKey, kHotKeyCount>& Items() const { return items_; }

 private:
  std::array<THotKey, kHotKeyCount> items_;
};

}  // namespace KeyDealU
