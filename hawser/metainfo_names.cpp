#include "hawser/metainfo_names.h"

#include <cstdint>

#include "platform/codepage.h"

namespace hawser {
namespace {

// Bytes of the UTF-8 sequence a lead byte starts; 0 for a byte that starts none.
size_t Utf8SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool IsGbkTrailByte(uint8_t b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

void AppendAscii(char c, MetainfoName& out) {
  if (c == '/' || c == '\\' || c == '\0') {
    out.separator = true;
    out.text += '_';
  } else if (c == ':') {
    out.text += '_';  // a drive or a stream on Windows: never part of a name
  } else {
    out.text += c;
  }
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    const size_t n = Utf8SequenceLength(lead);
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
    if (n >= 3) {
      // The second byte rules out overlong forms, surrogates and values beyond U+10FFFF.
      const auto second = static_cast<uint8_t>(text[i + 1]);
      if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
          (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return false;
    }
    i += n;
  }
  return true;
}

MetainfoName SystemCodePageName(std::string_view raw, bool utf8Allowed) {
  MetainfoName out;
  out.text.reserve(raw.size());
  const bool utf8 = utf8Allowed && IsValidUtf8(raw);
  size_t i = 0;
  while (i < raw.size()) {
    const auto b = static_cast<uint8_t>(raw[i]);
    if (b < 0x80) {
      AppendAscii(raw[i], out);
      ++i;
      continue;
    }
    if (utf8) {
      const size_t n = Utf8SequenceLength(b);
      std::string gbk;
      if (plat::Utf8ToGbk(raw.substr(i, n), gbk))
        out.text += gbk;
      else
        out.text += '_';  // no form in the system code page
      i += n;
      continue;
    }
    // A double-byte character goes whole: its trail byte may look like '\\'. Bytes that are no
    // character of the system code page would leave the name without a form on disk.
    const size_t n =
        plat::IsDBCSLeadByte(b) && i + 1 < raw.size() && IsGbkTrailByte(uint8_t(raw[i + 1])) ? 2 : 1;
    std::string utf8;
    if (plat::GbkToUtf8(raw.substr(i, n), utf8))
      out.text.append(raw.substr(i, n));
    else
      out.text += '_';
    i += n;
  }
  return out;
}

}  // namespace hawser
