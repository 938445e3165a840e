/*
 * Turns mouse, key and timer events into scrolling the page and into picking, drawing, moving,
 * resizing and deleting annexes. A press on an annex makes TSelectIngObject store the annex and
 * the point and ask the controller to select it; TDrawFlash, started from there, reads both back
 * and edits. Presses that hit nothing go to an embedded scrolling tool. Drawing takes two releases
 * for the corners, then the dialog, then OnOperCompleted lists the new annex. The band is drawn by
 * XOR, so bandShown_ has to match the screen at every step.
 */
#include "nuvel/reader/annexes/canvas_tools.h"

#include <algorithm>
#include <limits>

#include "nuvel/reader/annexes/canvas_control.h"

namespace {

int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

TCanvasCursor CursorForHandle(THandleCode code) {
  switch (code) {
    case THandleCode::Top:
    case THandleCode::Bottom:
      return TCanvasCursor::SizeNS;
    case THandleCode::Right:
    case THandleCode::Left:
      return TCanvasCursor::SizeWE;
    case THandleCode::TopRight:
    case THandleCode::BottomLeft:
      return TCanvasCursor::SizeNESW;
    case THandleCode::BottomRight:
    case THandleCode::TopLeft:
      return TCanvasCursor::SizeNWSE;
    case THandleCode::Inside:
      return TCanvasCursor::Move;
  }
  return TCanvasCursor::Default;
}

}  // namespace

TAbsOper::TAbsOper(TPaperCanvasControl& control, TCanvasHost& host)
    : control_(control), host_(host), manager_(control.GetAnnexManager()) {}

// Edit mode 1 activates the picking tool, which stops the tool that made this call before it
// returns.
void TAbsOper::OnOperCompleted() { control_.SetEditMode(1); }

// ---- drag-scrolling

void TExporeOper::OnOperStopped() {
  // Sent whether or not a timer is running, for a stop can come at any moment.
  host_.StopToolTimer(this);
  if (dragging_) host_.SetCursor(TCanvasCursor::Default);
  pressed_ = dragging_ = false;
  ticks_ = 0;
}

void TExporeOper::MouseDown(TMouseButton button, int32_t x, int32_t y) {
  if (button != TMouseButton::Left) return;
  pressed_ = true;
  dragging_ = false;
  ticks_ = 0;
  last_ = {x, y};
  host_.StartToolTimer(this);
}

void TExporeOper::OnTimer() {
  ++ticks_;
  // A press turns into a drag at the second tick, about 200 ms after it; a shorter click does not
  // scroll.
  if (ticks_ >= 2 && pressed_ && !dragging_) {
    host_.StopToolTimer(this);
    dragging_ = true;
    host_.SetCursor(TCanvasCursor::Hand);
  }
}

void TExporeOper::MouseMove(int32_t x, int32_t y) {
  if (!dragging_) return;
  // Moves before the drag began did not update last_, so the first scroll covers the way from the
  // press: pressed at x 100, with the first drag move at 80, it scrolls by 20.
  host_.ScrollBy(Clamp32(static_cast<int64_t>(last_.x) - x), Clamp32(static_cast<int64_t>(last_.y) - y));
  host_.SetCursor(TCanvasCursor::Drag);
  last_ = {x, y};
}

void TExporeOper::MouseUp(TMouseButton, int32_t, int32_t) {
  host_.StopToolTimer(this);
  if (dragging_) host_.SetCursor(TCanvasCursor::Default);
  pressed_ = dragging_ = false;
  ticks_ = 0;
}

// ---- picking

void TSelectIngObject::MouseDown(TMouseButton button, int32_t x, int32_t y) {
  TAnnexPtr annex = button == TMouseButton::Left
                        ? manager_.AnnexAt(x, y, control_.CurrentPart(), control_.CurrentPaper())
                        : nullptr;
  // Assigned on a miss too, so that an earlier pick is not handed on.
  picked = annex;
  if (!annex) {
    explore_.MouseDown(button, x, y);
    return;
  }
  // Has to be set before SelectAnnex, which starts the editing tool at once, and that tool reads
  // it.
  pressPoint = {x, y};
  control_.SelectAnnex(annex);
}

