#pragma once
// The canvas controller on the main window's panel: the page view's zooms and image, the
// panel's cursor and repaint, the advert dialog, 100 ms tool timers, and the annex views on
// the Flash control and the overlay picture. Event 2500 reaches the controller from here.
#include <QObject>
#include <map>
#include <memory>
#include <string>

#include "nuvel/reader/annex_view.h"
#include "nuvel/reader/annexes/canvas_control.h"
#include "nuvel/reader/core_proxy.h"

class QTimer;
class QWidget;
class TAnnexFetcher;
class TMyPanel;
class TPageDisplay;
class TReaderTracer;

class TPanelCanvas : public TCanvasHost, public TAbsPlamFormHandler {
 public:
  TPanelCanvas(TMyPanel* panel, TPageDisplay* view, TShockwaveFlashEx* flash, TAdverService& service,
               std::string placeholderMovie);
  ~TPanelCanvas() override;

  TPaperCanvasControl& Control() { return *control_; }
  // The window's title label text for a page; paper -1: none.
  std::function<void(int32_t paper, int32_t part)> OnTitle;
  // Pages shown are reported to the tracker through it; none: not reported.
  TReaderTracer* tracer = nullptr;

  void OnPlatformEvent(int eventCode, intptr_t data) override;
  // The page view scrolled, zoomed or fitted.
  void PageViewChanged();
  // Before the panel shows the page image: handles that a repaint of it took away come back.
  void RestoreHandles();
  TImgOverlay* Overlay() { return place_.overlay; }
  TAnnexFetcher* Fetcher() { return fetcher_.get(); }

  TFitZooms Zooms() const override;
  int32_t EffectiveZoom() const override;
  int ViewMode() const override;
  int32_t PageLeft() const override;
  int32_t PageTop() const override;
  void ScrollBy(int32_t dx, int32_t dy) override;
  void SetCursor(TCanvasCursor cursor) override;
  void RefreshPageView() override;
  void InvalidateRect(const TAnnexRect& rect) override;
  void DrawXorRect(const TAnnexRect& rect) override;
  void SetTitle(int32_t paper, int32_t part) override;
  void ReportPage(int32_t paper, int32_t part) override;
  void SetPreviousPaper(int32_t paper) override;
  bool RunAdverDialog(TAdvertData& data) override;
  void StartToolTimer(TAbsOper* tool) override;
  void StopToolTimer(TAbsOper* tool) override;
  TAnnexViewFactory ViewFactory() const override { return &TQtAnnexView::Make; }
  void* ViewContext() override { return &place_; }

 private:
  TMyPanel* panel_;
  TPageDisplay* view_;
  // A tool's timer ticks every 100 ms of the platform clock, so tests drive it with the
  // virtual clock.
  struct ToolTimer {
    QTimer* timer = nullptr;
    uint64_t startTick = 0;
    uint64_t ticks = 0;
  };
  void PollToolTimer(TAbsOper* tool);

  TAnnexViewPlace place_;
  std::unique_ptr<TAnnexFetcher> fetcher_;
  std::map<TAbsOper*, ToolTimer> timers_;
  std::unique_ptr<TPaperCanvasControl> control_;
};
