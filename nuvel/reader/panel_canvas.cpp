#include "nuvel/reader/panel_canvas.h"

#include <QTimer>

#include "nuvel/reader/adver_dlg.h"
#include "nuvel/reader/flash_control.h"
#include "nuvel/reader/my_panel.h"
#include "nuvel/reader/page_display.h"

namespace {
constexpr int kToolTimerMs = 100;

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
  place_.flash = flash;
  place_.overlay = new TImgOverlay(panel);
  place_.overlay->hide();
  place_.placeholderMovie = std::move(placeholderMovie);
  control_ = std::make_unique<TPaperCanvasControl>(*this, service);
  control_->SetEditMode(0);
  if (!flash) return;
  // The Flash control's mouse reaches the tools in the panel's coordinates.
  auto toPanel = [this, flash](QPoint p) { return flash->mapTo(panel_, p); };
  flash->OnMouseDown = [this, toPanel](Qt::MouseButton b, QPoint p) {
    const QPoint at = toPanel(p);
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

TPanelCanvas::~TPanelCanvas() {
  if (place_.flash) {
    place_.flash->OnMouseDown = nullptr, place_.flash->OnMouseUp = nullptr,
    place_.flash->OnMouseMove = nullptr;
  }
  control_.reset();
  for (auto& [tool, timer] : timers_) delete timer;
}

void TPanelCanvas::OnPlatformEvent(int eventCode, intptr_t data) {
  control_->OnPlatformEvent(eventCode, data);
}

void TPanelCanvas::PageViewChanged() {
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

bool TPanelCanvas::RunAdverDialog(TAdvertData& data) {
  TfrmAdverDlg dlg(panel_->window());
  if (dlg.ShowModal() != 1) return false;
  data = dlg.Data();
  return true;
}

void TPanelCanvas::StartToolTimer(TAbsOper* tool) {
  QTimer*& timer = timers_[tool];
  if (!timer) {
    timer = new QTimer();
    timer->setInterval(kToolTimerMs);
    QObject::connect(timer, &QTimer::timeout, [tool] { tool->OnTimer(); });
  }
  timer->start();
}

void TPanelCanvas::StopToolTimer(TAbsOper* tool) {
  auto it = timers_.find(tool);
  if (it != timers_.end() && it->second) it->second->stop();
}