// ---- drawing, moving, resizing

void TDrawFlash::OnOperStarted(TAbsOper* previous) {
  EndDrag();
  StopTimer();
  hovering_ = false;
  edited_.reset();
  // Mode 0 draws a new annex and waits for its first corner. The other modes edit, and need the
  // picking tool as predecessor to know which annex.
  if (startMode == 0) {
    phase_ = 0;
    return;
  }
  auto* picker = dynamic_cast<TSelectIngObject*>(previous);
  if (!picker) {
    AnnexLog("错误 :TDrawFlash OnOperStarted Must Start At  TSelectIngObject !");
    return;
  }
  TAnnexPtr annex = picker->picked.lock();
  if (!annex) {
    AnnexLog("错误 :preOper FSeledObj  is nil!");
    return;
  }
  edited_ = annex;
  // The press that picked the annex has not been released yet, so the tool starts as if it had
  // received that press itself. The timer then tells a click from a hold.
  press_ = last_ = picker->pressPoint;
  hasPress_ = true;
  buttonHeld_ = true;
  ticks_ = 0;
  timerRunning_ = true;
  host_.StartToolTimer(this);
}

void TDrawFlash::OnOperStopped() {
  EndDrag();
  StopTimer();
  explore_.OnOperStopped();
  hovering_ = false;
  buttonHeld_ = false;
}

void TDrawFlash::StopTimer() {
  if (timerRunning_) host_.StopToolTimer(this);
  timerRunning_ = false;
  ticks_ = 0;
}

void TDrawFlash::OnTimer() {
  ++ticks_;
  // The third tick, about 300 ms after the pick, counts as a hold. A resize already begun by
  // MouseDown is left alone through the dragging_ test below.
  if (ticks_ < 3) return;
  StopTimer();
  TAnnexPtr annex = edited_.lock();
  // A hold started on the annex moves it whole.
  if (annex && buttonHeld_ && !dragging_ && hasPress_) StartDrag(THandleCode::Inside, press_);
}

void TDrawFlash::DrawBand() {
  // Drawing and erasing are the same call, so band_ must be unchanged between the two. Callers
  // therefore erase first, then change band_, then draw again.
  host_.DrawXorRect(band_);
  bandShown_ = !bandShown_;
}

void TDrawFlash::StartDrag(THandleCode code, TCanvasPoint at) {
  TAnnexPtr annex = edited_.lock();
  if (!annex) return;
  dragging_ = true;
  dragCode_ = code;
  band_ = annex->currentRect;
  // When the timer starts the drag, this is the original press point, so pointer movement during
  // the wait is caught up by the next MouseMove.
  press_ = last_ = at;
  hasPress_ = true;
  DrawBand();
  host_.SetCursor(code == THandleCode::Inside ? TCanvasCursor::Drag : CursorForHandle(code));
}

void TDrawFlash::EndDrag() {
  if (bandShown_) DrawBand();
  if (dragging_) host_.SetCursor(TCanvasCursor::Default);
  dragging_ = false;
  band_ = {};
}

