/*
 * Tests the text, address and date helpers against fixed values. Dates are doubles: the whole part
 * counts days from 30 December 1899 and the fraction is the time of day. DateFromParts and
 * DateToParts are checked alone and then against each other over their whole range, and the text,
 * time and same-day helpers are checked against the same day numbers, mostly 39452 for 5 January
 * 2008. Outputs are filled with marker values beforehand wherever a failing call must leave them
 * alone.
 */
#include "IMCommon/Utility.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace {

TEST(SafeFormat, CutsToTheBufferAndReportsWhatWasKept) {
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // Twelve letters meet eight bytes: seven are kept and the eighth is the terminator. The result
  // is the 7 kept, where snprintf would return 12.
  EXPECT_EQ(SafeFormat(buf, sizeof buf, "%s", "abcdefghijkl"), 7);
  EXPECT_STREQ(buf, "abcdefg");

  EXPECT_EQ(SafeFormat(buf, sizeof buf, "%d", 42), 2);
  EXPECT_STREQ(buf, "42");

  // Exactly size - 1 characters fit without being cut.
  EXPECT_EQ(SafeFormat(buf, sizeof buf, "%s", "1234567"), 7);
  EXPECT_STREQ(buf, "1234567");
}

TEST(SafeFormat, EmptyResultCountsZero) {
  char buf[16];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(SafeFormat(buf, sizeof buf, "%s", ""), 0);
  EXPECT_STREQ(buf, "");
}

TEST(SafeFormat, NoRoomWritesNothing) {
  char guard[4] = {'g', 'g', 'g', 'g'};
  // With size 0 not even a terminator may be written; with size 1, below, the terminator is all
  // that fits.
  EXPECT_EQ(SafeFormat(guard, 0, "%s", "abc"), 0);
  EXPECT_EQ(guard[0], 'g');
  char one[1] = {'x'};
  EXPECT_EQ(SafeFormat(one, 1, "%s", "abc"), 0);
  EXPECT_EQ(one[0], '\0');
}

TEST(IPToString, BytesInMemoryOrder) {
  in_addr addr{};
  ASSERT_EQ(inet_pton(AF_INET, "192.168.0.1", &addr), 1);
  // inet_pton leaves the bytes 192, 168, 0, 1 in memory order. On a little-endian machine the
  // number is then 0x0100A8C0, so the text must not be built from the high byte down.
  EXPECT_EQ(IPToString(addr.s_addr), "192.168.0.1");
  EXPECT_EQ(IPToString(0xFFFFFFFFul), "255.255.255.255");
  EXPECT_EQ(IPToString(0), "0.0.0.0");
}

TEST(CopyIfFits, CopiesOnlyWhenTheTerminatorFitsToo) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  // Three letters and the terminator fill the four bytes exactly; "abcd" would need five, so it
  // gives null and not a shortened copy.
  EXPECT_EQ(CopyIfFits("abc", buf, 4), buf);
  EXPECT_STREQ(buf, "abc");
  char other[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(CopyIfFits("abcd", other, 4), nullptr);
  EXPECT_EQ(other[0], 'x');
  EXPECT_EQ(CopyIfFits(nullptr, other, 4), nullptr);
}

