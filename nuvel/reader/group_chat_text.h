#pragma once
// The texts of the readers' group chat as they travel: a font prefix ("#", the byte length of
// the items, then "N=name;S=size;C=colour;T=BIU;") and the text with every "#" doubled. Both
// are made and read on the GBK bytes: "#", the digits, ";" and "=" are never the trail byte of
// a double-byte character, so a byte walk cannot split one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// clWindowText as a colour value: a system colour, the palette's text.
inline constexpr int32_t kClWindowText = static_cast<int32_t>(0x80000008u);

struct TGroupFont {
  std::string name = "MS Sans Serif";  // GBK
  int size = 10;                       // points
  int32_t color = kClWindowText;
  bool bold = false, italic = false, underline = false;

  friend bool operator==(const TGroupFont&, const TGroupFont&) = default;
};

// A peer's font within bounds: sizes 1..72 and names of at most 31 bytes are taken.
inline constexpr int kMinPrefixSize = 1, kMaxPrefixSize = 72;
inline constexpr size_t kMaxPrefixNameBytes = 31;

// The prefix of a font: empty when every item is the default.
std::string EncodeFontPrefix(const TGroupFont& font);
// Resets *font to the defaults, then reads a prefix at the start of `text` (GBK) into it and
// removes it. False, with `text` unchanged, when the text does not begin with a whole prefix
// (no "#", no digits, a length of 0 or one past the end).
bool DecodeFontPrefix(std::string& text, TGroupFont* font);
// Whether a received text is one the group chat sent: it begins with a whole prefix made only of
// font items ("N=", "S=", "C=", "T=", each ended by ";"). The group chat always writes one, as its
// font is not the default; a one-to-one text goes as typed.
bool IsGroupChatText(const std::string& text);
// Every "#" doubled.
std::string EscapeHashes(const std::string& text);
// "##" gives "#"; "#" with a length N >= 1 and N further bytes drops all of that; anything
// else after a "#" (no digit, a length of 0, or one past the end) gives the text unchanged.
std::string UnescapeText(const std::string& text);

// The readers of a tracker answer: the bytes split at ";", empty names skipped, at most
// `limit` names.
inline constexpr size_t kMaxReaderNames = 1000;
std::vector<std::string> SplitReaderNames(const char* data, size_t length, size_t limit = kMaxReaderNames);
