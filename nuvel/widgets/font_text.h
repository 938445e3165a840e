#pragma once
// The font text that travels with every instant message: colour, height, face, pitch,
// pixels per inch and size, each followed by a blank, then "y"/"n" for bold, italic,
// underline and strike-out. Texts are GBK bytes, as on the wire.
#include <cstdint>
#include <string>

struct TFontSpec {
  int32_t color = 0;   // a colour value; system colours are negative
  int32_t height = 0;  // pixels; negative for character height
  std::string face;    // GBK
  int32_t pitch = 0;   // 0 default, 1 variable, 2 fixed
  int32_t ppi = 96;
  int32_t size = 9;  // points
  bool bold = false, italic = false, underline = false, strikeOut = false;

  friend bool operator==(const TFontSpec&, const TFontSpec&) = default;
};

inline constexpr size_t kMaxFaceBytes = 31;

std::string FontToString(const TFontSpec& font);
// Sets *font from a font text; an empty text changes nothing. The text is taken apart from
// both ends (two fields from the front; the letters, size, ppi and pitch from the back; the
// face is what lies between, blanks and all). A field that is not a number, a face that is
// empty or longer than 31 bytes, a size outside 1..96 pt, ppi outside 1..1200 or a pitch
// outside 0..2 leave *font unchanged and give false.
bool StringToFont(const std::string& text, TFontSpec* font);

// The text before the first delimiter (all of it when there is none); with `remove` that
// part and the delimiter leave `text` (which is emptied when there is no delimiter).
std::string SplitToken(char delimiter, std::string& text, bool remove);
inline std::string NextToken(char delimiter, std::string& text) { return SplitToken(delimiter, text, true); }