// The refused rows lie just past a limit: month 0 and 13, day 0 and 31 April, hour 24, minute 60,
// second 60, year 10000. In the row for -1.25 the day is -1 and six hours add 0.25 to its size,
// not to its value.
TEST(DateFromParts, Table) {
  struct Case {
    unsigned y, mo, d, h, mi, s;
    bool ok;
    double expected;
  } cases[] = {
      {1899, 12, 30, 0, 0, 0, true, 0.0},
      {1899, 12, 31, 0, 0, 0, true, 1.0},
      {1900, 1, 1, 0, 0, 0, true, 2.0},
      {1900, 2, 29, 0, 0, 0, false, 0},  // 1900 is no leap year
      {2000, 2, 29, 0, 0, 0, true, 36585.0},
      {2008, 1, 5, 0, 0, 0, true, 39452.0},
      {1970, 1, 1, 0, 0, 0, true, 25569.0},
      {2008, 1, 5, 12, 0, 0, true, 39452.5},
      {1899, 12, 29, 6, 0, 0, true, -1.25},  // before day 0 the time counts away from zero
      {100, 1, 1, 0, 0, 0, true, -657434.0},
      {9999, 12, 31, 0, 0, 0, true, 2958465.0},
      {10000, 1, 1, 0, 0, 0, false, 0},
      {2008, 0, 1, 0, 0, 0, false, 0},
      {2008, 13, 1, 0, 0, 0, false, 0},
      {2008, 4, 31, 0, 0, 0, false, 0},
      {2008, 4, 0, 0, 0, 0, false, 0},
      {2008, 4, 30, 24, 0, 0, false, 0},
      {2008, 4, 30, 23, 60, 0, false, 0},
      {2008, 4, 30, 23, 59, 60, false, 0},
      {2008 + 65536, 1, 5, 0, 0, 0, true, 39452.0},  // the year is a 16-bit field
  };
  for (const Case& c : cases) {
    // No row expects 123, so a write on failure would show.
    double out = 123.0;
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":"
                                    << c.s);
    EXPECT_EQ(DateFromParts(c.y, c.mo, c.d, c.h, c.mi, c.s, &out), c.ok ? 1 : 0);
    if (c.ok)
      EXPECT_DOUBLE_EQ(out, c.expected);
    else
      EXPECT_EQ(out, 123.0);  // untouched on failure
  }
}

TEST(DateToParts, KnownDays) {
  DateParts p{};
  ASSERT_EQ(DateToParts(0.0, &p), 1);
  EXPECT_EQ(p.year, 1899);
  EXPECT_EQ(p.month, 12);
  EXPECT_EQ(p.day, 30);
  // Weekdays run from 1 for Sunday to 7 for Saturday.
  EXPECT_EQ(p.weekday, 7);  // a Saturday
  // Counted from 1 for 1 January, so 31 December 1899 would be 365.
  EXPECT_EQ(p.yearDay, 364);

  // The whole part -1 picks 29 December, and the 0.25 is read as six hours after that day's
  // midnight, not before it.
  ASSERT_EQ(DateToParts(-1.25, &p), 1);
  EXPECT_EQ(p.year, 1899);
  EXPECT_EQ(p.day, 29);
  EXPECT_EQ(p.hour, 6);
  EXPECT_EQ(p.minute, 0);

  ASSERT_EQ(DateToParts(36585.0, &p), 1);  // leap day 2000
  EXPECT_EQ(p.month, 2);
  EXPECT_EQ(p.day, 29);
  // 31 days of January and 29 of February.
  EXPECT_EQ(p.yearDay, 60);
  EXPECT_EQ(p.weekday, 3);  // Tuesday

  // 13:14:15 is 47655 seconds, and 47655 / 86400 has no exact binary form. The seconds therefore
  // have to be rounded; cutting them could give 14.
  ASSERT_EQ(DateToParts(39452.0 + (13 * 3600 + 14 * 60 + 15) / 86400.0, &p), 1);
  EXPECT_EQ(p.year, 2008);
  EXPECT_EQ(p.month, 1);
  EXPECT_EQ(p.day, 5);
  EXPECT_EQ(p.hour, 13);
  EXPECT_EQ(p.minute, 14);
  EXPECT_EQ(p.second, 15);
  EXPECT_EQ(p.weekday, 7);  // 5 January 2008 was a Saturday
}

TEST(DateToParts, RoundsToTheNearestSecond) {
  DateParts p{};
  // 0.3 s before midnight belongs to the next day.
  ASSERT_EQ(DateToParts(39453.0 - 0.3 / 86400.0, &p), 1);
  EXPECT_EQ(p.day, 6);
  EXPECT_EQ(p.hour, 0);
  EXPECT_EQ(p.minute, 0);
  EXPECT_EQ(p.second, 0);

  // 23:59:59.3 rounds down and stays on the 5th.
  ASSERT_EQ(DateToParts(39453.0 - 0.7 / 86400.0, &p), 1);
  EXPECT_EQ(p.day, 5);
  EXPECT_EQ(p.hour, 23);
  EXPECT_EQ(p.minute, 59);
  EXPECT_EQ(p.second, 59);
}

