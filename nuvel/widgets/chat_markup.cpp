#include "nuvel/widgets/chat_markup.h"

#include <limits>

bool IsAllDigits(const std::u16string& text) {
  for (char16_t c : text)
    if (c < u'0' || c > u'9') return false;
  return true;
}

namespace {

std::optional<int32_t> IdOf(const std::u16string& value) {
  if (value.empty() || !IsAllDigits(value)) return std::nullopt;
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

// The line as it stands between steps is `reduced` (kept: the characters of `raw` not
// deleted) followed by the unread input from `in`. `reduced` never holds an "@" or a ">"
// (the first of each was consumed with its token), so the next "@" and ">" always lie in
// the unread input; only "<" may also stand in a token's text that was left in the line.
// Deletions in `raw` happen only at the first "<", which never moves backwards, so a raw
// index maps to the reduced line by subtracting the deletions made so far.
TMarkupScan ScanMarkup(std::u16string_view text) {
  TMarkupScan scan;
  NextOf nextLt(text, u'<'), nextAt(text, u'@'), nextGt(text, u'>');
  constexpr size_t npos = std::u16string::npos;

  std::u16string raw;       // reduced characters, with the deleted "<" still in place
  std::vector<bool> alive;  // per raw character
  size_t deleted = 0;       // deleted characters of raw so far, all before `ltScan`
  size_t ltScan = 0;        // no "<" lives in raw before this index
  size_t in = 0;            // first unread input character
  // Per token: reduced index of its first character, and whether it is a picture whose
  // character leaves the plain line.
  std::vector<std::pair<size_t, bool>> starts;
  raw.reserve(text.size());
  alive.reserve(text.size());
  scan.tokens.reserve(4);  // a usual line has a few

  for (;;) {
    while (ltScan < raw.size() && !(alive[ltScan] && raw[ltScan] == u'<')) ++ltScan;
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
      alive[ltScan] = false;
      ++deleted;
      raw.append(text, in, at - in);
    } else {
      raw.append(text, in, lt - in);
      startRaw = raw.size();
      raw.append(text, lt + 1, at - lt - 1);
    }
    alive.resize(raw.size(), true);
    // The token's text: raw from startRaw on (every deletion lies before it). It can be as
    // long as the line, so only what is kept of it is copied.
    size_t textLength = raw.size() - startRaw;
    std::u16string tokenText = raw.substr(startRaw, kMarkupFieldChars);
    std::u16string value(text.substr(at + 1, gt - at - 1));
    in = gt + 1;

    TMarkupToken token;
    token.picture = textLength == 1 && IsPictureText(tokenText);
    if (!token.picture) token.id = IdOf(value);
    token.inLine = !token.picture || IsAllDigits(value);
    token.text = std::move(tokenText);
    if (value.size() > kMarkupFieldChars) value.resize(kMarkupFieldChars);
    token.value = std::move(value);
    starts.emplace_back(startRaw - deleted, !token.inLine);
    scan.tokens.push_back(std::move(token));
    ltScan = startRaw;  // no "<" lives before the token's text any more
  }

  std::u16string reduced;
  reduced.reserve(raw.size() + text.size() - in);
  for (size_t i = 0; i < raw.size(); ++i)
    if (alive[i]) reduced.push_back(raw[i]);
  reduced.append(text, in, npos);

  // The plain line is the reduced one without the "i" of each picture that takes no text.
  // Token starts never decrease, so one walk maps them.
  size_t removedBefore = 0, from = 0;
  std::vector<bool> drop(reduced.size(), false);
  scan.line.reserve(reduced.size());
  for (auto [start, dropsChar] : starts)
    if (dropsChar && start < drop.size()) drop[start] = true;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t start = starts[k].first;
    for (; from < start && from < reduced.size(); ++from) removedBefore += drop[from];
    scan.tokens[k].lineIndex = start - removedBefore;
  }
  for (size_t i = 0; i < reduced.size(); ++i)
    if (!drop[i]) scan.line.push_back(reduced[i]);
  return scan;
}
