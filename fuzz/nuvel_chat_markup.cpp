// The chat markup scan on arbitrary UTF-16 text: positions stay inside the line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nuvel/widgets/chat_markup.h"

// Joins byte pairs, low byte first, into text of any content, lone surrogates included, and traps
// if the scan's tokens or line break their limits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u' ');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  TMarkupScan scan = ScanMarkup(text);
  size_t last = 0;
  for (const auto& t : scan.tokens) {
    // An index equal to the line's length is allowed, for a token after the last character, and
    // neighbouring tokens may share one index.
    if (t.lineIndex > scan.line.size() || t.lineIndex < last || t.text.size() > kMarkupFieldChars ||
        t.value.size() > kMarkupFieldChars)
      __builtin_trap();
    last = t.lineIndex;
  }
  if (scan.line.size() > text.size()) __builtin_trap();
  return 0;
}