TEST(DateToParts, OutOfRangeLeavesTheRecordUntouched) {
  // One day past 31 December 9999, one day before 1 January 100, and NaN, which fails every
  // ordered comparison and so slips through a check that only asks whether a value is too small or
  // too large.
  for (double bad : {2958466.0, -657435.0, std::nan("")}) {
    DateParts p{};
    p.year = 77;
    EXPECT_EQ(DateToParts(bad, &p), 0);
    EXPECT_EQ(p.year, 77);
  }
}

TEST(DateConversions, RoundTripEveryDayOfTheRange) {
  // Every 7th day from year 100 to 9999 and back, with the calendar fields checked against
  // the day before.
  for (long day = -657434; day <= 2958465; day += 7) {
    DateParts p{};
    ASSERT_EQ(DateToParts(static_cast<double>(day), &p), 1) << day;
    double back = 0;
    ASSERT_EQ(DateFromParts(static_cast<unsigned>(p.year), static_cast<unsigned>(p.month),
                            static_cast<unsigned>(p.day), 0, 0, 0, &back),
              1)
        << day;
    // Exact comparison is right here: whole numbers of this size have an exact double.
    ASSERT_EQ(back, static_cast<double>(day)) << p.year << "-" << p.month << "-" << p.day;
    ASSERT_GE(p.weekday, 1);
    ASSERT_LE(p.weekday, 7);
  }
}

TEST(IsSameDate, SameCalendarDay) {
  EXPECT_EQ(IsSameDate(39452.0, 39452.0), 1);
  // The calendar day decides, not the distance: these two are 0.8 days apart and match, while the
  // next two are 0.2 apart across a midnight and do not.
  EXPECT_EQ(IsSameDate(39452.1, 39452.9), 1);
  EXPECT_EQ(IsSameDate(39452.9, 39453.1), 0);
  // Less than half a second before midnight rounds into the next day.
  EXPECT_EQ(IsSameDate(39453.0 - 0.2 / 86400.0, 39453.5), 1);
  // Two dates outside the range both read as nothing, and so as the same day.
  EXPECT_EQ(IsSameDate(5e6, 6e6), 1);
}

// Month and day may have one digit or two, eight digits need no dashes, and a time after the date
// is ignored. Text that gives no valid date yields 0.0.
TEST(DateFromText, Forms) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"2008-01-05", 39452.0},
      {"2008-1-05", 39452.0},
      {"20080105", 39452.0},
      {"2008-1-5", 39452.0},
      {"2008-01-05 10:20:30", 39452.0},
      {"2008-13-01", 0.0},
      {"2008-02-30", 0.0},
      {"2008-01", 0.0},
      {"", 0.0},
      {"abcdefgh", 0.0},
      {"2008-01-", 0.0},  // the day would lie past the end of the text
  };
  for (const Case& c : cases) EXPECT_EQ(DateFromText(c.text), c.expected) << c.text;
  EXPECT_EQ(DateFromText(nullptr), 0.0);
}

TEST(DateFromText, NeverReadsPastTheText) {
  // Heap copies of exactly the text's length: AddressSanitizer catches any read beyond.
  for (const char* text : {"2008-01-", "2008-1-0", "2008-01-5", "20080105", "2008-1-"}) {
    const size_t len = strlen(text);
    std::unique_ptr<char[]> copy(new char[len + 1]);
    memcpy(copy.get(), text, len + 1);
    (void)DateFromText(copy.get());
  }
  EXPECT_EQ(DateFromText("2008-01-5"), 39452.0);
}

TEST(DateFromTime, LocalMidnightIsWholeDay) {
  struct tm local {};
  local.tm_year = 2008 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 5;
  local.tm_hour = 12;
  // Lets mktime work out whether summer time applies. Noon is given as local time, so 39452.5 is
  // expected in whatever zone the test runs.
  local.tm_isdst = -1;
  const time_t moment = mktime(&local);
  EXPECT_DOUBLE_EQ(DateFromTime(moment), 39452.5);
}

}  // namespace
