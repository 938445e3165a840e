#pragma once
// What the canvas tools need of the page view and the main window; the GUI fills it in and
// tests replace it.
#include <cstdint>
#include <string>

#include "nuvel/reader/annexes/annex_record.h"

enum class TCanvasCursor { Default, Hand, Drag, SizeNS, SizeWE, SizeNESW, SizeNWSE, Move, HourGlass };

// What the advert dialog gives; texts in GBK.
struct TAdvertData {
  std::string url;
  bool isRemote = true;
  int32_t ownerId = -1;
  int32_t score = 0;
  std::string ownerName;
};

class TAbsOper;

class TCanvasHost {
 public:
  virtual ~TCanvasHost() = default;
  virtual TFitZooms Zooms() const = 0;
  virtual int32_t EffectiveZoom() const = 0;
  virtual int ViewMode() const = 0;
  // The page's top left corner on the panel.
  virtual int32_t PageLeft() const = 0;
  virtual int32_t PageTop() const = 0;
  virtual void ScrollBy(int32_t dx, int32_t dy) = 0;
  virtual void SetCursor(TCanvasCursor cursor) = 0;
  virtual void RefreshPageView() = 0;
  virtual void InvalidateRect(const TAnnexRect& rect) = 0;
  // XOR on the page view's window image: drawing twice erases.
  virtual void DrawXorRect(const TAnnexRect& rect) = 0;
  // The title of the part shown; paper -1: no part is shown, and no title.
  virtual void SetTitle(int32_t paper, int32_t part) = 0;
  // The tracker learns the page shown, so that readers of one paper find each other.
  virtual void ReportPage(int32_t /*paper*/, int32_t /*part*/) {}
  virtual void SetPreviousPaper(int32_t /*paper*/) {}
  // True on OK.
  virtual bool RunAdverDialog(TAdvertData& data) = 0;
  // The tool's 100 ms timer: each tick calls the tool's OnTimer.
  virtual void StartToolTimer(TAbsOper* tool) = 0;
  virtual void StopToolTimer(TAbsOper* tool) = 0;
  // Views of annexes: made by the GUI, none in tests that do not need them.
  virtual TAnnexViewFactory ViewFactory() const { return nullptr; }
  virtual void* ViewContext() { return nullptr; }
};
