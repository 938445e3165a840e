/*
 * Converts addresses and dates between forms without keeping any state. Dates travel as a double:
 * DateFromParts checks calendar fields and builds the number, and DateToParts takes it apart
 * again. DateFromTime and DateFromText only gather fields and leave the checking to DateFromParts,
 * so both answer 0.0 for a date it refuses. The two directions use separate calendar formulas,
 * which must agree on the same day zero.
 */
#include "IMCommon/Utility.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string IPToString(unsigned long address) {
  // The low 32 bits hold the address as stored in memory; on this little-endian machine the
  // first byte in memory is the lowest one.
  auto a = static_cast<uint32_t>(address);
  char text[32];
  SafeFormat(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(a & 0xFF), static_cast<int>((a >> 8) & 0xFF),
             static_cast<int>((a >> 16) & 0xFF), static_cast<int>((a >> 24) & 0xFF));
  return text;
}

char* CopyIfFits(const char* text, char* buffer, unsigned size) {
  if (text == nullptr || buffer == nullptr) return nullptr;
  // The scan stops after `size` bytes, so a text with no terminator among them yields len == size
  // and is refused. A size of 0 is refused too.
  size_t len = strnlen(text, size);
  if (len >= size) return nullptr;
  memcpy(buffer, text, len + 1);
  return buffer;
}

namespace {

// Days before the first of each month in a common year.
constexpr int kMonthStart[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

constexpr double kMaxDate = 2958465.0;     // 31 December 9999
constexpr double kMinDate = -657434.0;     // 1 January 100
constexpr long kOleEpochFromUnix = 25569;  // 1 January 1970 as a day number

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Proleptic Gregorian calendar day from days since 1 January 1970 (H. Hinnant's civil_from_days).
void CivilFromDays(long z, long& y, unsigned& m, unsigned& d) {
  // Day 0 becomes 1 March of year 0, which puts the leap day at the end of each counted year. For
  // z = 0 this gives era 4, doe 135080, yoe 369, doy 306 and mp 10: 1 January, and the last step
  // moves 1969 to 1970.
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first to get the floor; doe then
  // stays within 0-146096.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

long DayNumber(long year, unsigned month, unsigned day) {
  // The constant makes 30 December 1899 day 0: 693135 + 474 - 18 + 4 + 334 + 30 - 693959 = 0.
  long n = year * 365 + year / 4 - year / 100 + year / 400 + kMonthStart[month - 1] + day - 693959;
  // year / 4 already counts this year's leap day, which January and February have not reached: 1
  // January 2000 is 36527 - 1 = 36526.
  if (IsLeap(static_cast<unsigned>(year)) && month <= 2) --n;
  return n;
}

}  // namespace

double DateFromTime(time_t moment) {
  struct tm local {};
  if (localtime_r(&moment, &local) == nullptr) return 0.0;
  double out = 0.0;
  // tm_year counts from 1900 and tm_mon from 0.
  if (!DateFromParts(static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                     static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                     static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec), &out))
    return 0.0;
  return out;
}

int DateFromParts(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                  unsigned second, double* out) {
  if (out == nullptr) return 0;
  const unsigned y = static_cast<uint16_t>(year);  // the year is a 16-bit field
  if (y > 9999 || month == 0 || month > 12 || day == 0) return 0;
  unsigned monthLength = static_cast<unsigned>(kMonthStart[month] - kMonthStart[month - 1]);
  if (month == 2 && IsLeap(y)) ++monthLength;
  if (day > monthLength || hour > 23 || minute > 59 || second > 59) return 0;

  const long dayNumber = DayNumber(static_cast<long>(y), month, day);
  // The time of day moves the result away from zero on both sides: 06:00 on 29 December 1899, day
  // -1, becomes -1.25.
  const double fraction = (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
  *out = dayNumber < 0 ? dayNumber - fraction : dayNumber + fraction;
  return 1;
}

int DateToParts(double date, DateParts* out) {
  if (out == nullptr) return 0;
  if (!(date <= kMaxDate && date >= kMinDate)) return 0;  // also refuses NaN

  const double halfSecond = 0.5 / 86400.0;
  // Half a second away from zero turns the later truncation into rounding, so a time stored
  // slightly low does not lose a second.
  date += date > 0 ? halfSecond : -halfSecond;

  double whole = 0.0;
  // modf splits toward zero: -1.25 gives day -1 and, after fabs, 0.25, which is 06:00.
  const double fraction = std::fabs(std::modf(date, &whole));
  const long dayNumber = static_cast<long>(whole);

  long year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(dayNumber - kOleEpochFromUnix, year, month, day);

  long secondsOfDay = static_cast<long>(fraction * 86400.0);
  // Keeps the hour at 23 or less if the product rounds up to a full day.
  if (secondsOfDay > 86399) secondsOfDay = 86399;

  DateParts p{};
  p.second = static_cast<int>(secondsOfDay % 60);
  p.minute = static_cast<int>(secondsOfDay / 60 % 60);
  p.hour = static_cast<int>(secondsOfDay / 3600);
  p.day = static_cast<int>(day);
  p.month = static_cast<int>(month);
  p.year = static_cast<int>(year);
  // Day 0 was a Saturday: 693958 % 7 + 1 = 7. The offset also keeps the sum positive down to
  // kMinDate.
  p.weekday = static_cast<int>((dayNumber + 693958) % 7 + 1);
  p.yearDay = static_cast<int>(dayNumber - DayNumber(year, 1, 1) + 1);
  *out = p;
  return 1;
}

// The time of day does not count: 2.25 and 2.75 are both 1 January 1900.
int IsSameDate(double a, double b) {
  if (!(a < b) && !(a > b)) return 1;
  DateParts pa{}, pb{};
  DateToParts(a, &pa);
  DateToParts(b, &pb);
  return pa.year == pb.year && pa.month == pb.month && pa.day == pb.day ? 1 : 0;
}

namespace {

// atoi of at most `count` characters starting at `pos`, never reading past `len`.
int FieldValue(const char* text, size_t len, size_t pos, size_t count) {
  // The zero fill terminates the text after at most 7 characters. A field with no number reads as
  // 0, which DateFromParts refuses as a month or day.
  char field[8] = {};
  for (size_t i = 0; i < count && pos + i < len && i < sizeof field - 1; ++i) field[i] = text[pos + i];
  return atoi(field);
}

}  // namespace

double DateFromText(const char* text) {
  if (text == nullptr) return 0.0;
  const size_t len = strnlen(text, 64);
  if (len < 8) return 0.0;

  const int year = FieldValue(text, len, 0, 4);
  int month = 0, day = 0;
  if (text[4] == '-') {
    month = FieldValue(text, len, 5, 2);
    // A dash at 6 means a one-digit month: the day starts at 7 in "2024-1-05" and at 8 in
    // "2024-01-05". The month field "1-" still reads as 1.
    const size_t dayPos = text[6] == '-' ? 7 : 8;
    day = FieldValue(text, len, dayPos, 2);
  } else {
    month = FieldValue(text, len, 4, 2);
    day = FieldValue(text, len, 6, 2);
  }
  double out = 0.0;
  if (!DateFromParts(static_cast<unsigned>(year), static_cast<unsigned>(month), static_cast<unsigned>(day), 0,
                     0, 0, &out))
    return 0.0;
  return out;
}
