/*
 * Connects the canvas controller to the panel, the page view, the Flash control and the tracker.
 * The controller's requests become calls on those objects, while mouse and platform events travel
 * from them to the controller. The view, the Flash control and the tracer may be null; the methods
 * that need them then do nothing or answer with fixed defaults. place_ is the state shared with
 * the annex views through ViewContext, so it is filled before the controller is made and outlives
 * it. Tool timers count ticks by the platform clock, and the Qt timer merely prompts a look at it.
 */
#include "nuvel/reader/panel_canvas.h"

#include <QTimer>

#include "nuvel/reader/adver_dlg.h"
#include "nuvel/reader/annex_fetch.h"
#include "nuvel/reader/flash_control.h"
#include "nuvel/reader/my_panel.h"
#include "nuvel/reader/page_display.h"
#include "nuvel/reader/reader_tracer.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {
constexpr int kToolTimerMs = 100;
// Under the virtual clock ticks come without real time passing: look every 10 ms.
constexpr int kVirtualClockPollMs = 10;

Qt::CursorShape Shape(TCanvasCursor c) {
  switch (c) {
    case TCanvasCursor::Hand:
      return Qt::OpenHandCursor;
    case TCanvasCursor::Drag:
      return Qt::ClosedHandCursor;
    case TCanvasCursor::SizeNS:
      return Qt::SizeVerCursor;
    case TCanvasCursor::SizeWE:
      return Qt::SizeHorCursor;
    case TCanvasCursor::SizeNESW:
      return Qt::SizeBDiagCursor;
    case TCanvasCursor::SizeNWSE:
      return Qt::SizeFDiagCursor;
    case TCanvasCursor::Move:
      return Qt::SizeAllCursor;
    case TCanvasCursor::HourGlass:
      return Qt::WaitCursor;
    case TCanvasCursor::Default:
      break;
  }
  return Qt::ArrowCursor;
}
}  // namespace

TPanelCanvas::TPanelCanvas(TMyPanel* panel, TPageDisplay* view, TShockwaveFlashEx* flash,
                           TAdverService& service, std::string placeholderMovie)
    : panel_(panel), view_(view) {
  place_.canvas = view_ ? &view_->WindowImage() : nullptr;
  if (view_) place_.canvasDraws = [view] { return view->WindowDraws(); };
  place_.canvasChanged = [panel] { panel->update(); };
  fetcher_ = std::make_unique<TAnnexFetcher>(plat::GetProgramDir() + "annexcache");
  place_.fetcher = fetcher_.get();
  panel_->BeforePaintPage = [this] { RestoreHandles(); };
  place_.flash = flash;
  place_.overlay = new TImgOverlay(panel);
  place_.overlay->hide();
  place_.placeholderMovie = std::move(placeholderMovie);
  // The controller receives this object as its host and can reach place_ through ViewContext, so
  // it comes after the last field of place_ is set. The mouse handlers below use control_ and so
  // follow it.
  control_ = std::make_unique<TPaperCanvasControl>(*this, service);
  control_->SetEditMode(0);
  if (!flash) return;
  // The Flash control's mouse reaches the tools in the panel's coordinates.
  auto toPanel = [this, flash](QPoint p) { return flash->mapTo(panel_, p); };
  flash->OnMouseDown = [this, toPanel](Qt::MouseButton b, QPoint p) {
    const QPoint at = toPanel(p);
    // Any button but the left one counts as the right one.
    control_->MouseDown(b == Qt::LeftButton ? TMouseButton::Left : TMouseButton::Right, at.x(), at.y());
  };
  flash->OnMouseUp = [this, toPanel](Qt::MouseButton b, QPoint p) {
    const QPoint at = toPanel(p);
    control_->MouseUp(b == Qt::LeftButton ? TMouseButton::Left : TMouseButton::Right, at.x(), at.y());
  };
  flash->OnMouseMove = [this, toPanel](QPoint p) {
    const QPoint at = toPanel(p);
    control_->MouseMove(at.x(), at.y());
  };
}

// The panel and the Flash control must still exist here, because their callbacks capture this
// object and are cleared first. The controller goes next, while the timers and the fetcher are
// still there in case it calls back into its host. Deleting a timer also ends its connection,
// whose lambda holds this.
TPanelCanvas::~TPanelCanvas() {
  panel_->BeforePaintPage = nullptr;
  if (place_.flash) {
    place_.flash->OnMouseDown = nullptr, place_.flash->OnMouseUp = nullptr,
    place_.flash->OnMouseMove = nullptr;
  }
  control_.reset();
  for (auto& [tool, t] : timers_) delete t.timer;
  place_.fetcher = nullptr;
  fetcher_.reset();
}