// Edges may cross here; the release puts them right through NormalisedRect. Dragging Left by 25 on
// a rectangle from 10 to 30 gives left 35 and right 30, which becomes 30 to 35.
void TDrawFlash::MoveEdges(TAnnexRect& r, THandleCode code, int64_t dx, int64_t dy) {
  auto move = [](int32_t& edge, int64_t d) { edge = Clamp32(edge + d); };
  switch (code) {
    case THandleCode::Top:
      move(r.top, dy);
      break;
    case THandleCode::Bottom:
      move(r.bottom, dy);
      break;
    case THandleCode::Right:
      move(r.right, dx);
      break;
    case THandleCode::Left:
      move(r.left, dx);
      break;
    case THandleCode::TopRight:
      move(r.top, dy), move(r.right, dx);
      break;
    case THandleCode::BottomRight:
      move(r.bottom, dy), move(r.right, dx);
      break;
    case THandleCode::BottomLeft:
      move(r.bottom, dy), move(r.left, dx);
      break;
    case THandleCode::TopLeft:
      move(r.top, dy), move(r.left, dx);
      break;
    case THandleCode::Inside:
      move(r.left, dx), move(r.right, dx), move(r.top, dy), move(r.bottom, dy);
      break;
  }
}

void TDrawFlash::UpdateReference(TAdverisment& annex) {
  // The record keeps the rectangle at the fit-width zoom, relative to the page's corner.
  const int32_t fitWidth = host_.Zooms().fitWidthZoom;
  const int32_t effective = host_.EffectiveZoom();
  // Reverses what PlaceOnPage does. With fit-width zoom 1000, effective zoom 2000 and PageLeft 12,
  // the factor is 500 and a left edge at 212 is stored as 500 * 200 / 1000 = 100.
  const int32_t f = effective <= 0 ? 1000 : ZoomFactor(fitWidth, effective);
  TAnnexRect reference;
  annex.ScaleRect(f, f, reference, 0, 0, host_.PageTop(), host_.PageLeft());
  annex.SetReferenceRect(reference);
  annex.referenceZoom = fitWidth;
}

void TDrawFlash::MouseDown(TMouseButton button, int32_t x, int32_t y) {
  if (startMode == 0) return;  // drawing acts on releases
  TAnnexPtr annex = edited_.lock();
  THandleCode code;
  // Inside counts as a hit, so a new press on the annex drags at once, without the hold needed
  // after picking.
  if (button == TMouseButton::Left && annex && annex->HitTestHandles(x, y, code)) {
    buttonHeld_ = true;
    StartDrag(code, {x, y});
    return;
  }
  explore_.MouseDown(button, x, y);
}

void TDrawFlash::MouseMove(int32_t x, int32_t y) {
  if (startMode == 0) {
    if (phase_ != 1) return;
    if (bandShown_) DrawBand();
    band_ = NormalisedRect({firstCorner_.x, firstCorner_.y, x, y});
    DrawBand();
    return;
  }
  if (dragging_) {
    if (bandShown_) DrawBand();
    MoveEdges(band_, dragCode_, static_cast<int64_t>(x) - last_.x, static_cast<int64_t>(y) - last_.y);
    DrawBand();
    last_ = {x, y};
    return;
  }
  if (explore_.Pressed()) {
    explore_.MouseMove(x, y);
    return;
  }
  TAnnexPtr annex = edited_.lock();
  THandleCode code;
  // After a pick the button counts as held until its release, and the cursor is left alone.
  // hovering_ makes sure that it is reset just once, and by the tool that changed it.
  if (!buttonHeld_ && annex && annex->HitTestHandles(x, y, code)) {
    hovering_ = true;
    hoverCode_ = code;
    host_.SetCursor(CursorForHandle(code));
  } else if (hovering_) {
    hovering_ = false;
    host_.SetCursor(TCanvasCursor::Default);
  }
}

