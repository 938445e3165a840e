/*
 * Checks the texts for sizes, durations and rates against tables of values picked around the
 * points where the unit changes. The formatters return GBK, so each result is converted to UTF-8
 * before it is compared with the literals here.
 */
#include "perchlight/progress_texts.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace perchlight {
namespace {

std::string Utf8(const std::string& gbk) { return plat::GbkToUtf8Lossy(gbk); }

TEST(ProgressTexts, SizesDurationsAndRates) {
  // The unit changes at the exact power: 1024 is already 1.0 KB. One byte short of a megabyte
  // still counts in KB and rounds to 1024.0.
  struct Size {
    uint64_t n;
    const char* text;
  } sizes[] = {{0, "0 字节"},
               {1023, "1023 字节"},
               {1024, "1.0 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {1073741823, "1024.0 MB"},
               {1073741824, "1.0 GB"},
               {4294967295u, "4.0 GB"},
               {8589934590ull, "8.0 GB"}};  // done + missing of two full words
  for (const Size& c : sizes) EXPECT_EQ(Utf8(FormatSize(c.n)), c.text) << c.n;

  // Here the limit belongs to the smaller unit: 60 stays in seconds and 61 becomes 1 minute 1
  // second.
  struct Duration {
    int64_t s;
    const char* text;
  } durations[] = {{-1, "未知"},
                   {0, "少于1秒"},
                   {1, "少于1秒"},
                   {2, "2秒"},
                   {60, "60秒"},
                   {61, "1 分钟 1 秒"},
                   {3600, "60 分钟 0 秒"},
                   {3601, "1 小时 0 分钟"},
                   {86400, "24 小时 0 分钟"},
                   {86401, "1 天 0 小时"},
                   {2592000, "30 天 0 小时"},
                   {2592001, "大于1个月"},
                   {4294967295ll, "大于1个月"}};
  for (const Duration& c : durations) EXPECT_EQ(Utf8(FormatDuration(c.s)), c.text) << c.s;

  // As with durations, the limit keeps the smaller unit: 1024 is shown in bytes, 1025 as 1.0 KB.
  struct Rate {
    int64_t r;
    const char* text;
  } rates[] = {{-1, "未知"},
               {0, "0 字节/秒"},
               {1024, "1024 字节/秒"},
               {1025, "1.0 KB/秒"},
               {1048576, "1024.0 KB/秒"},
               {1048577, "1.0 MB/秒"},
               {2147483647, "2048.0 MB/秒"}};
  for (const Rate& c : rates) EXPECT_EQ(Utf8(FormatRate(c.r)), c.text) << c.r;
}

}  // namespace
}  // namespace perchlight
