#include <string>

#include "nuvel/keydeal/KeyDealU.h"

namespace KeyDealU {
namespace {

// Blanks and control characters at both ends go, as the settings' own trimming does.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// A plain decimal number without sign, at most `max`; false for anything else.
bool ReadDecimal(const std::string& s, int max, int& out) {
  if (s.empty() || s.size() > 6) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

bool ParseShortcut(std::string_view text, uint16_t& key, uint8_t& flags) {
  std::string s = Trim(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr struct {
    const char* word;
    uint8_t bit;
  } kWords[] = {{"SHIFT", kShift}, {"CTRL", kCtrl},     {"ALT", kAlt},      {"LEFT", kLeft},
                {"RIGHT", kRight}, {"MIDDLE", kMiddle}, {"DOUBLE", kDouble}};
  uint8_t f = 0;
  int found = 0;
  for (const auto& w : kWords) {
    const size_t at = s.find(w.word);
    if (at == std::string::npos) continue;
    s.erase(at, std::char_traits<char>::length(w.word));
    f |= w.bit;
    ++found;
  }
  for (int i = 0; i < found; ++i) {
    const size_t plus = s.find('+');
    if (plus != std::string::npos) s.erase(plus, 1);
    s = Trim(s);
  }
  int code = 0;
  if (s.size() > 1) {
    const size_t vk = s.find("VK_F");
    if (vk != std::string::npos) {
      s.erase(vk, 4);
      int n = 0;
      // F1..F24 exist; anything else would land on an unrelated key code.
      if (!ReadDecimal(Trim(s), 24, n)) return false;
      code = n == 0 ? 121 : n + 111;
    } else if (s[0] == 'F') {
      // The form the settings dialog shows and the shipped settings hold: "Alt+F9".
      int n = 0;
      if (!ReadDecimal(Trim(s.substr(1)), 24, n) || n == 0) return false;
      code = n + 111;
    } else if (!ReadDecimal(s, 255, code) || code == 0) {
      // Key codes are 1..255; 256 stands for "no key" and larger values for none at all.
      return false;
    }
  } else if (s.size() == 1) {
    code = static_cast<unsigned char>(s[0]);
  } else {
    return false;
  }
  key = static_cast<uint16_t>(code);
  flags = f;
  return true;
}

std::string ShortcutText(uint16_t key, uint8_t flags) {
  if (key == 0 || key >= kNoKey) return {};
  std::string text;
  static constexpr struct {
    uint8_t bit;
    const char* word;
  } kWords[] = {{kShift, "Shift+"}, {kCtrl, "Ctrl+"},     {kAlt, "Alt+"},      {kLeft, "Left+"},
                {kRight, "Right+"}, {kMiddle, "Middle+"}, {kDouble, "Double+"}};
  for (const auto& w : kWords)
    if (flags & w.bit) text += w.word;
  if (key >= kFirstFunctionKey && key < kFirstFunctionKey + 24)
    text += "F" + std::to_string(key - kFirstFunctionKey + 1);
  else if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9'))
    text += static_cast<char>(key);
  else
    text += std::to_string(key);
  return text;
}

}  // namespace KeyDealU
