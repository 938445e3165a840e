/*
 * Computes where sliding notices stand and how they move, from the work area and clock values
 * passed in. TPopUpStack::ShowPopUp gives each accepted notice the current stack offset and a
 * TNoticeMotion, which the caller drives with Advance, NextDue telling when. The stack learns of
 * an ended notice only through NoticeClosed, and the next notice starts again at offset 0 once the
 * count is back to 0 or the task bar edge has changed.
 */
#include "nuvel/widgets/popup_stack.h"

#include <algorithm>
#include <cstdlib>

int TaskbarEdgeOf(const TScreenRect& screen, const TScreenRect& workArea) {
  int cut[4] = {workArea.left - screen.left, workArea.top - screen.top, screen.right - workArea.right,
                screen.bottom - workArea.bottom};
  int edge = tbBottom;
  int most = 0;
  // Strictly greater, so equal cuts go to the edge listed first: bottom, left, top, right.
  for (int e : {tbBottom, tbLeft, tbTop, tbRight})
    if (cut[e] > most) most = cut[e], edge = e;
  return edge;
}

namespace {
// Windows' MulDiv: a * b / c rounded half away from zero.
int MulDiv(int a, int b, int c) {
  int64_t p = int64_t{a} * b;
  // Adds half the divisor before dividing: 5 * 1 / 2 gives (10 + 2) / 4 = 3. c must not be 0.
  int64_t q = (std::llabs(p) * 2 + std::llabs(c)) / (std::llabs(int64_t{c}) * 2);
  return static_cast<int>((p < 0) != (c < 0) ? -q : q);
}
}  // namespace

uint32_t BlendColor(uint32_t c1, uint32_t c2, int n, int d) {
  // An extent of one line has no second colour to reach (and d - 1 would divide by zero).
  if (d <= 1) return c1;
  uint32_t out = 0;
  for (int shift : {0, 8, 16}) {
    int a = (c1 >> shift) & 0xFF, b = (c2 >> shift) & 0xFF;
    // n counts from 1: for a channel going from 0 to 255 with d = 3, n = 1, 2, 3 give 0, 128, 255.
    int v = std::clamp(a + MulDiv(n - 1, b - a, d - 1), 0, 255);
    out |= static_cast<uint32_t>(v) << shift;
  }
  return out;
}

TNoticeMotion::TNoticeMotion(const TPopUpSettings& s, int edge, const TScreenRect& work, int stackOffset,
                             uint64_t now)
    : s_(s), edge_(edge), work_(work), stackOffset_(stackOffset) {
  // A time-out of 0 would keep the notice for good; a speed of 0 would never arrive.
  s_.TimeOut = std::clamp(s_.TimeOut, 1, 86400);
  s_.ScrollSpeed = std::clamp(s_.ScrollSpeed, 1, 50);
  int W = s.Width, H = s.Height, S = stackOffset;
  width_ = W;
  height_ = H;
  switch (edge) {
    case tbLeft:
      left_ = work.left + s.PopupStartX;
      top_ = work.bottom - s.PopupStartY - H - S;
      break;
    case tbTop:
      left_ = work.right - W - s.PopupStartX;
      top_ = work.top + s.PopupStartY + S;
      break;
    case tbRight:
    case tbBottom:
      left_ = work.right - W - s.PopupStartX;
      top_ = work.bottom - s.PopupStartY - H - S;
      break;
    default:
      break;
  }
  if (s_.AllowScroll && edge >= tbLeft) {
    // Collapsed towards the task bar, to grow out of it.
    if (edge == tbLeft) width_ = 1;
    if (edge == tbTop) height_ = 1;
    if (edge == tbRight) left_ += W, width_ = 1;
    if (edge == tbBottom) top_ += H, height_ = 1;
    phase_ = SlidingIn;
    nextStep_ = now + kStepMs;
  } else {
    // Without scrolling the notice starts at full size, yet with a known edge it still slides out
    // after the time-out.
    phase_ = Shown;
    exitAt_ = now + uint64_t(s_.TimeOut) * 1000;
  }
}