void TDrawFlash::MouseUp(TMouseButton button, int32_t x, int32_t y) {
  if (startMode == 0) {
    if (button != TMouseButton::Left) return;
    if (phase_ == 0) {
      firstCorner_ = {x, y};
      phase_ = 1;
    } else if (phase_ == 1) {
      if (bandShown_) DrawBand();
      drawn_ = NormalisedRect({firstCorner_.x, firstCorner_.y, x, y});
      // Leaving phase 1 before the dialog runs keeps MouseMove from drawing another band
      // meanwhile. Phases 2 and 3 take no further release; OnOperStarted goes back to 0.
      phase_ = 2;
      host_.InvalidateRect(drawn_);
      TAdvertData data;
      if (host_.RunAdverDialog(data)) {
        data_ = data;
        phase_ = 3;
        OnOperCompleted();
      }
    }
    return;
  }
  if (dragging_) {
    TAnnexPtr annex = edited_.lock();
    // Measured from the press, not from last_: the annex moves once by the whole distance, even if
    // no MouseMove came for the final position. With no distance the annex is not marked as
    // changed.
    const int64_t dx = static_cast<int64_t>(x) - press_.x, dy = static_cast<int64_t>(y) - press_.y;
    const THandleCode code = dragCode_;
    EndDrag();
    buttonHeld_ = false;
    hasPress_ = false;
    if (annex && (dx != 0 || dy != 0)) {
      if (annex->selectionState != 0) annex->ClearSelectionFrame();
      TAnnexRect r = annex->currentRect;
      MoveEdges(r, code, dx, dy);
      annex->currentRect = NormalisedRect(r);
      // Needs the final currentRect, from which it derives the reference rectangle that goes into
      // the record.
      UpdateReference(*annex);
      annex->FIsNew = 1;
      if (TAnnexView* view = annex->View()) view->PlaceView();
      host_.RefreshPageView();
      annex->selectionState = -1;
      control_.DrawSelectionHandles(*annex);
    }
    return;
  }
  // Released before the hold was reached: a plain click, after which the annex stays selected for
  // editing.
  if (timerRunning_) {
    StopTimer();
    buttonHeld_ = false;
    hasPress_ = false;
    return;
  }
  if (hovering_) return;
  // A release away from the annex: back to picking.
  explore_.MouseUp(button, x, y);
  if (TAnnexPtr annex = edited_.lock()) annex->ClearSelectionFrame();
  control_.ActivateTool(1, 2);
}

void TDrawFlash::KeyDown(int key) {
  if (key != kDeleteKey || startMode == 0) return;
  TAnnexPtr annex = edited_.lock();
  if (!annex) return;
  // Drag, timer and edited_ are cleared before the removal, since deleting at the advertising
  // client may pump messages and a tick or move could then act on this annex. The local pointer
  // keeps it alive meanwhile. If the removal is refused, the annex stays without its frame.
  EndDrag();
  StopTimer();
  edited_.reset();
  annex->ClearSelectionFrame();
  control_.OnDelSelectingObj(annex);
}

void TDrawFlash::OnOperCompleted() {
  auto annex = std::make_shared<TAdverisment>();
  annex->paperId = control_.CurrentPaper();
  annex->partId = control_.CurrentPart();
  annex->id = 0;
  annex->ownerId = data_.ownerId;
  annex->score = data_.score;
  annex->ownerName = data_.ownerName;
  annex->FIsRemote = data_.isRemote ? 1 : 0;
  annex->FHidden = 0;
  annex->currentRect = drawn_;
  UpdateReference(*annex);
  annex->text = data_.url;
  annex->FIsNew = 1;
  // Found without regard to case: "A.SWF" is a movie too.
  std::string lower = data_.url;
  // Just A to Z are changed, and in a copy: a GBK character's second byte can fall in that range,
  // so the stored URL must keep its original bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  annex->kind = lower.find(".swf") == std::string::npos ? 1 : 0;
  annex->CreateView(host_.ViewFactory(), host_.ViewContext());
  // A duplicate is not listed: the annex on screen stays selected, and the new one goes with its
  // view when this method ends.
  if (manager_.AddRgn(annex)) {
    if (TAnnexPtr previous = control_.Selected(); previous && previous != annex) {
      previous->ClearSelectionFrame();
      previous->DestroyView();
    }
    control_.SetSelected(annex);
    if (TAnnexView* view = annex->View()) {
      view->LoadContent();
      view->PlaceView();
    }
  }
  band_ = {};
  // Comes last because it switches to picking and stops this tool.
  TAbsOper::OnOperCompleted();
}
