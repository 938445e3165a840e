/*
 * Checks conversion between GBK and UTF-8, and the text helpers that must treat a double-byte
 * character as one unit. The strict conversions come in two forms, one returning an optional and
 * one filling a string and an error offset, and the failure table runs each case through both. The
 * lossy forms are checked on input the strict ones refuse.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include "platform/command_line_text.h"

namespace {

using plat::GbkToUtf8;
using plat::Utf8ToGbk;

TEST(CodePage, RoundTripsTheSystemsTexts) {
  const std::string texts[] = {
      "文件Keelson.dll不存在！",    "Flash Player版本太低,请安装高版本的播放器",
      "未完成Rivlo下载文件",        "晨星阅览 3(专用版).lnk",
      "plain ASCII stays as it is", "",
  };
  for (const auto& utf8 : texts) {
    auto gbk = Utf8ToGbk(utf8);
    // Tests whether a result exists, not whether it has text: the empty string must convert to an
    // empty result, not to a failure.
    ASSERT_TRUE(gbk) << utf8;
    auto back = GbkToUtf8(*gbk);
    ASSERT_TRUE(back) << utf8;
    EXPECT_EQ(*back, utf8);
  }
  // Known GBK bytes: 文 = CE C4, 件 = BC FE, full-width ！ = A3 A1.
  EXPECT_EQ(*Utf8ToGbk("文件！"), "\xCE\xC4\xBC\xFE\xA3\xA1");
  // A double-byte character whose trail byte is '\' (0x5C) survives both ways.
  auto u = GbkToUtf8("\x95\x5C");
  ASSERT_TRUE(u);
  EXPECT_EQ(*Utf8ToGbk(*u), "\x95\x5C");
}

TEST(CodePage, InvalidSequencesAreReportedWithTheirOffset) {
  struct Case {
    const char* name;
    std::string in;
    bool fromGbk;
    // Where the offending character starts, not the byte that broke it: in CE C4 81 20 the trail
    // 20 at offset 3 is wrong, but 2 is reported.
    std::size_t badOffset;
  };
  const Case cases[] = {
      {"lead byte at the end", std::string("ab\x81", 3), true, 2},
      {"lead byte with a bad trail", std::string("\xCE\xC4\x81\x20", 4), true, 2},
      {"0xFF is never a GBK byte", std::string("x\xFF", 2), true, 1},
      {"broken UTF-8", std::string("ok\xC3\x28", 4), false, 2},
      {"truncated UTF-8", std::string("\xE6\x96", 2), false, 0},
      {"no GBK form (emoji)", std::string("a\xF0\x9F\x98\x80"), false, 1},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that the emptiness check below proves a failed call clears the output.
    std::string out = "untouched?";
    std::size_t bad = 999;
    bool ok = c.fromGbk ? GbkToUtf8(c.in, out, &bad) : Utf8ToGbk(c.in, out, &bad);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(bad, c.badOffset) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;  // no half result
    EXPECT_FALSE(c.fromGbk ? GbkToUtf8(c.in).has_value() : Utf8ToGbk(c.in).has_value()) << c.name;
  }
  // The lossy forms go on past bad bytes.
  EXPECT_EQ(plat::GbkToUtf8Lossy(std::string("\xCE\xC4\xFF"
                                             "A",
                                             4)),
            "文\xEF\xBF\xBD"
            "A");
  // One '?' stands for the whole character, not one for each of its four UTF-8 bytes.
  EXPECT_EQ(plat::Utf8ToGbkLossy("a\xF0\x9F\x98\x80z"), "a?z");
}

TEST(CodePage, CommandLineTextsInUtf8BecomeGbkOthersStay) {
  EXPECT_EQ(plat::CommandLineToSystemCodePage("\xE4\xBD\xA0.mp4"), "\xC4\xE3.mp4");  // 你
  // C4 opens a two-byte UTF-8 sequence, but E3 cannot continue it, so the text is not UTF-8 and
  // stays unchanged.
  EXPECT_EQ(plat::CommandLineToSystemCodePage("\xC4\xE3.mp4"), "\xC4\xE3.mp4");      // already GBK
  EXPECT_EQ(plat::CommandLineToSystemCodePage("plain"), "plain");
}

TEST(CodePage, LeadBytesAndCaseFolding) {
  EXPECT_FALSE(plat::IsDBCSLeadByte(0x80));
  EXPECT_TRUE(plat::IsDBCSLeadByte(0x81));
  EXPECT_TRUE(plat::IsDBCSLeadByte(0xFE));
  EXPECT_FALSE(plat::IsDBCSLeadByte(0xFF));
  EXPECT_FALSE(plat::IsDBCSLeadByte('A'));
  // The answer depends on the code page: 0x81 is a lead byte in the calls above but not under
  // UTF-8.
  EXPECT_FALSE(plat::IsDBCSLeadByteEx(plat::CP_UTF8, 0x81));

  EXPECT_EQ(plat::CompareTextNoCase("Software\\Rivlo", "SOFTWARE\\rivlo"), 0);
  EXPECT_LT(plat::CompareTextNoCase("abc", "abd"), 0);
  EXPECT_GT(plat::CompareTextNoCase("abcd", "ABC"), 0);
  // 0x81 0x41 and 0x81 0x61 are two different characters: their trail bytes are not letters.
  EXPECT_NE(plat::CompareTextNoCase("\x81\x41", "\x81\x61"), 0);
  // The 0x61 after 0x81 equals 'a' but is a trail byte, so folding must step over both bytes and
  // resume at 'z'.
  EXPECT_EQ(plat::UpperCaseGbk("ab\x81\x61z"), "AB\x81\x61Z");
}

}  // namespace
