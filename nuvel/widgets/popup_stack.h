#pragma once
// Sliding notices without a display: where each notice goes in the work area, how the stack
// grows and resets, and how a notice slides in, waits and slides out, step by step. The
// window backend feeds it the work area and the clock and draws what it says.
#include <cstdint>
#include <functional>
#include <optional>

// Task bar edges: 0 left, 1 top, 2 right, 3 bottom; -1 unknown.
enum TTaskbarEdge : int { tbUnknown = -1, tbLeft = 0, tbTop = 1, tbRight = 2, tbBottom = 3 };

struct TScreenRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  friend bool operator==(const TScreenRect&, const TScreenRect&) = default;
};

// The edge the task bar takes: the side where the work area cuts most off the screen; a work
// area that is the whole screen counts as a bottom task bar.
int TaskbarEdgeOf(const TScreenRect& screen, const TScreenRect& workArea);

// Colour channel blend of the background, c1 + (c2 - c1) * (n - 1) / (d - 1) rounded as
// MulDiv rounds; an extent of one line or less gives c1. Colours are 0xBBGGRR or 0xRRGGBB alike.
uint32_t BlendColor(uint32_t c1, uint32_t c2, int n, int d);

struct TPopUpSettings {
  int Width = 200, Height = 100;
  int ScrollSpeed = 9;  // 1..50
  int TimeOut = 10;     // seconds, 1..86400
  int PopupMarge = 2, PopupStartX = 16, PopupStartY = 2;
  bool Cascade = true;      // msnCascadePopups
  bool AllowScroll = true;  // msnAllowScroll
};

// One notice: its place and phase.
class TNoticeMotion {
 public:
  enum Phase { SlidingIn, Shown, SlidingOut, Closed };
  static constexpr int kStepMs = 25;

  TNoticeMotion(const TPopUpSettings& s, int edge, const TScreenRect& workArea, int stackOffset,
                uint64_t now);

  // Moves the notice to `now`: one slide step per elapsed 25 ms, the time-out once due.
  void Advance(uint64_t now);
  void Close() { phase_ = Closed; }

  Phase phase() const { return phase_; }
  int left() const { return left_; }
  int top() const { return top_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int edge() const { return edge_; }
  int stackOffset() const { return stackOffset_; }
  // When Advance next has something to do; UINT64_MAX while the notice only waits for a click.
  uint64_t NextDue() const;

 private:
  void SlideIn();
  void SlideOut();

  TPopUpSettings s_;
  int edge_;
  TScreenRect work_;
  int stackOffset_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  Phase phase_ = SlidingIn;
  uint64_t nextStep_ = 0;  // due time of the next slide step
  uint64_t exitAt_ = 0;    // end of the wait
};

// The component's stack: count, stack offset and the last task bar edge.
class TPopUpStack {
 public:
  // A new notice's motion, or nothing when the work area has no room for it.
  std::optional<TNoticeMotion> ShowPopUp(const TPopUpSettings& s, int edge, const TScreenRect& workArea,
                                         uint64_t now);
  // A notice that was counted has gone.
  void NoticeClosed();

  int PopUpCount() const { return popUpCount_; }
  int StackOffset() const { return stackOffset_; }

 private:
  int popUpCount_ = 0;
  int stackOffset_ = 0;
  int taskbarEdge_ = 0;
};
