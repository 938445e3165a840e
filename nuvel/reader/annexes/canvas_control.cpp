/*
 * Keeps the current page, the annex on screen and the current tool in step, and passes input to
 * that tool. A page change or a new annex for the page takes down the old view, shows the new
 * annex and restarts the tool of the edit mode. Tools call back into ActivateTool and SetEditMode,
 * so the current tool can change in the middle of an input call; tools_ owns them until the
 * controller goes, which keeps the running one alive.
 */
#include "nuvel/reader/annexes/canvas_control.h"

#include "handbill/Handbill.h"

TPaperCanvasControl::TPaperCanvasControl(TCanvasHost& host, TAdverService& service)
    : host_(host), manager_(service) {
  // Made in the body because the tools' base constructor asks for manager_, which is declared
  // after tools_ and so is constructed later. The remaining slots stay null.
  tools_[0] = std::make_unique<TExporeOper>(*this, host);
  tools_[1] = std::make_unique<TSelectIngObject>(*this, host);
  tools_[2] = std::make_unique<TDrawBg>(*this, host);
  tools_[3] = std::make_unique<TDrawFlash>(*this, host);
}

TPaperCanvasControl::~TPaperCanvasControl() {
  // Stopping may erase a band or stop a timer through host_, so the host must outlive the
  // controller.
  if (current_) current_->OnOperStopped();
  current_ = nullptr;
  selected_.reset();
}

void TPaperCanvasControl::SetCurrentPart(int32_t paper, int32_t part) {
  // Must run before paper_ is overwritten; -1 means that no page was shown.
  if (paper_ != -1 && part_ != -1) host_.SetPreviousPaper(paper_);
  paper_ = paper;
  part_ = part;
  host_.SetTitle(paper, part);
  host_.ReportPage(paper, part);
  if (selected_) {
    selected_->ClearSelectionFrame();
    selected_->DestroyView();
  }
  selected_ = manager_.FindAnnex(paper, part, -1);
  ShowSelected();
  // A tool left working on the previous page's annex would act on an annex not shown.
  SetEditMode(editMode_);
}

void TPaperCanvasControl::ClearCurrentPart() {
  if (paper_ != -1 && part_ != -1) host_.SetPreviousPaper(paper_);
  paper_ = part_ = -1;
  host_.SetTitle(-1, -1);
  if (selected_) {
    selected_->ClearSelectionFrame();
    selected_->DestroyView();
    selected_.reset();
  }
  SetEditMode(editMode_);
}

void TPaperCanvasControl::ShowSelected() {
  if (!selected_) return;
  selected_->CreateView(host_.ViewFactory(), host_.ViewContext());
  if (TAnnexView* view = selected_->View()) {
    // The rectangle is fitted before the view loads and is placed. View mode 2 fits the page's
    // height, the others its width.
    selected_->FitToView(host_.ViewMode() != 2, host_.Zooms());
    view->LoadContent();
    view->PlaceView();
  }
}

void TPaperCanvasControl::OnPlatformEvent(int eventCode, intptr_t data) {
  if (eventCode != kAnnexEvent || data == 0) return;
  const auto* notice = reinterpret_cast<const AdverNotifyRecord*>(data);
  TAnnexPtr added = manager_.AddFromPlatformEvent(notice->length, notice->data);
  // An annex for another page may have been listed by the manager, but nothing changes on screen.
  if (!added || added->paperId != paper_ || added->partId != part_) return;
  // The newer annex replaces the one on screen.
  if (selected_ && selected_ != added) {
    selected_->ClearSelectionFrame();
    selected_->DestroyView();
  }
  selected_ = added;
  ShowSelected();
  SetEditMode(editMode_);
}

// The new tool gets its start mode, then starts before the old one stops, so that it can take over
// what the old one picked, as TDrawFlash does. A kind without a tool leaves the current one
// working.
void TPaperCanvasControl::ActivateTool(uint8_t kind, uint8_t startMode) {
  for (const auto& tool : tools_) {
    if (!tool) break;
    if (tool->Kind() != kind) continue;
    TAbsOper* previous = current_;
    current_ = tool.get();
    tool->startMode = startMode;
    tool->OnOperStarted(previous);
    // Stopping the tool just started would undo its start.
    if (previous && previous != tool.get()) previous->OnOperStopped();
  }
}

