// Where notices go and how they move, without a display.
#include "nuvel/widgets/popup_stack.h"

#include <gtest/gtest.h>

namespace {

const TScreenRect kScreen{0, 0, 1024, 768};
// The four numbers are left, top, right and bottom, not a width and height; with a left of 40
// below, the right edge is still 1024.
const TScreenRect kWorkBottom{0, 0, 1024, 738};

// With these values a notice takes 128 + 2 = 130 pixels of the stack, and its left edge is 1024 -
// 196 - 16 = 812.
TPopUpSettings MainWindowSettings() {
  TPopUpSettings s;
  s.Width = 196, s.Height = 128, s.ScrollSpeed = 9, s.PopupMarge = 2, s.PopupStartX = 16, s.PopupStartY = 2;
  return s;
}

// Steps until the notice is shown; the extents seen after each step.
std::vector<int> SlideIn(TNoticeMotion& m, uint64_t& now, bool vertical) {
  std::vector<int> seen;
  // The time is passed by reference, so the caller learns when the notice was fully shown. A
  // notice that starts out shown gives an empty list.
  while (m.phase() == TNoticeMotion::SlidingIn) {
    now += TNoticeMotion::kStepMs;
    m.Advance(now);
    seen.push_back(vertical ? m.height() : m.width());
  }
  return seen;
}

}  // namespace

TEST(PopUpStack, NoticesStackUpUntilTheWorkAreaIsFull) {
  TPopUpStack stack;
  auto s = MainWindowSettings();
  std::vector<int> tops;
  for (int i = 0; i < 5; ++i) {
    auto m = stack.ShowPopUp(s, tbBottom, kWorkBottom, 0);
    ASSERT_TRUE(m);
    // Time starts at 0 again for each notice, as each motion keeps its own clock.
    uint64_t now = 0;
    SlideIn(*m, now, true);
    tops.push_back(m->top());
    EXPECT_EQ(m->left(), 1024 - 196 - 16);
  }
  // The first top is 738 - 2 - 128 = 608, and each further notice stands 130 higher.
  EXPECT_EQ(tops, (std::vector<int>{608, 478, 348, 218, 88}));
  EXPECT_FALSE(stack.ShowPopUp(s, tbBottom, kWorkBottom, 0));  // 738 - (650 + 128 + 2) < 0
  EXPECT_EQ(stack.PopUpCount(), 5);

  // While one is open the stack keeps growing; once all are gone it starts again.
  for (int i = 0; i < 4; ++i) stack.NoticeClosed();
  // One notice is still open, so the offset stays at 650 and the free places of the four closed
  // ones are not used again.
  EXPECT_FALSE(stack.ShowPopUp(s, tbBottom, kWorkBottom, 0));
  stack.NoticeClosed();
  auto again = stack.ShowPopUp(s, tbBottom, kWorkBottom, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stackOffset(), 0);

  // Another task bar edge resets count and stacking.
  stack.ShowPopUp(s, tbBottom, kWorkBottom, 0);
  auto moved = stack.ShowPopUp(s, tbTop, TScreenRect{0, 30, 1024, 768}, 0);
  ASSERT_TRUE(moved);
  // Two notices are still open at the bottom edge, yet the change of edge starts at offset 0 with
  // a count of 1.
  EXPECT_EQ(moved->stackOffset(), 0);
  EXPECT_EQ(stack.PopUpCount(), 1);
}

TEST(PopUpStack, EachEdgePlacesAndGrowsFromTheTaskBar) {
  auto s = MainWindowSettings();
  struct Case {
    int edge;
    TScreenRect work;
    int left, top;  // when shown
    int collapsedLeft, collapsedTop, collapsedWidth, collapsedHeight;
  } cases[] = {
      {tbLeft, {40, 0, 1024, 768}, 56, 768 - 2 - 128, 56, 638, 1, 128},
      {tbTop, {0, 30, 1024, 768}, 1024 - 196 - 16, 32, 812, 32, 196, 1},
      {tbRight, {0, 0, 984, 768}, 984 - 196 - 16, 638, 984 - 16, 638, 1, 128},
      {tbBottom, {0, 0, 1024, 738}, 812, 608, 812, 736, 196, 1},
  };
  // At the left and top the near edge stays put and only the size grows: 40 + 16 = 56, 30 + 2 =
  // 32. At the right and bottom the position moves back as the notice grows: the top goes from 738
  // - 2 = 736 to 736 - 128 = 608.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge);
    TPopUpStack stack;
    auto m = stack.ShowPopUp(s, c.edge, c.work, 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::make_tuple(m->left(), m->top(), m->width(), m->height()),
              std::make_tuple(c.collapsedLeft, c.collapsedTop, c.collapsedWidth, c.collapsedHeight));
    uint64_t now = 0;
    bool vertical = c.edge == tbTop || c.edge == tbBottom;
    auto steps = SlideIn(*m, now, vertical);
    int full = vertical ? 128 : 196;
    EXPECT_EQ(steps.back(), full);
    // Growth starts at 1 and goes by 9. For 128 that is (127 + 8) / 9 = 15 steps, for 196 it is
    // (195 + 8) / 9 = 22. An extent that divides evenly would count one step more.
    EXPECT_EQ(steps.size(), static_cast<size_t>((full - 1 + 8) / 9 + (((full - 1) % 9) ? 0 : 1)));
    EXPECT_EQ(std::make_tuple(m->left(), m->top(), m->width(), m->height()),
              std::make_tuple(c.left, c.top, 196, 128));
  }
  EXPECT_EQ(TaskbarEdgeOf(kScreen, {40, 0, 1024, 768}), tbLeft);
  EXPECT_EQ(TaskbarEdgeOf(kScreen, {0, 30, 1024, 740}), tbTop);  // cuts most at the top
  // With nothing cut off at any side, the bottom is the answer.
  EXPECT_EQ(TaskbarEdgeOf(kScreen, kScreen), tbBottom);
}

