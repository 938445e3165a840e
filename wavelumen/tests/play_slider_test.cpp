// The bar's arithmetic: thumbs, points, keys, seeks and the children's places by width.
#include <gtest/gtest.h>

#include "wavelumen/play_slider_math.h"

namespace wavelumen {
namespace {

CPlaySliderMath Slider(int32_t minimum, int32_t maximum, int32_t position, int32_t page = 10) {
  CPlaySliderMath m;
  m.SetRange(minimum, maximum);
  m.SetPageSize(page);
  m.SetPosition(position);
  return m;
}

TEST(PlaySliderMath, ThumbsStayInsideTheirChannel) {
  const BarRect channel = CPlaySliderMath::Channel(400, 21);
  EXPECT_EQ(channel, (BarRect{8, 8, 392, 12}));
  struct Case {
    int32_t min, max, pos;
    int progressX, volumeX70;
  };
  const Case cases[] = {
      {0, 100, 0, 13, 5},
      {0, 100, 50, 8 + 50 * 384 / 101 + 5, 50 * 60 / 101 + 5},
      // The end stops 5 short of the channel's right.
      {0, 100, 100, 387, 100 * 60 / 101 + 5},
      {0, 0, 0, 13, 5},
      {0, 65535, 65535, 387, 64},
      {10, 110, 60, 8 + 50 * 384 / 101 + 5, 50 * 60 / 101 + 5},
  };
  for (const Case& c : cases) {
    const CPlaySliderMath m = Slider(c.min, c.max, c.pos);
    EXPECT_EQ(m.ProgressThumbX(channel), c.progressX) << c.min << ".." << c.max << " at " << c.pos;
    EXPECT_EQ(m.VolumeThumbX(70), c.volumeX70) << c.min << ".." << c.max << " at " << c.pos;
  }
  // A client too narrow for its thumb still puts it at the start.
  EXPECT_EQ(Slider(0, 100, 100).VolumeThumbX(4), 5);
}

TEST(PlaySliderMath, APointGivesAPositionInsideTheRange) {
  const BarRect channel{8, 8, 108, 12};
  struct Case {
    int32_t min, max;
    int x;
    int32_t want;
  };
  const Case cases[] = {
      {0, 99, 58, 50},
      {0, 99, 8, 0},
      // Outside the channel: its ends, never a seek past the end.
      {0, 99, -40, 0},
      {0, 99, 500, 99},
      {0, 99, 108, 99},
      // A minimum above 0 counts from the minimum.
      {10, 109, 8, 10},
      {10, 109, 58, 60},
      {10, 109, 400, 109},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Slider(c.min, c.max, c.min).PositionFromPoint(c.x, channel), c.want)
        << c.min << ".." << c.max << " x " << c.x;
  }
  // A channel without width keeps the position (no division by zero).
  EXPECT_EQ(Slider(0, 100, 42).PositionFromPoint(30, BarRect{8, 8, 8, 12}), 42);
}

TEST(PlaySliderMath, KeysStepAndWrapAroundTheRange) {
  using M = CPlaySliderMath;
  struct Case {
    int32_t pos;
    M::Key key;
    int32_t want;
    M::Code code;
  };
  const Case cases[] = {
      {100, M::kPageDown, 9, M::kPageDownCode},
      {50, M::kPageDown, 60, M::kPageDownCode},
      {5, M::kPageUp, 96, M::kPageUpCode},
      {100, M::kRight, 0, M::kLineDown},
      {100, M::kDown, 0, M::kLineDown},
      {0, M::kLeft, 100, M::kLineUp},
      {0, M::kUp, 100, M::kLineUp},
      {40, M::kHome, 40, M::kNone},
      {40, M::kEnd, 40, M::kNone},
  };
  for (const Case& c : cases) {
    M m = Slider(0, 100, c.pos);
    EXPECT_EQ(m.KeyStep(c.key), c.code) << c.pos << " key " << c.key;
    EXPECT_EQ(m.Position(), c.want) << c.pos << " key " << c.key;
  }
  // A page larger than the range still lands inside it.
  M m = Slider(0, 3, 2, 10);
  m.KeyStep(M::kPageDown);
  EXPECT_GE(m.Position(), 0);
  EXPECT_LE(m.Position(), 3);
}

TEST(PlaySliderMath, AnEmptyRangeDoesNotSeek) {
  EXPECT_FALSE(Slider(0, 0, 0).SeekFraction().has_value());
  EXPECT_DOUBLE_EQ(*Slider(0, 200, 50).SeekFraction(), 0.25);
  EXPECT_DOUBLE_EQ(*Slider(0, 200, 200).SeekFraction(), 1.0);
}

TEST(BarLayout, ChildrenFollowTheBarWidth) {
  const BarLayout l = LayOutBar(400);
  // Ten buttons, four separators, the mute button and the volume slider take 355 pixels.
  EXPECT_EQ(l.placeholderWidth, 45);
  EXPECT_EQ(l.info, (BarRect{262, 2, 307, 24}));
  EXPECT_EQ(l.status, (BarRect{28, 28, 170, 43}));
  EXPECT_EQ(l.time, (BarRect{270, 28, 370, 43}));
  EXPECT_EQ(l.channelIcon, (BarRect{374, 26, 394, 43}));
  EXPECT_EQ(l.fileIcon, (BarRect{4, 26, 20, 43}));
  EXPECT_EQ(l.volume, (BarRect{330, 2, 400, 24}));
  // The mute button sits between the placeholder and the volume slider.
  EXPECT_EQ(l.volume.left, l.info.right + 23);
  EXPECT_EQ(LayOutBar(1000).placeholderWidth, 645);
}

// Narrower than its buttons (a 1x window of a small picture): the volume slider keeps its 70
// pixels at the right edge; the separators narrow first, then buttons from the right go.
TEST(BarLayout, ANarrowBarKeepsTheVolumeSliderWhole) {
  struct Case {
    int width, separator, buttons;
  } cases[] = {{355, 8, 10}, {354, 7, 10}, {327, 1, 10}, {323, 0, 10}, {320, 0, 9},
               {300, 0, 9},  {299, 0, 8},  {93, 0, 0},   {100, 0, 0}};
  for (const Case& c : cases) {
    const BarLayout l = LayOutBar(c.width);
    EXPECT_EQ(l.volume, (BarRect{c.width - 70, 2, c.width, 24})) << c.width;
    EXPECT_EQ(l.placeholderWidth, 0) << c.width;
    EXPECT_EQ(l.separatorWidth, c.separator) << c.width;
    EXPECT_EQ(l.leftButtonsShown, c.buttons) << c.width;
    // What is shown before the mute button fits before it.
    EXPECT_LE(c.buttons * 23 + 4 * c.separator, l.volume.left - 23) << c.width;
  }
}

}  // namespace
}  // namespace wavelumen
