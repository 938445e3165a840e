/*
 * Works out the colours and sizes of a flat menu and draws nothing itself. Colour helpers split a
 * value into channels, compute on plain ints and repack through Rgb, whose clamping keeps an
 * overshoot from spilling into the neighbouring channel. The const methods read the object's
 * public settings and keep no results. BarHeight sums item heights such as MeasureItem returns,
 * and its total can serve as the height GradientBands divides up.
 */
#include "nuvel/widgets/menu_metrics.h"

#include <algorithm>
#include <cmath>

namespace {

int R(TColor c) { return c & 0xFF; }
int G(TColor c) { return (c >> 8) & 0xFF; }
int B(TColor c) { return (c >> 16) & 0xFF; }
int Clamp(int v, int hi = 255) { return std::clamp(v, 0, hi); }
TColor Rgb(int r, int g, int b) { return Clamp(r) | (Clamp(g) << 8) | (Clamp(b) << 16); }

}  // namespace

TColor LightenColor(TColor c, int p) {
  p = std::min(p, 100);
  // With p = 90 a channel of 0 becomes lround(229.5) = 230, while 255 stays 255.
  auto ch = [p](int v) { return v + static_cast<int>(std::lround((255 - v) * p / 100.0)); };
  return Rgb(ch(R(c)), ch(G(c)), ch(B(c)));
}

TColor DarkenColor(TColor c, int p) { return Rgb(R(c) - p, G(c) - p + 2, B(c) - p); }

TColor GreyColor(TColor c, int p) {
  int v = Clamp((R(c) + G(c) + B(c)) / 3 + p, 240);
  return Rgb(v, v, v);
}

TColor ShortcutTextColor(TColor text) { return Rgb(R(text) + 40, G(text) + 40, B(text) + 40); }

TColor DefaultItemShadow(TColor background, int pass) {
  // Darkest next to the text, fading out with distance.
  static constexpr int kDepth[] = {0, 60, 35, 15};
  // Clamping keeps the index inside the table and means its entry 0 is not read.
  return DarkenColor(background, kDepth[std::clamp(pass, 1, 3)]);
}

TColor ContrastTextColor(TColor background, TColor fontColor) {
  // Green is tested apart from the red and blue average, so pure yellow (average 127, green 255)
  // still counts as light.
  if ((R(background) + B(background)) / 2 > 150 || G(background) > 200) return fontColor;
  return LightenColor(background, 90);
}

std::vector<TColor> TopSelectionShadow(TColor menuBarColor) {
  return {DarkenColor(menuBarColor, 100), DarkenColor(menuBarColor, 60), DarkenColor(menuBarColor, 30),
          DarkenColor(menuBarColor, 10)};
}

// The lower bound of 1 matters because GradientBands divides by this value.
void TXPBarMenuMetrics::SetBarColorStep(int step) { barColorStep_ = std::clamp(step, 1, 255); }

bool TXPBarMenuMetrics::HasBar() const {
  return (BarStyle == bsText && BarCaptionSet) || (BarStyle == bsBitmap && BarBitmapSet);
}

TMenuItemMeasure TXPBarMenuMetrics::MeasureItem(int textWidth, int textHeight, int pictureWidth,
                                                int pictureHeight, bool separator, bool topItem,
                                                bool outsideMainMenu, TMenuItemMeasure in) const {
  if (outsideMainMenu) pictureWidth = std::max(pictureWidth, IconWidth);
  int w, h;
  if (separator) {
    w = pictureWidth + 10;
    h = 4;
  } else {
    w = textWidth + pictureWidth + 10;
    // A text 13 high gives 13 + lround(9.75) = 23.
    h = textHeight + static_cast<int>(std::lround(0.75 * textHeight));
    h = std::max(h, pictureHeight + 4);
  }
  TMenuItemMeasure out{std::max(in.width, w), std::max(in.height, h)};
  if (HasBar()) {
    if (!topItem) out.width += BarWidth + 2;
    // A fixed ItemHeight replaces the height of separators too, as in BarHeight.
    if (ItemHeight != 0) out.height = ItemHeight;
  }
  return out;
}

int TXPBarMenuMetrics::BarHeight(const std::vector<int>& itemHeights,
                                 const std::vector<bool>& separators) const {
  int sum = 0;
  for (size_t i = 0; i < itemHeights.size(); ++i) {
    bool sep = i < separators.size() && separators[i];
    sum += ItemHeight != 0 ? ItemHeight : sep ? 4 : itemHeights[i];
  }
  return sum;
}

std::vector<TXPBarMenuMetrics::Band> TXPBarMenuMetrics::GradientBands(int barHeight) const {
  std::vector<Band> bands;
  // Past this check the loop adds at least one band, which bands.back() relies on.
  if (barHeight <= 0) return bands;
  const int steps = barColorStep_;
  const int dr = (R(BarColorEnd) - R(BarColorStart)) / steps,
            dg = (G(BarColorEnd) - G(BarColorStart)) / steps,
            db = (B(BarColorEnd) - B(BarColorStart)) / steps;
  // A bar lower than the steps gets one-pixel bands, fewer of them.
  const int bandHeight = std::max(1, barHeight / steps);
  // With 100 steps, a height of 250 gives 101 bands of 2, the last at 200 and then stretched to
  // 50; a height of 50 gives 50 bands of 1.
  for (int k = 0, top = 0; k <= steps && top < barHeight; ++k, top += bandHeight) {
    int h = std::min(bandHeight, barHeight - top);
    bands.push_back(
        {top, h, Rgb(R(BarColorStart) + k * dr, G(BarColorStart) + k * dg, B(BarColorStart) + k * db)});
  }
  // The last band reaches the bottom.
  Band& last = bands.back();
  last.height = barHeight - last.top;
  return bands;
}

std::vector<TColor> TXPBarMenuMetrics::ItemGradient(TColor iconBack, int left, int width) const {
  std::vector<TColor> cols;
  int s = 0;
  for (int off = 0; off < width; ++off) {
    // Lightening climbs three times faster across the icon: with left 0 and IconWidth 24, s is 1
    // at column 0, 85 at column 28 and 96 from column 39 on.
    if (s < 96) s += (off > left && off < left + IconWidth + 5) ? 3 : 1;
    s = std::min(s, 96);
    cols.push_back(LightenColor(iconBack, s));
  }
  return cols;
}
