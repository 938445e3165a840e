#include "perchlight/speed_limits.h"

#include <gtest/gtest.h>

namespace perchlight {
namespace {

TEST(SpeedLimits, SharesOfTheLineRate) {
  struct Case {
    const char* lineType;
    const char* choice;
    uint32_t upload, download;
  } cases[] = {
      {"0", "3", 39321, 157286},     // 60 % of the first line type
      {"", "3", 39321, 157286},      // missing: line type 0
      {"1", "1", 26214, 26214},      //
      {"2", "4", 5734, 5734},        //
      {"3", "2", 5242880, 5242880},  //
      {"4", "4", 52428, 104857},     //
      {"0", "5", 0, 0},              // automatic applies as no limit
      {"0", "0", 0, 0},              //
      {"9", "3", 39321, 157286},     // outside the table: line type 0
      {"-1", "3", 39321, 157286},    //
      {"abc", "3", 39321, 157286},   //
      {"0", "7", 0, 0},              // an unknown choice is no limit
      {"0", "-1", 0, 0},             //
  };
  for (const Case& c : cases) {
    RateLimits l =
        ComputeRateLimits(PercentOfChoice(LimitChoiceFromText(c.choice)), LineTypeFromText(c.lineType));
    EXPECT_EQ(l.upload, c.upload) << c.lineType << "/" << c.choice;
    EXPECT_EQ(l.download, c.download) << c.lineType << "/" << c.choice;
  }
  EXPECT_EQ(ComputeRateLimits(-1, 3).download, 0u);
  EXPECT_EQ(ComputeRateLimits(100, 3).download, 13107200u);
}

}  // namespace
}  // namespace perchlight
