#pragma once
// The size, time and rate texts of the progress dialog, in the system code page.
#include <cstdint>
#include <string>
#include <string_view>

namespace perchlight {

// Bytes up to 1023, then KB, MB and, above 1073741823, GB with one decimal.
std::string FormatSize(uint64_t bytes);
// Seconds as "less than a second", seconds, minutes and seconds, hours and minutes, days and
// hours, or "more than a month"; negative is unknown.
std::string FormatDuration(int64_t seconds);
// Bytes per second; negative is unknown.
std::string FormatRate(int64_t bytesPerSecond);
// A path as the platform writes it, '/' between its names, whichever separator the records
// kept; every other character as it was (a GBK character's second byte may be a '\').
std::string PathAsShown(std::string_view gbk);

}  // namespace perchlight
