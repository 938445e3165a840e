#pragma once
// The page view: one PDF page in the main window's panel, its zoom (thousandths: 1000 draws a
// pixel per point), scroll position and black margins. The panel paints `Window()`, a
// panel-sized image; a cache image holds the whole rendered page below the zoom limit, so
// scrolling and repainting only copy, or at and above it the visible part only, so a scroll
// renders only the strips it uncovers.
#include <QImage>
#include <cstdint>
#include <functional>
#include <string>

#include "nuvel/reader/pdf_renderer.h"

class TPageDisplay {
 public:
  // `limit` is the page zoom limit (MaxPaneScale × 1000 − 499); `refresh` asks the panel to
  // paint (the main window's RefreshPageView).
  TPageDisplay(const TPdfRendererFunctions& renderer, int32_t limit, std::function<void()> refresh);
  ~TPageDisplay();
  TPageDisplay(const TPageDisplay&) = delete;
  TPageDisplay& operator=(const TPageDisplay&) = delete;

  void InitView();
  // A new panel size: the page keeps its zoom (fit height fits again) and its scroll limits
  // follow the panel.
  void SetPanelSize(int width, int height);
  // False, with the page on screen unchanged, when the file cannot be shown.
  bool OpenPdfFile(const std::string& fileName);

  void SetZoom(int32_t z);
  void FitToWidth(bool rescale);
  void FitToHeight(bool rescale);
  void ScrollBy(int32_t dx, int32_t dy, bool clamp);
  void ZoomIn() { SetZoom(zoom_ + 500); }
  void ZoomOut();
  void StepRight(int mainWindowWidth);
  void StepLeft(int mainWindowWidth);
  void RepaintPage() { DrawPage(originX_, originY_, zoom_); }

  int32_t FitWidthZoom() const;
  int32_t FitHeightZoom() const;
  // The zoom the last fit to height set; before any, the one it would set (not 0).
  int32_t LastFitHeightZoom() const { return fitHeightZoom_ > 0 ? fitHeightZoom_ : FitHeightZoom(); }
  int32_t Zoom() const { return zoom_; }
  int PanelWidth() const { return panelWidth_; }
  int PanelHeight() const { return panelHeight_; }
  int32_t OriginX() const { return originX_; }
  int32_t OriginY() const { return originY_; }
  int32_t PosX() const { return posX_; }
  int32_t PosY() const { return posY_; }
  int32_t MaxPosX() const { return maxPosX_; }
  int32_t MaxPosY() const { return maxPosY_; }
  int ViewMode() const { return viewMode_; }
  void SetViewMode(int mode) { viewMode_ = mode; }
  int32_t PageWidth() const { return pageWidth_; }
  int32_t PageHeight() const { return pageHeight_; }
  const QImage& Window() const { return window_; }
  // For the annex frames and handles drawn by XOR on what the panel shows.
  QImage& WindowImage() { return window_; }
  // Counts the times the window image was drawn anew: what was XORed on it before is gone.
  uint64_t WindowDraws() const { return windowDraws_; }
  bool HasPage() const { return page_ != 0; }
  // An open, a zoom or a new panel size waits to be rendered.
  bool NeedsRender() const { return dirty_ || newBitmap_; }
  const QImage& Cache() const { return cache_; }

  // The sides a page may have, in points; others are not opened.
  static constexpr int32_t kLargestSide = 14400;
  // A zoom keeps the page within this many pixels per side.
  static constexpr int64_t kLargestPixels = 32767;
  // Below this the whole rendered page is cached.
  static constexpr int64_t kWholePageCacheBytes = 64ll << 20;

 private:
  int64_t PixelWidth(int64_t z) const { return z * pageWidth_ / 1000; }
  int64_t PixelHeight(int64_t z) const { return static_cast<int64_t>(double(z) * pageHeight_ / 1000); }
  int32_t CappedZoom(int64_t z) const;
  void SetPage(int32_t document, int32_t page);
  // The scroll limits and the page's place for a new panel size.
  void FollowPanelSize();
  void DrawPage(int32_t ox, int32_t oy, int32_t zoom);
  void Render(QImage& target, int32_t ox, int32_t oy, int64_t w, int64_t h, const QRect* clips,
              int clipCount);
  void Refresh() {
    if (refresh_) refresh_();
  }

  TPdfRendererFunctions fn_;
  int32_t limit_;
  std::function<void()> refresh_;
  int32_t document_ = 0;
  int32_t page_ = 0;
  int32_t pageWidth_ = 0;
  int32_t pageHeight_ = 0;
  int32_t fitHeightZoom_ = 0;
  int32_t originX_ = 0;
  int32_t originY_ = 0;
  int32_t zoom_ = 0;
  int32_t maxPosX_ = 0;
  int32_t maxPosY_ = 0;
  int32_t posX_ = 0;
  int32_t posY_ = 0;
  int32_t stepX_ = 0;
  int32_t stepY_ = 0;
  int viewMode_ = 0;
  bool dirty_ = false;
  bool newBitmap_ = true;
  bool wholeCached_ = false;
  int panelWidth_ = 0;
  int panelHeight_ = 0;
  QImage window_;
  QImage cache_;
  uint64_t windowDraws_ = 0;
};
