/*
 * Sets the process-wide counter with SetSerialCounter and checks the numbers that follow; the
 * counter outlives a single test, so each test sets it before taking its first number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "scrivener/SerialNumber.h"
#include "scrivener/TraceManager.h"

namespace {

TEST(SerialNumber, StartsWithinOneToHundredThenCountsUp) {
  SetSerialCounter(0);
  const int first = GetSerialNumber();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 100);
  EXPECT_EQ(GetSerialNumber(), first + 1);
  EXPECT_EQ(GetSerialNumber(), first + 2);
}

TEST(SerialNumber, WrapsWithoutOverflow) {
  // Past the largest positive value the numbers run on as 32-bit patterns; after the full
  // circle the counter starts afresh within 1..100.
  SetSerialCounter(0x7FFFFFFE);
  // 0x7FFFFFFE plus one is the largest int; the number after it is compared as uint32_t because
  // its pattern is negative as an int.
  EXPECT_EQ(GetSerialNumber(), 0x7FFFFFFF);
  EXPECT_EQ(static_cast<uint32_t>(GetSerialNumber()), 0x80000000u);
  SetSerialCounter(0xFFFFFFFE);
  EXPECT_EQ(GetSerialNumber(), -1);
  // 0 is still handed out as a number, and only the call after it picks a new start.
  EXPECT_EQ(GetSerialNumber(), 0);
  const int again = GetSerialNumber();
  EXPECT_GE(again, 1);
  EXPECT_LE(again, 100);
}

TEST(SerialNumber, UniqueAcrossThreads) {
  SetSerialCounter(0);
  constexpr int kThreads = 6;
  constexpr int kEach = 2000;
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(GetSerialNumber());
    });
  for (auto& th : threads) th.join();
  std::vector<int> all;
  for (auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));  // each thread sees them rise
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // 6 * 2000 distinct numbers without a gap span 11999 from first to last.
  EXPECT_EQ(all.back() - all.front(), kThreads * kEach - 1);  // no gaps either
}

}  // namespace
