#pragma once
// The flat menu look's arithmetic: colours derived from the system's, item measures, the
// side bar's colour bands. Colours are 0x00BBGGRR values.
#include <cstdint>
#include <vector>

using TColor = int32_t;

// Each channel v + round((255 - v) * p / 100), p capped at 100; results within 0..255.
TColor LightenColor(TColor c, int p);
// Red and blue v - p, green v - p + 2, each within 0..255 (a negative p lightens).
TColor DarkenColor(TColor c, int p);
// Grey of level (r + g + b) / 3 + p, within 0..240.
TColor GreyColor(TColor c, int p);

// The text colour of a selected menu-bar item on `background`: the font's colour on a light
// background, else the background lightened by 90.
TColor ContrastTextColor(TColor background, TColor fontColor);
// The four columns of a selected menu-bar item's shadow, from the item outwards.
std::vector<TColor> TopSelectionShadow(TColor menuBarColor);

// A default item's text shadow, pass 1 nearest the text to pass 3 farthest, each a shade of
// the background it falls on.
TColor DefaultItemShadow(TColor background, int pass);
// A shortcut's text: the item's text colour with 40 added to each channel (at most 255).
TColor ShortcutTextColor(TColor text);

enum TBarStyle { bsText, bsBitmap, bsNone };

struct TMenuItemMeasure {
  int width = 0;
  int height = 0;
};

class TXPBarMenuMetrics {
 public:
  int IconWidth = 24;
  int ItemHeight = 0;
  int BarWidth = 22;
  TBarStyle BarStyle = bsText;
  bool BarCaptionSet = false;  // a non-empty caption (bsText)
  bool BarBitmapSet = false;   // a non-empty bitmap (bsBitmap)
  TColor BarColorStart = 16711680;
  TColor BarColorEnd = 0;

  void SetBarColorStep(int step);  // kept within 1..255
  int BarColorStep() const { return barColorStep_; }
  bool HasBar() const;

  // One item: text extent (the width less that of an '&' it holds; with a shortcut, the text
  // already carries the shortcut and "WWW"), its picture, whether it is a separator, whether
  // it is a top item of a menu bar, and whether it lies outside the form's menu bar (then at
  // least IconWidth of picture space). `in` are the values passed in: results only grow them.
  TMenuItemMeasure MeasureItem(int textWidth, int textHeight, int pictureWidth, int pictureHeight,
                               bool separator, bool topItem, bool outsideMainMenu,
                               TMenuItemMeasure in = {}) const;

  // The side bar's height: the visible siblings' measured heights (ItemHeight when set,
  // 4 for separators).
  int BarHeight(const std::vector<int>& itemHeights, const std::vector<bool>& separators) const;

  struct Band {
    int top;
    int height;
    TColor color;
  };
  // The gradient bar's bands, top to bottom, covering the whole bar also when it is lower
  // than the number of steps.
  std::vector<Band> GradientBands(int barHeight) const;

  // The colour of each one-pixel column of an item's gradient background, from its left
  // edge (its right edge in right-to-left menus) over `width` columns; `left` is that edge's
  // distance from the menu window's edge.
  std::vector<TColor> ItemGradient(TColor iconBack, int left, int width) const;

 private:
  int barColorStep_ = 100;
};
