// The linear markup scan against the rule as written: repeat "first <, first @, first >"
// on the line as it stands, reducing one token per step.
#include "nuvel/widgets/chat_markup.h"

#include <gtest/gtest.h>

#include <random>

namespace {

bool IsI(const std::u16string& t) { return t == u"i" || t == u"I"; }

struct Step {
  size_t lt, at, gt;
};
bool FirstToken(const std::u16string& s, Step* step) {
  size_t lt = s.find(u'<'), at = s.find(u'@'), gt = s.find(u'>');
  if (lt == std::u16string::npos || at == std::u16string::npos || gt == std::u16string::npos) return false;
  if (!(lt < at && at < gt)) return false;
  *step = {lt, at, gt};
  return true;
}

// The plain line: a picture whose value is not all digits is deleted whole.
std::u16string StripLiterally(std::u16string s) {
  Step t;
  while (FirstToken(s, &t)) {
    std::u16string text = s.substr(t.lt + 1, t.at - t.lt - 1), value = s.substr(t.at + 1, t.gt - t.at - 1);
    if (!IsAllDigits(value) && IsI(text)) {
      s.erase(t.lt, t.gt - t.lt + 1);
    } else {
      s.erase(t.at, t.gt - t.at + 1);
      s.erase(t.lt, 1);
    }
  }
  return s;
}

struct LiteralToken {
  bool picture;
  std::u16string text, value;
  size_t start;  // in the copy where every token is reduced to its text
};
std::vector<LiteralToken> ParseLiterally(std::u16string s) {
  std::vector<LiteralToken> tokens;
  Step t;
  while (FirstToken(s, &t)) {
    std::u16string text = s.substr(t.lt + 1, t.at - t.lt - 1), value = s.substr(t.at + 1, t.gt - t.at - 1);
    s.erase(t.at, t.gt - t.at + 1);
    s.erase(t.lt, 1);
    tokens.push_back({IsI(text), text.substr(0, 100), value.substr(0, 100), t.lt});
  }
  return tokens;
}

::testing::AssertionResult SameAsLiteral(const std::u16string& input) {
  TMarkupScan scan = ScanMarkup(input);
  auto fail = [&]() {
    return ::testing::AssertionFailure() << "input: " << std::string(input.begin(), input.end()) << "\n";
  };
  if (scan.line != StripLiterally(input)) return fail() << "line differs";
  auto tokens = ParseLiterally(input);
  if (tokens.size() != scan.tokens.size()) return fail() << "token count differs";
  size_t dropped = 0;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const auto& ours = scan.tokens[k];
    const auto& theirs = tokens[k];
    if (ours.picture != theirs.picture || ours.text != theirs.text || ours.value != theirs.value)
      return fail() << "token " << k << " differs";
    if (ours.lineIndex + dropped != theirs.start) return fail() << "token " << k << " at another place";
    if (!ours.inLine) ++dropped;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ChatMarkup, LinearScanGivesWhatTheRepeatedRuleGives) {
  // Few characters, so that nested, overlapping and out-of-order tokens are common.
  const char16_t alphabet[] = u"<@>iIa19";
  std::mt19937 rng(20061);
  for (int n = 0; n < 30000; ++n) {
    std::u16string s(rng() % 40, u' ');
    for (auto& c : s) c = alphabet[rng() % 8];
    ASSERT_TRUE(SameAsLiteral(s));
  }
  for (const char16_t* s : {u"", u"plain", u"a>b<c@d", u"<a<b@c>d@e>", u"<<<i@x>@y>", u"<i@123>", u"<x@>",
                            u"<I@1.gif>", u"a<I@1.gif>b<x@7>c", u"<@>", u"<i@@>>"})
    EXPECT_TRUE(SameAsLiteral(s));
}

TEST(ChatMarkup, TokensKeepTheirKindIdAndPlace) {
  struct Case {
    const char16_t* text;
    const char16_t* line;
    std::vector<std::tuple<bool, std::optional<int32_t>, size_t, bool>>
        tokens;  // picture, id, lineIndex, inLine
  } cases[] = {
      {u"<I@1.gif>", u"", {{true, std::nullopt, 0, false}}},
      {u"ab<x@42>cd", u"abxcd", {{false, 42, 2, true}}},
      {u"ab<x@home>cd", u"abxcd", {{false, std::nullopt, 2, true}}},
      {u"a<I@1.gif>b<x@7>c", u"abxc", {{true, std::nullopt, 1, false}, {false, 7, 2, true}}},
      {u"<i@123>z", u"iz", {{true, std::nullopt, 0, true}}},
      {u"<x@>", u"x", {{false, std::nullopt, 0, true}}},
      {u"<x@2147483647><y@2147483648>",
       u"xy",
       {{false, 2147483647, 0, true}, {false, std::nullopt, 1, true}}},
      {u"a>b<c@d", u"a>b<c@d", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    TMarkupScan scan = ScanMarkup(c.text);
    EXPECT_EQ(scan.line, c.line);
    ASSERT_EQ(scan.tokens.size(), c.tokens.size());
    for (size_t k = 0; k < c.tokens.size(); ++k) {
      auto [picture, id, lineIndex, inLine] = c.tokens[k];
      EXPECT_EQ(scan.tokens[k].picture, picture);
      EXPECT_EQ(scan.tokens[k].id, id);
      EXPECT_EQ(scan.tokens[k].lineIndex, lineIndex);
      EXPECT_EQ(scan.tokens[k].inLine, inLine);
    }
  }
  // Text and value are kept to 100 characters; the line keeps all of the text.
  std::u16string longText(150, u't'), longValue(150, u'v');
  TMarkupScan scan = ScanMarkup(u"<" + longText + u"@" + longValue + u">");
  ASSERT_EQ(scan.tokens.size(), 1u);
  EXPECT_EQ(scan.tokens[0].text, longText.substr(0, 100));
  EXPECT_EQ(scan.tokens[0].value, longValue.substr(0, 100));
  EXPECT_EQ(scan.line, longText);
}

TEST(ChatMarkup, LongLinesScanInOnePass) {
  // 64 KiB of tokens whose texts keep a "<" each: the repeated rule rescans the whole line at
  // every step; one pass must not.
  std::u16string line;
  while (line.size() < 65536) line += u"<a<b@1>";
  line += std::u16string(20000, u'@') + u">";
  TMarkupScan scan = ScanMarkup(line);
  EXPECT_GT(scan.tokens.size(), 9000u);
}