TEST(PopUpStack, SlidesInWaitsAndSlidesOut) {
  auto s = MainWindowSettings();
  TPopUpStack stack;
  // Starting at 1000 and not 0 shows that steps are counted from the time the notice was made.
  auto m = stack.ShowPopUp(s, tbBottom, kWorkBottom, 1000);
  uint64_t now = 1000;
  auto heights = SlideIn(*m, now, true);
  std::vector<int> expected;
  for (int h = 10; h < 128; h += 9) expected.push_back(h);
  expected.push_back(128);
  EXPECT_EQ(heights, expected);  // 1, 10, 19, ... 127 in 14 steps, the 15th sets 128
  EXPECT_EQ(now, 1000u + 15 * 25);
  EXPECT_EQ(m->phase(), TNoticeMotion::Shown);
  // The wait of 10000 runs from the step that reached full size, at 1375. At 11374 the notice
  // still stands, at 11375 it begins to leave.
  m->Advance(now + 9999);
  EXPECT_EQ(m->phase(), TNoticeMotion::Shown);
  m->Advance(now + 10000);
  EXPECT_EQ(m->phase(), TNoticeMotion::SlidingOut);
  // 128 - 9k stays above 0 for k up to 14; the 15th step closes.
  m->Advance(now + 10000 + 14 * 25);
  // One call makes up all 14 steps that have fallen due: 128 - 14 * 9 = 2. The top moves down by
  // the same 126, which keeps the lower edge at 736.
  EXPECT_EQ(m->height(), 2);
  EXPECT_EQ(m->top(), 608 + 126);
  m->Advance(now + 10000 + 15 * 25);
  EXPECT_EQ(m->phase(), TNoticeMotion::Closed);
}

TEST(PopUpStack, WithoutScrollingAtFullSizeAtOnceAndTimeOutsBounded) {
  auto s = MainWindowSettings();
  s.AllowScroll = false;
  s.TimeOut = 0;  // would never close: one second
  TPopUpStack stack;
  auto m = stack.ShowPopUp(s, tbBottom, kWorkBottom, 0);
  EXPECT_EQ(m->phase(), TNoticeMotion::Shown);
  EXPECT_EQ(std::make_tuple(m->top(), m->height()), std::make_tuple(608, 128));
  EXPECT_EQ(m->NextDue(), 1000u);
  m->Advance(1000);
  EXPECT_EQ(m->phase(), TNoticeMotion::SlidingOut);
  // Sliding out still goes by steps although scrolling in is off: 128 - 9 = 119.
  m->Advance(1000 + 25);
  EXPECT_EQ(m->height(), 119);

  // Without cascading every notice takes the start position.
  s.Cascade = false;
  TPopUpStack flat;
  flat.ShowPopUp(s, tbBottom, kWorkBottom, 0);
  // With cascading the second notice would stand at 478.
  EXPECT_EQ(flat.ShowPopUp(s, tbBottom, kWorkBottom, 0)->top(), 608);
}

TEST(PopUpStack, GradientBlendsWithoutDividingByZero) {
  struct Case {
    uint32_t c1, c2;
    int n, d;
    uint32_t expected;
  } cases[] = {
      {0xFFCC99, 0xFFFFFF, 1, 129, 0xFFCC99},    // first row
      {0xFFCC99, 0xFFFFFF, 129, 129, 0xFFFFFF},  // last row
      {0xFFCC99, 0xFFFFFF, 65, 129, 0xFFE6CC},   // half way: 0x99 + 51 (rounded) = 0xCC
      {0xFFCC99, 0xFFFFFF, 1, 1, 0xFFCC99},      // extent 0
      {0x000000, 0x0000FF, 2, 3, 0x000080},      // 127.5 rounds up
  };
  // The share of the second colour is (n - 1) / (d - 1), so row 1 is pure c1 and row d pure c2.
  // Row 65 of 129 gives 64 / 128, a half: green goes from 204 to 229.5, rounded to 230 or 0xE6.
  // With d = 1 the divisor would be 0, and c1 is the answer.
  for (const auto& c : cases) EXPECT_EQ(BlendColor(c.c1, c.c2, c.n, c.d), c.expected) << c.n << "/" << c.d;
}