uint64_t TNoticeMotion::NextDue() const {
  if (edge_ < tbLeft) return UINT64_MAX;  // unknown task bar: stays until clicked
  switch (phase_) {
    case SlidingIn:
    case SlidingOut:
      return nextStep_;
    case Shown:
      return exitAt_;
    default:
      return UINT64_MAX;
  }
}

void TNoticeMotion::Advance(uint64_t now) {
  if (edge_ < tbLeft) return;
  while (phase_ != Closed) {
    if (phase_ == Shown) {
      if (now < exitAt_) return;
      phase_ = SlidingOut;
      nextStep_ = exitAt_ + kStepMs;
      continue;
    }
    if (now < nextStep_) return;
    // Timing follows the due times and not `now`: a late call replays the missed steps, and the
    // wait still counts from when the last step was due.
    uint64_t at = nextStep_;
    nextStep_ += kStepMs;
    if (phase_ == SlidingIn) {
      SlideIn();
      if (phase_ == Shown) exitAt_ = at + uint64_t(s_.TimeOut) * 1000;
    } else {
      SlideOut();
    }
  }
}

void TNoticeMotion::SlideIn() {
  int P = s_.ScrollSpeed, W = s_.Width, H = s_.Height;
  bool done = false;
  switch (edge_) {
    case tbLeft:
      if (width_ + P < W)
        width_ += P;
      else
        width_ = W, done = true;
      break;
    case tbTop:
      if (height_ + P < H)
        height_ += P;
      else
        height_ = H, done = true;
      break;
    case tbRight:
      if (width_ + P < W) {
        left_ -= P, width_ += P;
      } else {
        width_ = W, left_ = work_.right - s_.PopupStartX - W, done = true;
      }
      break;
    case tbBottom:
      if (height_ + P < H) {
        top_ -= P, height_ += P;
      } else {
        // Snaps to the exact place, as the steps need not add up: with Height 100 and speed 9 the
        // height grows from 1 to 91, and the next step sets 100.
        height_ = H, top_ = work_.bottom - s_.PopupStartY - H - stackOffset_, done = true;
      }
      break;
  }
  if (done) phase_ = Shown;
}

void TNoticeMotion::SlideOut() {
  int P = s_.ScrollSpeed;
  int extent = edge_ == tbLeft || edge_ == tbRight ? width_ : height_;
  // Closes instead of shrinking to 0 or below: at speed 9 an extent of 10 goes to 1, and the next
  // step ends the notice.
  if (extent - P <= 0) {
    phase_ = Closed;
    return;
  }
  if (edge_ == tbLeft) width_ -= P;
  if (edge_ == tbTop) height_ -= P;
  if (edge_ == tbRight) left_ += P, width_ -= P;
  if (edge_ == tbBottom) top_ += P, height_ -= P;
}

std::optional<TNoticeMotion> TPopUpStack::ShowPopUp(const TPopUpSettings& s, int edge,
                                                    const TScreenRect& work, uint64_t now) {
  if (edge != taskbarEdge_) {
    taskbarEdge_ = edge;
    popUpCount_ = 0;
  }
  if (popUpCount_ <= 0) {
    stackOffset_ = 0;
  } else {
    int S = stackOffset_;
    bool room = true;
    if (edge == tbLeft) room = S + s.Width + s.PopupStartX <= work.right;
    if (edge == tbTop) room = S + s.Height + s.PopupStartY <= work.bottom;
    if (edge == tbRight || edge == tbBottom) room = work.bottom - (S + s.Height + s.PopupStartY) >= 0;
    // Refused before it is counted, so the caller must not report NoticeClosed for it.
    if (!room) return std::nullopt;
  }
  ++popUpCount_;
  TNoticeMotion motion(s, edge, work, stackOffset_, now);
  // Cascading notices are set apart by height plus margin: with 100 and 2 the offsets are 0, 102,
  // 204. Closing one does not give its space back while others are still counted.
  if (s.Cascade && edge >= tbLeft)
    stackOffset_ += s.Height + s.PopupMarge;
  else
    stackOffset_ = 0;
  return motion;
}

void TPopUpStack::NoticeClosed() {
  // An edge change zeroes the count while earlier notices may still be open, hence the guard.
  if (popUpCount_ > 0) --popUpCount_;
}
