#pragma once
// Where a point of a borderless skinned window counts as frame: the answers of the window
// hit test, decided by one of the windows' drag rules from the point and the window's size
// alone, so that the rules are checked without a display.

// The hit codes the rules answer (the values of the window hit test).
enum THitCode : int {
  HTCLIENT = 1,
  HTCAPTION = 2,
  HTSYSMENU = 3,
  HTLEFT = 10,
  HTRIGHT = 11,
  HTTOP = 12,
  HTTOPLEFT = 13,
  HTTOPRIGHT = 14,
  HTBOTTOM = 15,
  HTBOTTOMLEFT = 16,
  HTBOTTOMRIGHT = 17,
};

// A control's place in client coordinates.
struct TSkinBox {
  int left = 0, top = 0, width = 0, height = 0;
};

enum class TDragRuleKind {
  EdgesAndStrip,        // resizable windows: 10-pixel edges resize, the strip drags
  CloseButton,          // the 24-pixel strip drags, except over the close button
  CloseButtonToBottom,  // the same, the button counted down to its bottom edge
  FixedRectangle,       // the same, the close button at its place in 318-pixel dialogs
  Navigation,           // a 28-pixel strip, the icon opens the window menu
};

struct TDragRule {
  TDragRuleKind kind = TDragRuleKind::CloseButton;
  TSkinBox closeButton;  // CloseButton, CloseButtonToBottom; Navigation: btnClose
  TSkinBox minButton;    // Navigation: btnMin
  TSkinBox icon;         // Navigation: the window icon
};

// The answer for the point (x, y) in client coordinates of a window of width w and height
// h; `standard` is what the window would answer without the rule (HTCLIENT over its own
// client area).
int SkinHitTest(int x, int y, int w, int h, const TDragRule& rule, int standard = HTCLIENT);
