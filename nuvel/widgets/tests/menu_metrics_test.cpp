#include "nuvel/widgets/menu_metrics.h"

#include <gtest/gtest.h>

namespace {

TEST(MenuMetricsTest, ColoursStayWithinTheirRange) {
  struct Case {
    const char* name;
    TColor got, want;
  } cases[] = {
      {"lighten 0 by 50", LightenColor(0x000000, 50), 0x808080},
      {"lighten capped at 100", LightenColor(0x102030, 250), 0xFFFFFF},
      {"lighten negative", LightenColor(0x102030, -200), 0x000000},
      {"darken", DarkenColor(0x405060, 16), 0x304250},
      {"darken below 0", DarkenColor(0x010101, 90), 0x000000},
      {"darken negative lightens, capped", DarkenColor(0xF0F0F0, -100), 0xFFFFFF},
      {"grey", GreyColor(0x306090, 10), 0x6A6A6A},
      {"grey at most 240", GreyColor(0xFFFFFF, 70), 0xF0F0F0},
      {"grey not below 0", GreyColor(0x000000, -70), 0x000000},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(MenuMetricsTest, ItemsAndBar) {
  TXPBarMenuMetrics m;
  m.BarStyle = bsBitmap;
  m.BarBitmapSet = true;
  std::vector<int> heights;
  for (int i = 0; i < 3; ++i) {
    auto item = m.MeasureItem(40, 13, 0, 0, false, false, true);
    EXPECT_EQ(item.height, 23);
    EXPECT_EQ(item.width, 40 + 24 + 10 + 22 + 2);
    heights.push_back(item.height);
  }
  EXPECT_EQ(m.BarHeight(heights, {false, false, false}), 69);
  EXPECT_EQ(m.MeasureItem(0, 13, 0, 0, true, false, true).height, 4);
  EXPECT_EQ(m.BarHeight({23, 23, 23}, {false, true, false}), 50);
  // Only ever grows what was passed in.
  EXPECT_EQ(m.MeasureItem(40, 13, 0, 0, false, false, true, {300, 40}).height, 40);
  // A fixed item height only with a bar.
  m.ItemHeight = 20;
  EXPECT_EQ(m.MeasureItem(40, 13, 0, 0, false, false, true).height, 20);
  m.BarStyle = bsNone;
  EXPECT_EQ(m.MeasureItem(40, 13, 0, 0, false, false, true).height, 23);
  EXPECT_EQ(m.MeasureItem(40, 13, 0, 0, false, false, true).width, 74);
  // A tall picture raises the item.
  EXPECT_EQ(m.MeasureItem(40, 13, 16, 32, false, false, true).height, 36);
}

TEST(MenuMetricsTest, BarColorStepAndBands) {
  TXPBarMenuMetrics m;
  m.SetBarColorStep(0);
  EXPECT_EQ(m.BarColorStep(), 1);
  m.SetBarColorStep(300);
  EXPECT_EQ(m.BarColorStep(), 255);
  m.SetBarColorStep(100);
  m.BarColorStart = 0x0000FF;
  m.BarColorEnd = 0x000000;
  for (int height : {69, 100, 1000, 1}) {
    SCOPED_TRACE(height);
    auto bands = m.GradientBands(height);
    ASSERT_FALSE(bands.empty());
    EXPECT_EQ(bands.front().top, 0);
    EXPECT_EQ(bands.front().color, 0x0000FF);
    int covered = 0;
    for (auto& b : bands) {
      EXPECT_EQ(b.top, covered);
      EXPECT_GT(b.height, 0);
      covered += b.height;
    }
    EXPECT_EQ(covered, height);  // also a bar lower than the steps
  }
  auto bands = m.GradientBands(1000);
  EXPECT_EQ(bands.size(), 100u);        // the step+1st band would lie below the bar
  EXPECT_EQ(bands[1].color, 0x0000FD);  // (0 - 255) / 100 = -2 a step
}

TEST(MenuMetricsTest, ItemGradientFadesFastOverTheIconColumn) {
  TXPBarMenuMetrics m;
  auto cols = m.ItemGradient(0x000000, 0, 60);
  ASSERT_EQ(cols.size(), 60u);
  EXPECT_EQ(cols[0], LightenColor(0, 1));
  EXPECT_EQ(cols[1], LightenColor(0, 4));
  EXPECT_EQ(cols[28], LightenColor(0, 1 + 28 * 3));
  EXPECT_EQ(cols[29], LightenColor(0, 86));  // past the column: one a step
  EXPECT_EQ(cols[59], LightenColor(0, 96));  // stops at 96
}

TEST(MenuMetricsTest, MenuBarSelectionColours) {
  // Light backgrounds keep the font's colour; dark ones get a light text.
  EXPECT_EQ(ContrastTextColor(0xF0F0F0, 0x123456), 0x123456);
  EXPECT_EQ(ContrastTextColor(0x00D000, 0x123456), 0x123456);  // green above 200
  EXPECT_EQ(ContrastTextColor(0x400000, 0x123456), LightenColor(0x400000, 90));
  // From the item outwards, each column lighter than the one before.
  auto shadow = TopSelectionShadow(0xC0C0C0);
  ASSERT_EQ(shadow.size(), 4u);
  EXPECT_EQ(shadow[0], DarkenColor(0xC0C0C0, 100));
  EXPECT_EQ(shadow[3], DarkenColor(0xC0C0C0, 10));
}

}  // namespace
