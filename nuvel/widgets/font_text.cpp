#include "nuvel/widgets/font_text.h"

#include <charconv>

namespace {

bool ParseInt(const std::string& s, int32_t* out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e;
}

}  // namespace

std::string SplitToken(char delimiter, std::string& text, bool remove) {
  size_t at = text.find(delimiter);
  std::string token = text.substr(0, at);
  if (remove) text = at == std::string::npos ? std::string() : text.substr(at + 1);
  return token;
}

std::string FontToString(const TFontSpec& f) {
  std::string s = std::to_string(f.color) + ' ' + std::to_string(f.height) + ' ' + f.face + ' ' +
                  std::to_string(f.pitch) + ' ' + std::to_string(f.ppi) + ' ' + std::to_string(f.size) + ' ';
  for (bool b : {f.bold, f.italic, f.underline, f.strikeOut}) s += b ? 'y' : 'n';
  return s;
}

bool StringToFont(const std::string& text, TFontSpec* font) {
  if (text.empty()) return true;
  // Front: colour and height.
  size_t b1 = text.find(' ');
  if (b1 == std::string::npos) return false;
  size_t b2 = text.find(' ', b1 + 1);
  if (b2 == std::string::npos) return false;
  // Back: the letters (possibly none), then size, ppi and pitch.
  size_t last = text.rfind(' ');
  std::string letters = text.substr(last + 1);
  size_t end = text.size();
  if (letters.find_first_not_of("yn") == std::string::npos) {
    end = last;  // letters present (or empty after the final blank)
  } else {
    letters.clear();  // no letters at all: the last field is the size
  }
  size_t fields[3];  // blanks before size, ppi and pitch, from the back
  size_t pos = end;
  for (size_t& f : fields) {
    if (pos == 0) return false;
    f = text.rfind(' ', pos - 1);
    if (f == std::string::npos || f <= b2) return false;
    pos = f;
  }
  TFontSpec n = *font;
  if (!ParseInt(text.substr(0, b1), &n.color) || !ParseInt(text.substr(b1 + 1, b2 - b1 - 1), &n.height) ||
      !ParseInt(text.substr(fields[0] + 1, end - fields[0] - 1), &n.size) ||
      !ParseInt(text.substr(fields[1] + 1, fields[0] - fields[1] - 1), &n.ppi) ||
      !ParseInt(text.substr(fields[2] + 1, fields[1] - fields[2] - 1), &n.pitch))
    return false;
  n.face = text.substr(b2 + 1, fields[2] - b2 - 1);
  if (n.face.empty() || n.face.size() > kMaxFaceBytes) return false;
  if (n.size < 1 || n.size > 96 || n.ppi < 1 || n.ppi > 1200 || n.pitch < 0 || n.pitch > 2) return false;
  // The size with the sender's ppi decides the character height.
  n.height = -static_cast<int32_t>((int64_t(n.size) * n.ppi + 36) / 72);
  bool* styles[] = {&n.bold, &n.italic, &n.underline, &n.strikeOut};
  for (size_t i = 0; i < 4; ++i) *styles[i] = i < letters.size() && letters[i] == 'y';
  *font = n;
  return true;
}
