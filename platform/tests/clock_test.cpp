/*
 * Checks tick counts, wall time and the hand-over from virtual to real time. A VirtualClockGuard
 * sets the time for its scope and moves it by Advance, so exact values can be expected without
 * sleeping.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include "testing/virtual_clock.h"

using namespace plat;

TEST(Clock, TickDifferencesSurviveTheWrap) {
  // The subtraction is modulo 2^32: 0xFFFFFFFB is 5 ticks before the wrap, and 5 more follow it,
  // giving 10.
  EXPECT_EQ(plat::TickDiff(5u, 0xFFFFFFFBu), 10u);
  EXPECT_EQ(plat::TickDiff(1000u, 400u), 600u);
}

TEST(Clock, TickCountWrapsAt32BitsWhileTheWideCountGoesOn) {
  // Starts 100 ticks before the wrap, so advancing by 250 leaves the 32-bit count at 150.
  morvex::test::VirtualClockGuard clock(0xFFFFFFFFull - 99);
  uint32_t before = GetTickCount();
  uint64_t before64 = GetTickCount64();
  EXPECT_EQ(before, 0xFFFFFF9Cu);
  clock.Advance(250);
  uint32_t after = GetTickCount();
  EXPECT_LT(after, before);
  EXPECT_EQ(after, 150u);
  EXPECT_EQ(TickDiff(after, before), 250u);
  EXPECT_EQ(GetTickCount64() - before64, 250u);
  EXPECT_EQ(GetCoarseTickCount(), after);
}

TEST(Clock, WallAndLocalTimeFollowTheVirtualClock) {
  // 2024-02-29 23:59:59.500 UTC
  morvex::test::VirtualClockGuard clock(1000, 1709251199500LL);
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wDayOfWeek, 4);  // Thursday
  EXPECT_EQ(st.wHour, 23);
  EXPECT_EQ(st.wMinute, 59);
  EXPECT_EQ(st.wSecond, 59);
  EXPECT_EQ(st.wMilliseconds, 500);
  // 59.500 s plus 600 ms crosses midnight out of a leap day, giving 1 March, 00:00:00.100.
  clock.Advance(600);
  GetSystemTime(&st);
  EXPECT_EQ(st.wMonth, 3);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wMilliseconds, 100);
  EXPECT_EQ(GetUnixTime(), 1709251200LL);
  SYSTEMTIME local;
  GetLocalTime(&local);  // whatever the zone, minutes and seconds agree with UTC here
  EXPECT_EQ(local.wSecond, st.wSecond);
  EXPECT_EQ(local.wMilliseconds, st.wMilliseconds);
}

TEST(Clock, LeavingTheVirtualClockNeverTurnsTimeBack) {
  uint64_t far = GetTickCount64() + 10000000;
  {
    morvex::test::VirtualClockGuard clock(far);
    EXPECT_EQ(GetTickCount64(), far);
  }
  EXPECT_GE(GetTickCount64(), far);
  // The coarse count runs on the same timeline: never behind where virtual time stood, never
  // ahead of the fine count read after it.
  for (int i = 0; i < 1000; ++i) {
    const uint32_t coarse = GetCoarseTickCount();
    // An unsigned difference in the lower half means "at or after"; a coarse count even one tick
    // behind would give 0xFFFFFFFF.
    EXPECT_LE(TickDiff(coarse, static_cast<uint32_t>(far)), 0x7FFFFFFFu);
    EXPECT_LE(TickDiff(GetTickCount(), coarse), 0x7FFFFFFFu) << "coarse tick ahead of the fine one";
  }
}
