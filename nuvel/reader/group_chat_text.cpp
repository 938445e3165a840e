/*
 * Builds and reads the font prefix and the doubled "#" of a group chat text, byte by byte.
 * EncodeFontPrefix writes what differs from a default TGroupFont, and DecodeFontPrefix starts from
 * the same defaults, so an item left out comes back unchanged. The prefix has to come off before
 * the rest goes through UnescapeText, which would drop it as a counted block. SplitReaderNames
 * stands apart and shares nothing with them.
 */
#include "nuvel/reader/group_chat_text.h"

#include <charconv>
#include <string_view>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length after a "#" at `hash`: true with *count and *end (the first byte after the digits)
// when digits follow and their value fits in what follows them. Stops reading as soon as the
// value passes the rest of the text, so it never overflows.
bool ReadCount(const std::string& text, size_t hash, size_t* count, size_t* end) {
  size_t pos = hash + 1, n = 0;
  if (pos >= text.size() || !IsDigit(text[pos])) return false;
  while (pos < text.size() && IsDigit(text[pos])) {
    n = n * 10 + static_cast<size_t>(text[pos] - '0');
    ++pos;
    // What is left shrinks with each digit while n does not, so a misfit here is final. In
    // "#12abc" the 1 fits the 4 bytes after it, but 12 exceeds the 3 then left.
    if (n > text.size() - pos) return false;
  }
  *count = n;
  *end = pos;
  return true;
}

// A decimal number making up the whole of `value`.
bool ParseInt(const std::string& value, int64_t* out) {
  if (value.empty()) return false;
  const char* first = value.data();
  const char* last = first + value.size();
  // from_chars takes a minus sign but no plus or leading blank; the end test below refuses a tail
  // such as "12px".
  const auto r = std::from_chars(first, last, *out);
  return r.ec == std::errc() && r.ptr == last;
}

}  // namespace

std::string EncodeFontPrefix(const TGroupFont& font) {
  const TGroupFont defaults;
  std::string items;
  if (font.name != defaults.name) items += "N=" + font.name + ";";
  if (font.size != defaults.size) items += "S=" + std::to_string(font.size) + ";";
  if (font.color != defaults.color) items += "C=" + std::to_string(font.color) + ";";
  if (font.bold || font.italic || font.underline) {
    items += "T=";
    if (font.bold) items += 'B';
    if (font.italic) items += 'I';
    if (font.underline) items += 'U';
    items += ';';
  }
  if (items.empty()) return {};
  // The length counts the bytes of the items alone: size 12 in bold gives "S=12;T=B;" and so
  // "#9S=12;T=B;". The items begin with a letter, which ends the digits for the reader.
  return "#" + std::to_string(items.size()) + items;
}

bool DecodeFontPrefix(std::string& text, TGroupFont* font) {
  *font = TGroupFont();
  if (text.empty() || text[0] != '#') return false;
  size_t count = 0, end = 0;
  if (!ReadCount(text, 0, &count, &end) || count == 0) return false;
  const std::string items = text.substr(end, count);
  text.erase(0, end + count);
  size_t from = 0;
  for (size_t semi = items.find(';'); semi != std::string::npos; semi = items.find(';', from)) {
    const std::string item = items.substr(from, semi - from);
    from = semi + 1;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    int64_t number = 0;
    if (key == "N") {
      // An empty or overlong name leaves the name as it stands, while a bad size or colour below
      // goes back to the default.
      if (!value.empty() && value.size() <= kMaxPrefixNameBytes) font->name = value;
    } else if (key == "S") {
      const bool ok = ParseInt(value, &number) && number >= kMinPrefixSize && number <= kMaxPrefixSize;
      font->size = ok ? static_cast<int>(number) : TGroupFont().size;
    } else if (key == "C") {
      // A colour value as the peer wrote it: signed, 32 bits.
      const bool ok = ParseInt(value, &number) && number >= INT32_MIN && number <= INT32_MAX;
      font->color = ok ? static_cast<int32_t>(number) : kClWindowText;
    } else if (key == "T") {
      // Styles add up over repeated items: "T=B;T=I;" gives bold and italic.
      font->bold = font->bold || value.find('B') != std::string::npos;
      font->italic = font->italic || value.find('I') != std::string::npos;
      font->underline = font->underline || value.find('U') != std::string::npos;
    }
  }
  return true;
}

bool IsGroupChatText(const std::string& text) {
  if (text.empty() || text[0] != '#') return false;
  size_t count = 0, end = 0;
  if (!ReadCount(text, 0, &count, &end) || count == 0) return false;
  const std::string items = text.substr(end, count);
  // With ";" as the last byte, the find in the loop below succeeds for each item.
  if (items.back() != ';') return false;
  size_t from = 0;
  while (from < items.size()) {
    const size_t semi = items.find(';', from);
    const std::string item = items.substr(from, semi - from);
    from = semi + 1;
    // The values are not looked at: "S=;" passes here, though decoding it gives the default size.
    if (item.size() < 2 || item[1] != '=' || std::string_view("NSCT").find(item[0]) == std::string_view::npos)
      return false;
  }
  return true;
}

std::string EscapeHashes(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    if (c == '#') out += '#';
  }
  return out;
}

std::string UnescapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '#') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '#') {
      out += '#';
      i += 2;
      continue;
    }
    size_t count = 0, end = 0;
    if (!ReadCount(text, i, &count, &end) || count == 0) return text;
    // ReadCount has made sure that the block ends within the text: "x#3abcy" gives "xy".
    i = end + count;
  }
  return out;
}

std::vector<std::string> SplitReaderNames(const char* data, size_t length, size_t limit) {
  std::vector<std::string> names;
  if (data == nullptr) return names;
  size_t from = 0;
  while (from < length && names.size() < limit) {
    size_t semi = from;
    while (semi < length && data[semi] != ';') ++semi;
    if (semi > from) names.emplace_back(data + from, semi - from);
    // A last name without ";" ends at `length`; this then steps past it, which ends the loop.
    from = semi + 1;
  }
  return names;
}
