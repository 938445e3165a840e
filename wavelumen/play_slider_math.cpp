#include "wavelumen/play_slider_math.h"

#include <algorithm>

namespace wavelumen {

BarRect CPlaySliderMath::Channel(int width, int height) {
  const int middle = height / 2;
  return {8, middle - 2, std::max(8, width - 8), middle + 2};
}

int CPlaySliderMath::ProgressThumbX(const BarRect& channel) const {
  const int64_t span = Span();
  const int64_t offset = span > 0 ? int64_t(pos_ - min_) * channel.Width() / span : 0;
  const int64_t x = channel.left + offset + 5;
  return int(std::min<int64_t>(x, channel.right - 5));
}

int CPlaySliderMath::VolumeThumbX(int width) const {
  const int64_t span = Span();
  return int((span > 0 ? int64_t(pos_ - min_) * std::max(0, width - 10) / span : 0) + 5);
}

int32_t CPlaySliderMath::PositionFromPoint(int x, const BarRect& channel) const {
  const int w = channel.Width();
  if (w <= 0) return pos_;
  const int64_t offset = std::clamp<int64_t>(int64_t(x) - channel.left, 0, w);
  return Clamp(int32_t(min_ + Span() * offset / w));
}

CPlaySliderMath::Code CPlaySliderMath::KeyStep(Key key) {
  int64_t next = pos_;
  Code code = kNone;
  switch (key) {
    case kPageUp:
      next -= page_, code = kPageUpCode;
      break;
    case kPageDown:
      next += page_, code = kPageDownCode;
      break;
    case kLeft:
    case kUp:
      next -= line_, code = kLineUp;
      break;
    case kRight:
    case kDown:
      next += line_, code = kLineDown;
      break;
    case kHome:
    case kEnd:
      return kNone;
  }
  // Past an end the position comes round by the range's size, as the bar always did.
  const int64_t span = Span();
  if (span > 0) {
    while (next > max_) next -= span;
    while (next < min_) next += span;
  }
  pos_ = Clamp(int32_t(next));
  return code;
}

std::optional<double> CPlaySliderMath::SeekFraction() const {
  if (max_ <= 0) return std::nullopt;
  return double(std::clamp(pos_, 0, max_)) / max_;
}

BarLayout LayOutBar(int width, int timeTextWidth) {
  const int w = width;
  BarLayout l;
  l.status = {28, 28, 170, 43};
  l.time = {w - 130, 28, w - 30, 43};
  // A time text wider than its box (an hour or more) takes the room it needs to its left.
  const int timeLeft = l.time.right - std::max(0, timeTextWidth);
  l.time.left = std::min(l.time.left, timeLeft);
  if (l.time.left < l.status.right) {
    l.time.left = std::min(l.time.right, std::max(l.status.left, timeLeft));
    l.status.right = std::max(l.status.left, l.time.left - kTextGap);
  }
  l.channelIcon = {w - 26, 26, w - 6, 43};
  l.fileIcon = {4, 26, 20, 43};
  l.placeholderWidth = std::max(0, w - kFixedToolWidth);
  l.separatorWidth = kToolSeparatorWidth;
  l.leftButtonsShown = kLeftToolButtons;
  int shortBy = std::max(0, kFixedToolWidth - w);
  if (shortBy > 0) {
    const int narrower = std::min(kToolSeparatorWidth, (shortBy + kToolSeparators - 1) / kToolSeparators);
    l.separatorWidth -= narrower;
    shortBy = std::max(0, shortBy - kToolSeparators * narrower);
    l.leftButtonsShown = std::max(0, kLeftToolButtons - (shortBy + kToolButtonWidth - 1) / kToolButtonWidth);
  }
  // Play, pause, stop | previous, next | 1x, 2x, full | open | link: ten buttons before the
  // stretchable placeholder with four separators; after it the mute button and the volume.
  constexpr int kToolTop = 2;
  const int volumeLeft = std::max(0, w - kVolumeWidth);
  l.volume = {volumeLeft, kToolTop, volumeLeft + kVolumeWidth, kToolTop + kToolButtonHeight};
  const int infoRight = std::max(0, volumeLeft - kToolButtonWidth);
  l.info = {infoRight - l.placeholderWidth, kToolTop, infoRight, kToolTop + kToolButtonHeight};
  return l;
}

}  // namespace wavelumen
