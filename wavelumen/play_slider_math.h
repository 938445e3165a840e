#pragma once
// The arithmetic of the bar and its two sliders, apart from any drawing: where a thumb stands,
// which position a point gives, what a key does, where the bar's children go for a width.
#include <cstdint>
#include <optional>

namespace wavelumen {

struct BarRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  friend bool operator==(const BarRect&, const BarRect&) = default;
};

class CPlaySliderMath {
 public:
  enum Look { kProgress = 0, kVolume = 1 };
  enum Key { kPageUp, kPageDown, kLeft, kUp, kRight, kDown, kHome, kEnd };
  // Trackbar notification codes.
  enum Code {
    kLineUp = 0,
    kLineDown = 1,
    kPageUpCode = 2,
    kPageDownCode = 3,
    kThumbPosition = 4,
    kThumbTrack = 5,
    kEndTrack = 8,
    kNone = -1
  };

  void SetRange(int32_t minimum, int32_t maximum) {
    min_ = minimum;
    max_ = maximum < minimum ? minimum : maximum;
    pos_ = Clamp(pos_);
  }
  void SetPageSize(int32_t page) { page_ = page; }
  void SetLineSize(int32_t line) { line_ = line; }
  void SetPosition(int32_t position) { pos_ = Clamp(position); }
  int32_t Minimum() const { return min_; }
  int32_t Maximum() const { return max_; }
  int32_t Position() const { return pos_; }
  int32_t PageSize() const { return page_; }

  // The channel of a slider of this client size: as a trackbar lays it out, 8 pixels in from
  // each side, 4 high around the middle.
  static BarRect Channel(int width, int height);
  // Thumb centre x of the progress look: never past the channel's right end less 5.
  int ProgressThumbX(const BarRect& channel) const;
  // Thumb centre x of the volume look in a client `width` wide.
  int VolumeThumbX(int width) const;
  // The position a point x (client coordinates) stands for. A channel without width leaves the
  // position as it is; points outside the channel give its ends.
  int32_t PositionFromPoint(int x, const BarRect& channel) const;
  // A key: Page Up/Down by the page size, arrows by the line size, wrapping past the ends.
  // Returns the notification code (kNone for Home and End, which do nothing).
  Code KeyStep(Key key);
  // The fraction of the range a progress slider seeks to when let go; none for an empty range.
  std::optional<double> SeekFraction() const;

 private:
  int32_t Clamp(int32_t v) const { return v < min_ ? min_ : v > max_ ? max_ : v; }
  int64_t Span() const { return int64_t(max_) + 1 - min_; }

  int32_t min_ = 0, max_ = 100, pos_ = 0;
  int32_t page_ = 10, line_ = 1;
};

// Where the bar's children go for a bar client width W (a 48-pixel bar).
struct BarLayout {
  BarRect status, time, channelIcon, fileIcon;
  // The stretchable placeholder's width and the volume slider's rectangle.
  int placeholderWidth = 0;
  BarRect info, volume;
  // A bar narrower than its buttons first narrows the separators, then leaves out buttons from
  // the right of the ten before the placeholder; the mute button and the volume stay whole.
  int separatorWidth = 0;
  int leftButtonsShown = 0;
};

// Buttons, separators and placeholders of the toolbar, in order.
struct ToolItem {
  int id;  // 0: separator
  bool placeholder;
};
inline constexpr int kToolButtonWidth = 23;
inline constexpr int kToolButtonHeight = 22;
inline constexpr int kToolSeparatorWidth = 8;
inline constexpr int kVolumeWidth = 70;
inline constexpr int kLeftToolButtons = 10;
inline constexpr int kToolSeparators = 4;
// Ten buttons and four separators, the mute button and the volume slider.
inline constexpr int kFixedToolWidth = kLeftToolButtons * kToolButtonWidth +
                                       kToolSeparators * kToolSeparatorWidth + kToolButtonWidth +
                                       kVolumeWidth;

// The width of the time text's box in a bar wide enough for it (up to an hour's times).
inline constexpr int kTimeBoxWidth = 100;
// Between the status text and the time text where a narrow bar brings them together.
inline constexpr int kTextGap = 6;

// The bar in the width it really has: the volume slider always ends at its right edge, inside a
// page as well (raised above the toolbar it would leave the bar, where nothing shows it). The
// time text keeps its right end and takes at least the `timeTextWidth` its text needs; below 300
// pixels its box would reach into the status text's, and it takes just that width, the status
// text ending before it.
BarLayout LayOutBar(int width, int timeTextWidth = kTimeBoxWidth);

}  // namespace wavelumen
