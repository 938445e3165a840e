#include <gtest/gtest.h>

#include "platform/clock.h"

TEST(Clock, TickDifferencesSurviveTheWrap) {
  EXPECT_EQ(plat::TickDiff(5u, 0xFFFFFFFBu), 10u);
  EXPECT_EQ(plat::TickDiff(1000u, 400u), 600u);
}
