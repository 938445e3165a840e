#include "nuvel/widgets/chat_markup.h"

#include <algorithm>
#include <limits>

namespace {

bool DigitsOnly(std::u16string_view text) {
  for (char16_t c : text)
    if (c < u'0' || c > u'9') return false;
  return true;
}

std::optional<int32_t> IdOf(const std::u16string& value) {
  if (value.empty() || !DigitsOnly(value)) return std::nullopt;
  int64_t n = 0;
  for (char16_t c : value) {
    n = n * 10 + (c - u'0');
    if (n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  return static_cast<int32_t>(n);
}

bool IsPictureText(const std::u16string& text) {
  return text.size() == 1 && (text[0] == u'i' || text[0] == u'I');
}

// The next occurrence of one character at or after a position that never moves back: each
// search starts where the last one ended, so all of them together read the text once.
class NextOf {
 public:
  NextOf(std::u16string_view s, char16_t c) : s_(s), c_(c) {}
  size_t operator[](size_t from) {
    if (!searched_ || (found_ != std::u16string::npos && found_ < from)) {
      found_ = s_.find(c_, from);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::u16string_view s_;
  char16_t c_;
  size_t found_ = std::u16string::npos;
  bool searched_ = false;
};

}  // namespace

bool IsAllDigits(const std::u16string& text) { return DigitsOnly(text); }

// The line as it stands between steps is `reduced` (kept: the characters of `raw` not
// deleted) followed by the unread input from `in`. `reduced` never holds an "@" or a ">"
// (the first of each was consumed with its token), so the next "@" and ">" always lie in
// the unread input; only "<" may also stand in a token's text that was left in the line.
// Deletions in `raw` happen only at the first "<", which never moves backwards, so a raw
// index maps to the reduced line by subtracting the deletions made so far, and every
// deleted character lies before `ltScan`.
TMarkupScan ScanMarkup(std::u16string_view text) {
  TMarkupScan scan;
  NextOf nextLt(text, u'<'), nextAt(text, u'@'), nextGt(text, u'>');
  constexpr size_t npos = std::u16string::npos;

  std::u16string raw;             // reduced characters, with the deleted "<" still in place
  std::vector<size_t> deletedAt;  // raw indices of the deleted "<", increasing
  size_t ltScan = 0;              // no "<" lives in raw before this index
  size_t in = 0;                  // first unread input character
  // Lines are short and hold a few tokens: their buffers are sized once.
  raw.reserve(text.size());
  scan.tokens.reserve(4);

  for (;;) {
    while (ltScan < raw.size() && raw[ltScan] != u'<') ++ltScan;
    size_t at = nextAt[in], gt = nextGt[in];
    size_t lt = npos;  // in the input, when none is left in raw
    if (ltScan >= raw.size()) {
      lt = nextLt[in];
      if (lt == npos || at == npos || gt == npos || !(lt < at && at < gt)) break;
    } else if (at == npos || gt == npos || at > gt) {
      break;
    }

    size_t startRaw;  // raw index where the token's text begins (its "<" is deleted)
    if (lt == npos) {
      startRaw = ltScan + 1;
      deletedAt.push_back(ltScan);
      raw.append(text, in, at - in);
    } else {
      raw.append(text, in, lt - in);
      startRaw = raw.size();
      raw.append(text, lt + 1, at - lt - 1);
    }
    // The token's text: raw from startRaw on (every deletion lies before it). It can be as
    // long as the line, so only what is kept of it is copied.
    size_t textLength = raw.size() - startRaw;
    std::u16string tokenText = raw.substr(startRaw, kMarkupFieldChars);
    std::u16string value(text.substr(at + 1, std::min(gt - at - 1, kMarkupFieldChars)));
    bool valueDigits = DigitsOnly(text.substr(at + 1, gt - at - 1));
    in = gt + 1;

    TMarkupToken token;
    token.picture = textLength == 1 && IsPictureText(tokenText);
    if (!token.picture && valueDigits && gt - at - 1 <= kMarkupFieldChars) token.id = IdOf(value);
    token.inLine = !token.picture || valueDigits;
    token.text = std::move(tokenText);
    token.value = std::move(value);
    token.lineIndex = startRaw - deletedAt.size();  // in the reduced line until mapped below
    scan.tokens.push_back(std::move(token));
    ltScan = startRaw;  // no "<" lives before the token's text any more
  }

  // The reduced line: raw without its deleted characters, then the unread input.
  std::u16string reduced;
  if (deletedAt.empty()) {
    reduced = std::move(raw);
  } else {
    reduced.reserve(raw.size() + text.size() - in);
    size_t from = 0;
    for (size_t d : deletedAt) {
      reduced.append(raw, from, d - from);
      from = d + 1;
    }
    reduced.append(raw, from, npos);
  }
  reduced.append(text, in, npos);

  // The plain line is the reduced one without the "i" of each picture that takes no text.
  // Token starts never decrease, so one walk maps them and copies what stays: every dropped
  // character so far lies at or before a token's start, and only the last one can be at it.
  size_t dropped = 0, from = 0, lastDrop = npos;
  for (auto& t : scan.tokens) {
    const size_t start = t.lineIndex;
    t.lineIndex = start - dropped + (lastDrop == start ? 1 : 0);
    if (t.inLine || start >= reduced.size() || start == lastDrop) continue;
    if (dropped == 0) scan.line.reserve(reduced.size());
    scan.line.append(reduced, from, start - from);
    from = start + 1;
    lastDrop = start;
    ++dropped;
  }
  if (dropped == 0) {
    scan.line = std::move(reduced);
  } else {
    scan.line.append(reduced, from, npos);
  }
  return scan;
}
