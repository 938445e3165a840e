/*
 * Checks the one-line text form of a font: colour, height, face, pitch, ppi, size and four style
 * letters, parted by blanks. The tests write it, read it back from varied inputs, feed it broken
 * fields, and take it through QFont and back. The token helpers that cut texts at a separator are
 * tested at the end. Face names are GBK bytes in TFontSpec and Unicode in QFont.
 */
#include "nuvel/widgets/font_text.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <vector>

#include "nuvel/widgets/font_qt.h"

namespace {

const std::string kSongTi = "\xCB\xCE\xCC\xE5";  // 宋体 in GBK

TEST(FontTextTest, WritesTheSharedFormat) {
  TFontSpec f;
  f.color = -16777208;
  f.height = -12;
  f.face = kSongTi;
  f.ppi = 96;
  f.size = 9;
  f.bold = true;
  EXPECT_EQ(FontToString(f), "-16777208 -12 " + kSongTi + " 0 96 9 ynnn");
}

// A face may hold blanks itself, so the fields behind it can't be found by counting from the
// front. The height is worked out anew from size and ppi, whatever the text says: 12 at 120 ppi
// gives -(12 * 120 / 72) = -20 although the text has -16.
TEST(FontTextTest, ReadsTextsOfPeers) {
  struct Case {
    std::string text;
    std::string face;
    int32_t size, ppi, pitch, height;
    const char* styles;  // b i u s
  } cases[] = {
      {"0 -12 Arial 0 96 9 yy", "Arial", 9, 96, 0, -12, "yynn"},
      {"-16777208 -12 " + kSongTi + " 0 96 9 ynnn", kSongTi, 9, 96, 0, -12, "ynnn"},
      {"255 -13 MS Sans Serif 1 96 10 nnyy", "MS Sans Serif", 10, 96, 1, -13, "nnyy"},
      {"0 -16 Courier New 2 120 12 ", "Courier New", 12, 120, 2, -20, "nnnn"},  // letters missing
      {"0 -16 Arial 0 96 12", "Arial", 12, 96, 0, -16, "nnnn"},                 // no final blank
      {"0 0 a  b 0 72 1 nnnny", "a  b", 1, 72, 0, -1, "nnnn"},  // blanks kept, fifth letter ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TFontSpec f;
    ASSERT_TRUE(StringToFont(c.text, &f));
    EXPECT_EQ(f.face, c.face);
    EXPECT_EQ(f.size, c.size);
    EXPECT_EQ(f.ppi, c.ppi);
    EXPECT_EQ(f.pitch, c.pitch);
    EXPECT_EQ(f.height, c.height);
    std::string st;
    // Puts the flags back into letters in the order of the text: bold, italic, underline,
    // strike-out.
    for (bool b : {f.bold, f.italic, f.underline, f.strikeOut}) st += b ? 'y' : 'n';
    EXPECT_EQ(st, c.styles);
  }
}

TEST(FontTextTest, BadFieldsLeaveTheFontAlone) {
  TFontSpec before;
  before.face = "Keep";
  before.size = 11;
  before.color = 123;
  for (const std::string& text : std::vector<std::string>{
           "x -12 Arial 0 96 9 ynnn",                         // colour
           "0 -12 Arial 0 96 nine ynnn",                      // size
           "0 -12 Arial 0 96 0 ynnn",                         // size below 1
           "0 -12 Arial 0 96 97 ynnn",                        // size above 96
           "0 -12 Arial 0 0 9 ynnn",                          // ppi
           "0 -12 Arial 0 1201 9 ynnn",                       // ppi
           "0 -12 Arial 3 96 9 ynnn",                         // pitch
           "0 -12  0 96 9 ynnn",                              // empty face
           "0 -12 " + std::string(32, 'F') + " 0 96 9 ynnn",  // face too long
           "0 -12 0 96 9 ynnn",                               // a field short
           "0 -12",                                           //
           "0 99999999999 Arial 0 96 9 ynnn",                 // height beyond 32 bits
       }) {
    // Starts from a filled font, so that a reader which stored the first good fields before
    // meeting the bad one would show up as a difference.
    TFontSpec f = before;
    EXPECT_FALSE(StringToFont(text, &f)) << text;
    EXPECT_EQ(f, before) << text;
  }
  TFontSpec f = before;
  // An empty text is accepted, unlike a broken one, yet also changes nothing.
  EXPECT_TRUE(StringToFont("", &f));
  EXPECT_EQ(f, before);
}

TEST(FontTextTest, RoundTripsThroughQt) {
  // Must run before the font is resolved: the family keeps the name asked for, while QFontInfo
  // reports the CJK font that stands in for it. Keeping the name is what lets the text come back
  // unchanged.
  InstallFontSubstitutions();
  TFontSpec f;
  ASSERT_TRUE(StringToFont("255 -12 " + kSongTi + " 0 96 9 ynyn", &f));
  QFont q = ToQFont(f);
  EXPECT_EQ(q.family(), QString::fromUtf8("宋体"));
  EXPECT_TRUE(QFontInfo(q).family().contains("CJK")) << QFontInfo(q).family().toStdString();
  // QFont carries no colour, so it is handed over separately.
  TFontSpec back = FromQFont(q, ToQColor(f.color));
  EXPECT_EQ(FontToString(back), "255 -12 " + kSongTi + " 0 96 9 ynyn");
}

TEST(FontTextTest, Tokens) {
  std::string t = "a,b,c";
  EXPECT_EQ(SplitToken(',', t, false), "a");
  EXPECT_EQ(t, "a,b,c");
  // NextToken takes the token and its separator off the text; with no separator left it returns
  // the rest and empties the text.
  EXPECT_EQ(NextToken(',', t), "a");
  EXPECT_EQ(t, "b,c");
  std::string last = "end";
  EXPECT_EQ(NextToken(',', last), "end");
  EXPECT_EQ(last, "");
}

}  // namespace