void TPaperCanvasControl::SetEditMode(uint8_t mode) {
  // ActivateTool does not touch editMode_, so setting the same mode again ends a drawing or
  // editing tool started meanwhile. Values other than 0 and 1 are stored without changing the
  // tool.
  editMode_ = mode;
  if (mode == 0) ActivateTool(0, 2);
  if (mode == 1) ActivateTool(1, 2);
}

void TPaperCanvasControl::SelectAnnex(const TAnnexPtr& annex) {
  if (!annex) return;
  // Set before drawing and taken back when there is no view, so that an annex without a frame is
  // not left marked as selected.
  annex->selectionState = -1;
  if (!DrawSelectionHandles(*annex)) {
    annex->selectionState = 0;
    return;
  }
  if (TAbsOper* tool = ToolForAnnex(*annex)) ActivateTool(tool->Kind(), 1);
}

TAbsOper* TPaperCanvasControl::ToolForAnnex(const TAdverisment& annex) const {
  if (annex.kind == 0) return tools_[3].get();
  if (annex.kind == 1) return tools_[2].get();
  return nullptr;
}

void TPaperCanvasControl::OnDelSelectingObj(const TAnnexPtr& annex) {
  AnnexLog("Enter TPaperCanvasControl.OnDelSelectingObj");
  if (!annex) return;
  if (!manager_.RemoveRgn(annex)) return;
  AnnexLog("TPaperCanvasControl.OnDelSelectingObj RemoveRgn Success");
  if (selected_ == annex) selected_.reset();
  host_.RefreshPageView();
  SetEditMode(0);
}

void TPaperCanvasControl::MouseDown(TMouseButton button, int32_t x, int32_t y) {
  if (current_) current_->MouseDown(button, x, y);
}
void TPaperCanvasControl::MouseMove(int32_t x, int32_t y) {
  if (current_) current_->MouseMove(x, y);
}
void TPaperCanvasControl::MouseUp(TMouseButton button, int32_t x, int32_t y) {
  if (current_) current_->MouseUp(button, x, y);
}
void TPaperCanvasControl::Click() {
  if (current_) current_->Click();
}
void TPaperCanvasControl::KeyDown(int key) {
  if (current_) current_->KeyDown(key);
}

void TPaperCanvasControl::MoveAnnexes(int32_t dx, int32_t dy) {
  if (!selected_) return;
  selected_->OffsetRectBy(dx, dy, selected_->currentRect);
  if (TAnnexView* view = selected_->View()) view->PlaceView();
}

void TPaperCanvasControl::ScaleAnnexes(int32_t fx, int32_t fy, int32_t newTop, int32_t newLeft,
                                       int32_t oldTop, int32_t oldLeft) {
  if (!selected_) return;
  // The frame goes while currentRect still matches the handles drawn.
  selected_->ClearSelectionFrame();
  selected_->ScaleRect(fx, fy, selected_->currentRect, newTop, newLeft, oldTop, oldLeft);
  if (TAnnexView* view = selected_->View()) view->PlaceView();
}

void TPaperCanvasControl::ResetAnnexes() {
  if (!selected_) return;
  if (TAnnexView* view = selected_->View()) view->PlaceView();
}

void TPaperCanvasControl::PlaceOnPage(int32_t zoom, int32_t pageLeft, int32_t pageTop) {
  if (!selected_ || !selected_->View()) return;
  if (selected_->referenceZoom <= 0) selected_->referenceZoom = host_.Zooms().fitWidthZoom;
  const int32_t f = ZoomFactor(zoom, selected_->referenceZoom);
  // Worked out afresh from the reference rectangle, so repeated zooming adds no rounding. Zoom
  // 1500 over a reference zoom of 1000 puts a left edge of 40, with pageLeft 12, at 12 + 60 = 72.
  selected_->currentRect = selected_->referenceRect_;
  selected_->ScaleRect(f, f, selected_->currentRect, pageTop, pageLeft, 0, 0);
  selected_->View()->PlaceView();
}

bool TPaperCanvasControl::DrawSelectionHandles(TAdverisment& annex) {
  if (!annex.View()) {
    AnnexLog("错误 :Selecting Obj View Invalid!");
    return false;
  }
  annex.View()->DrawHandles();
  return true;
}
