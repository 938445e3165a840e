/*
 * Turns byte counts, seconds, rates and paths into the GBK text of the progress dialog. The three
 * formatters pick a unit by comparing the value with inclusive limits, then pass a format to
 * Printf. They keep no state beyond the formats, each converted on first use.
 */
#include "perchlight/progress_texts.h"

#include <cstdarg>
#include <cstdio>

#include "platform/codepage.h"

namespace perchlight {
namespace {

// Formats are turned into the system code page once; no GBK trail byte is a '%'.
#define GBK_FORMAT(utf8)                                             \
  ([]() -> const char* {                                             \
    static const std::string converted = plat::Utf8ToGbkLossy(utf8); \
    return converted.c_str();                                        \
  }())

std::string Printf(const char* gbkFormat, ...) {
  // vsnprintf cuts longer output to 127 bytes, which could split a GBK character, so formats must
  // stay short.
  char buf[128];
  va_list args;
  va_start(args, gbkFormat);
  vsnprintf(buf, sizeof buf, gbkFormat, args);
  va_end(args);
  return buf;
}

}  // namespace

std::string FormatSize(uint64_t n) {
  if (n <= 1023) return Printf(GBK_FORMAT("%llu 字节"), static_cast<unsigned long long>(n));
  // Limits are tested before rounding: 1048575 bytes gives "1024.0 KB", one more gives "1.0 MB".
  if (n <= 1048575) return Printf("%.1f KB", static_cast<double>(n) / 1024.0);
  if (n > 1073741823) return Printf("%.1f GB", static_cast<double>(n) / 1073741824.0);
  return Printf("%.1f MB", static_cast<double>(n) / 1048576.0);
}

// A limit itself stays in the smaller unit: 60 gives 60 seconds, 61 gives 1 minute 1 second.
// Callers pass -1 for an unknown time.
std::string FormatDuration(int64_t s) {
  if (s < 0) return GBK_FORMAT("未知");
  if (s <= 1) return GBK_FORMAT("少于1秒");
  long long v = s;
  if (s <= 60) return Printf(GBK_FORMAT("%lld秒"), v);
  if (s <= 3600) return Printf(GBK_FORMAT("%lld 分钟 %lld 秒"), v / 60, v % 60);
  if (s <= 86400) return Printf(GBK_FORMAT("%lld 小时 %lld 分钟"), v / 3600, (v / 60) % 60);
  if (s > 2592000) return GBK_FORMAT("大于1个月");
  // For example, 90000 seconds: 90000 / 86400 = 1 day, 25 % 24 = 1 hour.
  return Printf(GBK_FORMAT("%lld 天 %lld 小时"), v / 86400, (v / 3600) % 24);
}

std::string FormatRate(int64_t r) {
  if (r < 0) return GBK_FORMAT("未知");
  // Unlike in FormatSize, exactly 1024 still counts as bytes.
  if (r <= 1024) return Printf(GBK_FORMAT("%lld 字节/秒"), static_cast<long long>(r));
  if (r <= 1048576) return Printf(GBK_FORMAT("%.1f KB/秒"), static_cast<double>(r) / 1024.0);
  return Printf(GBK_FORMAT("%.1f MB/秒"), static_cast<double>(r) / 1048576.0);
}

std::string PathAsShown(std::string_view gbk) {
  std::string out(gbk);
  for (size_t i = 0; i < out.size(); ++i) {
    // A GBK trail byte can equal '\\', so both bytes of a pair are skipped; replacing one would
    // corrupt the character.
    if (plat::IsDBCSLeadByte(static_cast<uint8_t>(out[i])) && i + 1 < out.size())
      ++i;
    else if (out[i] == '\\')
      out[i] = '/';
  }
  return out;
}

}  // namespace perchlight