void TPanelCanvas::RestoreHandles() {
  // A copy: drawing changes nothing in the list, but a view may go meanwhile in tests.
  const std::vector<TQtAnnexView*> shown = place_.handlesShown;
  for (TQtAnnexView* v : shown) v->RestoreHandles();
}

void TPanelCanvas::OnPlatformEvent(int eventCode, intptr_t data) {
  control_->OnPlatformEvent(eventCode, data);
}

void TPanelCanvas::PageViewChanged() {
  // Without a page there is no zoom or origin to place the annexes by, so the controller is not
  // told.
  if (view_ && view_->HasPage()) control_->PlaceOnPage(view_->Zoom(), view_->OriginX(), view_->OriginY());
}

TFitZooms TPanelCanvas::Zooms() const {
  if (!view_) return {};
  return {view_->FitWidthZoom(), view_->LastFitHeightZoom(), view_->OriginX()};
}
int32_t TPanelCanvas::EffectiveZoom() const { return view_ ? view_->Zoom() : 1000; }
int TPanelCanvas::ViewMode() const { return view_ ? view_->ViewMode() : 1; }
int32_t TPanelCanvas::PageLeft() const { return view_ ? view_->OriginX() : 0; }
int32_t TPanelCanvas::PageTop() const { return view_ ? view_->OriginY() : 0; }

void TPanelCanvas::ScrollBy(int32_t dx, int32_t dy) {
  if (view_) view_->ScrollBy(dx, dy, true);
}
void TPanelCanvas::SetCursor(TCanvasCursor cursor) { panel_->setCursor(Shape(cursor)); }
void TPanelCanvas::RefreshPageView() { panel_->RefreshPageView(); }
void TPanelCanvas::InvalidateRect(const TAnnexRect& r) {
  // A QRect made from two points includes both corners: left 0 and right 100 repaint 101 columns.
  panel_->update(QRect(QPoint(r.left, r.top), QPoint(r.right, r.bottom)));
}
void TPanelCanvas::DrawXorRect(const TAnnexRect& rect) {
  if (!view_) return;
  ::DrawXorRect(view_->WindowImage(), rect);
  panel_->update();
}
void TPanelCanvas::SetTitle(int32_t paper, int32_t part) {
  if (OnTitle) OnTitle(paper, part);
}

void TPanelCanvas::ReportPage(int32_t paper, int32_t part) {
  if (tracer) tracer->ReportPage(paper, part);
}

void TPanelCanvas::SetPreviousPaper(int32_t paper) {
  if (tracer) tracer->SetPreviousPaper(paper);
}

bool TPanelCanvas::RunAdverDialog(TAdvertData& data) {
  TfrmAdverDlg dlg(panel_->window());
  // A dialog left in another way than with result 1 leaves the caller's data as it was.
  if (dlg.ShowModal() != 1) return false;
  data = dlg.Data();
  return true;
}

void TPanelCanvas::StartToolTimer(TAbsOper* tool) {
  // The entry and its QTimer stay in the map after a stop, so a restart reuses them and counts
  // from zero. The lambda keeps the bare tool pointer, so a tool has to stop its timer before it
  // is destroyed.
  ToolTimer& t = timers_[tool];
  if (!t.timer) {
    t.timer = new QTimer();
    QObject::connect(t.timer, &QTimer::timeout, [this, tool] { PollToolTimer(tool); });
  }
  t.startTick = plat::GetTickCount64();
  t.ticks = 0;
  t.timer->start(plat::VirtualClock::Installed() ? kVirtualClockPollMs : kToolTimerMs);
}

void TPanelCanvas::PollToolTimer(TAbsOper* tool) {
  ToolTimer& t = timers_[tool];
  // Ticks owed come from elapsed time, so a late poll catches up: at 350 ms three are due, and if
  // one was delivered, OnTimer runs twice now. The reference t stays valid if OnTimer starts
  // another tool's timer, as std::map does not move its entries.
  const uint64_t due = (plat::GetTickCount64() - t.startTick) / kToolTimerMs;
  // One tick at a time: the tool may stop its timer in one.
  while (t.timer->isActive() && t.ticks < due) {
    ++t.ticks;
    tool->OnTimer();
  }
}

void TPanelCanvas::StopToolTimer(TAbsOper* tool) {
  // find is used, not [], so stopping a tool that never started a timer adds no entry.
  auto it = timers_.find(tool);
  if (it != timers_.end() && it->second.timer) it->second.timer->stop();
}
