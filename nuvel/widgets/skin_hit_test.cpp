/*
 * Turns a point of a borderless window into a hit code, so that a drawn edge, strip or icon acts
 * as a real frame does. SkinHitTest picks the rule: EdgesAndStrip walks a table of bands and
 * overrides whatever the window answered, while the other kinds speak only for points the window
 * called HTCLIENT. A point that no rule claims keeps the standard answer, which leaves the drawn
 * buttons their clicks.
 */
#include "nuvel/widgets/skin_hit_test.h"

namespace {

// Holds its left and top lines, not its right and bottom ones.
bool Holds(int left, int top, int right, int bottom, int x, int y) {
  return x >= left && x < right && y >= top && y < bottom;
}

int EdgesAndStrip(int x, int y, int w, int h, int standard) {
  struct Band {
    int left, top, right, bottom, answer;
  };
  const Band bands[] = {
      {0, 0, 10, 10, HTTOPLEFT},        {w - 10, h - 10, w, h, HTBOTTOMRIGHT},
      {w - 10, 0, w, 10, HTTOPRIGHT},   {0, h - 10, 10, h, HTBOTTOMLEFT},
      {10, 0, w - 10, 10, HTTOP},       {0, 10, 10, h - 10, HTLEFT},
      {w - 10, 10, w, h - 10, HTRIGHT}, {10, h - 10, w - 10, h, HTBOTTOM},
      {0, 0, w - 73, 25, HTCAPTION},
  };
  // The first band that holds the point wins, so the strip must stay last: with w = 200, (50, 5)
  // lies in both HTTOP and the strip and resizes, while (50, 20) drags.
  for (const Band& b : bands)
    if (Holds(b.left, b.top, b.right, b.bottom, x, y)) return b.answer;
  return standard;
}

// Edges included on both sides, as the strip rules compare.
bool Within(int x, int left, int right) { return x >= left && x <= right; }

}  // namespace

int SkinHitTest(int x, int y, int w, int h, const TDragRule& rule, int standard) {
  if (rule.kind == TDragRuleKind::EdgesAndStrip) return EdgesAndStrip(x, y, w, h, standard);
  if (standard != HTCLIENT) return standard;
  const TSkinBox& close = rule.closeButton;
  switch (rule.kind) {
    case TDragRuleKind::CloseButton:
      if (y <= 24 && !(Within(x, close.left, close.left + close.width) && y <= close.height))
        return HTCAPTION;
      return standard;
    case TDragRuleKind::CloseButtonToBottom:
      // Adding close.top is the whole difference from CloseButton: with top 4 and height 16, y =
      // 18 over the button drags there and is left to the button here.
      if (y <= 24 && !(Within(x, close.left, close.left + close.width) && y <= close.top + close.height))
        return HTCAPTION;
      return standard;
    case TDragRuleKind::FixedRectangle:
      if (y <= 24 && !(Within(x, 270, 311) && y <= 16)) return HTCAPTION;
      return standard;
    case TDragRuleKind::Navigation: {
      if (y > 28) return standard;
      const TSkinBox& icon = rule.icon;
      if (Within(x, icon.left, icon.left + icon.width) && Within(y, icon.top, icon.top + icon.height))
        return HTSYSMENU;
      const TSkinBox& min = rule.minButton;
      // The two buttons count as one run from minButton.left over both widths; close.left is not
      // read.
      if (!(Within(x, min.left, min.left + min.width + close.width) && y <= min.height)) return HTCAPTION;
      return standard;
    }
    case TDragRuleKind::EdgesAndStrip:
      break;
  }
  return standard;
}
