/*
 * Draws one PDF page into a panel-sized image through a table of renderer functions. Opening,
 * zooming and resizing only mark the image stale and ask the panel to refresh; DrawPage then
 * renders, or copies from the cache when nothing is stale. Zoom, fit and scroll calls share the
 * page's origin in the panel, the scroll position and its limits, and where the page overflows the
 * panel the origin is the negated position. A scroll repaints at once, because DrawPage needs the
 * step just taken to shift the cached image.
 */
#include "nuvel/reader/page_display.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

#include "outside/decoder/decoder.h"

namespace {

using LoadDocumentFn = int32_t (*)(const char*, const char*);
using LoadPageFn = int32_t (*)(int32_t, int32_t);
using PageSizeFn = double (*)(int32_t);
using RenderPageFn = void (*)(DecoderDC*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
using CloseFn = void (*)(int32_t);

// The renderer table holds untyped pointers, so the signatures above must match the library's
// functions exactly; the compiler cannot check them.
template <class F>
F As(void* p) {
  return reinterpret_cast<F>(p);
}

// Saturates instead of wrapping, so an extreme size or offset keeps its sign.
int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// A zoom of 0, the state before any fit, is drawn at 50 instead: a page 600 points wide becomes 30
// pixels.
constexpr int32_t kZeroZoomDrawsAt = 50;

}  // namespace

TPageDisplay::TPageDisplay(const TPdfRendererFunctions& renderer, int32_t limit,
                           std::function<void()> refresh)
    : fn_(renderer), limit_(limit), refresh_(std::move(refresh)) {}

TPageDisplay::~TPageDisplay() {
  // The page is closed before the document it was loaded from, here and in SetPage.
  if (page_) As<CloseFn>(fn_.FPDF_ClosePage)(page_);
  if (document_) As<CloseFn>(fn_.FPDF_CloseDocument)(document_);
}

void TPageDisplay::InitView() {
  // The modes are 0 for no fit yet, 1 for fit to width, 2 for fit to height and 3 once the user
  // has zoomed or scrolled.
  viewMode_ = 0;
  newBitmap_ = true;
}

void TPageDisplay::SetPanelSize(int width, int height) {
  // Read as 16-bit values, as the panel reports them.
  panelWidth_ = static_cast<uint16_t>(width);
  panelHeight_ = static_cast<uint16_t>(height);
  // A side of 0 gives a null image, which DrawPage skips.
  window_ = QImage(panelWidth_, panelHeight_, QImage::Format_RGB32);
  window_.fill(Qt::black);
  ++windowDraws_;
  newBitmap_ = true;
  FollowPanelSize();
}

void TPageDisplay::FollowPanelSize() {
  if (!page_ || viewMode_ == 0) return;
  // Fit to height never scrolls, so it fits the new height again.
  if (viewMode_ == 2) {
    FitToHeight(false);
    return;
  }
  // The zoom stays; what can be scrolled to follows the panel, so that no side of the page
  // is out of reach and the page keys find its real end.
  const int64_t freeW = panelWidth_ - PixelWidth(zoom_), freeH = panelHeight_ - PixelHeight(zoom_);
  maxPosX_ = Clamp32(std::max<int64_t>(0, -freeW));
  maxPosY_ = Clamp32(std::max<int64_t>(0, -freeH));
  if (freeW > 0) {
    posX_ = 0;
    originX_ = viewMode_ == 1 ? 0 : Clamp32(freeW / 2);
  } else {
    posX_ = std::clamp(posX_, 0, maxPosX_);
    originX_ = -posX_;
  }
  if (freeH > 0) {
    posY_ = 0;
    originY_ = viewMode_ == 1 ? 0 : Clamp32(freeH / 2);
  } else {
    posY_ = std::clamp(posY_, 0, maxPosY_);
    originY_ = -posY_;
  }
  Refresh();
}

bool TPageDisplay::OpenPdfFile(const std::string& fileName) {
  // The new file is opened and checked in full before SetPage closes the old one, so a failure
  // leaves the present page usable.
  const int32_t document = As<LoadDocumentFn>(fn_.FPDF_LoadDocument)(fileName.c_str(), "");
  if (!document) return false;
  const int32_t page = As<LoadPageFn>(fn_.FPDF_LoadPage)(document, 0);
  // A file without a first page, or with sides no zoom could show, is not taken: the fit
  // zooms would divide by them.
  const double w = page ? As<PageSizeFn>(fn_.FPDF_GetPageWidth)(page) : 0;
  const double h = page ? As<PageSizeFn>(fn_.FPDF_GetPageHeight)(page) : 0;
  // Written as negated ranges so that NaN fails too. The doubles are bounded before the casts,
  // which are undefined for values out of range: 14400.5 passes and is cut to 14400, while 14401
  // passes the first test and fails the second.
  if (!page || !(w >= 1 && w <= kLargestSide + 1) || !(h >= 1 && h <= kLargestSide + 1) ||
      static_cast<int32_t>(w) > kLargestSide || static_cast<int32_t>(h) > kLargestSide) {
    if (page) As<CloseFn>(fn_.FPDF_ClosePage)(page);
    As<CloseFn>(fn_.FPDF_CloseDocument)(document);
    return false;
  }
  SetPage(document, page);
  dirty_ = true;
  newBitmap_ = true;
  return true;
}

// Takes over both handles and closes the previous pair. Sizes are cut to whole points.
void TPageDisplay::SetPage(int32_t document, int32_t page) {
  if (page_) As<CloseFn>(fn_.FPDF_ClosePage)(page_);
  if (document_) As<CloseFn>(fn_.FPDF_CloseDocument)(document_);
  document_ = document;
  page_ = page;
  if (page_) {
    pageWidth_ = static_cast<int32_t>(As<PageSizeFn>(fn_.FPDF_GetPageWidth)(page_));
    pageHeight_ = static_cast<int32_t>(As<PageSizeFn>(fn_.FPDF_GetPageHeight)(page_));
  }
  originX_ = originY_ = 0;
}

int32_t TPageDisplay::FitWidthZoom() const {
  // A panel of 900 pixels and a page of 600 points give 1500. Without a page the answer is 0,
  // which avoids the division.
  return pageWidth_ > 0 ? CappedZoom(static_cast<int64_t>(double(panelWidth_) / pageWidth_ * 1000)) : 0;
}

int32_t TPageDisplay::FitHeightZoom() const {
  return pageHeight_ > 0 ? CappedZoom(static_cast<int64_t>(double(panelHeight_) / pageHeight_ * 1000)) : 0;
}

int32_t TPageDisplay::CappedZoom(int64_t z) const {
  // The longer side sets the cap: for 14400 points it is 32767000 / 14400, cut to 2275, or 32760
  // pixels. The 1 guards the division when there is no page.
  const int32_t side = std::max({pageWidth_, pageHeight_, 1});
  return static_cast<int32_t>(std::min<int64_t>(z, kLargestPixels * 1000 / side));
}

void TPageDisplay::SetZoom(int32_t requested) {
  const int32_t old = zoom_;
  const int32_t z = CappedZoom(requested);
  zoom_ = z;
  dirty_ = true;
  const int64_t freeW = panelWidth_ - PixelWidth(z), oldFreeW = panelWidth_ - PixelWidth(old);
  const int64_t freeH = panelHeight_ - PixelHeight(z), oldFreeH = panelHeight_ - PixelHeight(old);
  // Zooming in past the point where the page fills the panel snaps to fit width, then height.
  if (freeW <= 0 && oldFreeW > 5) {
    zoom_ = old;
    FitToWidth(true);
    return;
  }
  if (freeH <= 0 && oldFreeH > 5) {
    zoom_ = old;
    FitToHeight(true);
    return;
  }
  maxPosX_ = Clamp32(std::max<int64_t>(0, PixelWidth(z) - panelWidth_));
  maxPosY_ = Clamp32(std::max<int64_t>(0, PixelHeight(z) - panelHeight_));
  // Keeps the point of the page at the panel's edge where it was.
  auto shift = [&](int32_t origin, int32_t side) -> int64_t {
    // Scales the hidden part by the growth of the page. With side 600, zoom 1000 to 1500 and
    // origin -60, the page grows by 300 pixels and the shift is 60 / 600 * 300 = 30, so the origin
    // becomes -90. Zooming out gives a negative shift.
    const int64_t d = static_cast<int64_t>(double(z - int64_t(old)) * side / 1000);
    if (d == 0 || side == 0 || old == 0) return 0;
    return static_cast<int64_t>(std::abs(double(origin)) / (double(side) * old / 1000) * double(d));
  };
  if (freeW > 0) {
    originX_ = Clamp32(freeW / 2);
  } else {
    const int64_t s = shift(originX_, pageWidth_);
    posX_ = Clamp32(posX_ + s);
    originX_ = Clamp32(originX_ - s);
    // The gap that zooming out would leave at the right. With panel 800, pixels 1200 to 900 and
    // position 400, the shift gives 300 and a gap of 200, so the position ends at 100, its new
    // limit.
    const int64_t over = panelWidth_ + int64_t(posX_) - PixelWidth(z);
    if (s < 0 && over > 0) {
      originX_ = Clamp32(originX_ + over);
      posX_ = Clamp32(posX_ - over);
    }
  }
  if (freeH > 0) {
    originY_ = Clamp32(freeH / 2);
  } else if (originY_ > 0) {
    // A margin above the page cannot stay once the page fills the panel's height, so it starts at
    // the top.
    originY_ = 0;
  } else {
    const int64_t s = shift(originY_, pageHeight_);
    posY_ = Clamp32(posY_ + s);
    originY_ = Clamp32(originY_ - s);
  }
  Refresh();
  viewMode_ = 3;
}

void TPageDisplay::FitToWidth(bool) {
  zoom_ = FitWidthZoom();
  maxPosX_ = 0;
  // Never below 0: a page shorter than the panel has nowhere to scroll.
  maxPosY_ = Clamp32(std::max<int64_t>(0, PixelHeight(zoom_) - panelHeight_));
  posX_ = posY_ = originX_ = originY_ = 0;
  dirty_ = true;
  Refresh();
  viewMode_ = 1;
}

void TPageDisplay::FitToHeight(bool) {
  if (pageHeight_ == 0) return;
  zoom_ = FitHeightZoom();
  // Remembered so that ZoomOut has a zoom to fall back on.
  fitHeightZoom_ = zoom_;
  originX_ = Clamp32((panelWidth_ - PixelWidth(zoom_)) / 2);
  originY_ = 0;
  maxPosX_ = maxPosY_ = posX_ = posY_ = 0;
  dirty_ = true;
  Refresh();
  viewMode_ = 2;
}

void TPageDisplay::ZoomOut() {
  // From 600 the steps are 350, then 100; the next would fall to 0 or below, so it goes to the
  // fit-to-height zoom instead.
  if (zoom_ - 250 > 0) {
    SetZoom(zoom_ - 250);
    return;
  }
  SetZoom(LastFitHeightZoom());
}

void TPageDisplay::StepRight(int mainWindowWidth) {
  if (maxPosX_ <= 0 || posX_ >= maxPosX_) return;
  // Moves a quarter of the main window's width or whatever is left, if less: with a width of 1200,
  // position 250 and limit 400 the step is 150, not 300. It is already bounded, so ScrollBy need
  // not clamp.
  const int32_t d = maxPosX_ - posX_;
  if (d > 1) ScrollBy(std::min(d, mainWindowWidth / 4), 0, false);
}

void TPageDisplay::StepLeft(int mainWindowWidth) {
  if (posX_ > 0) ScrollBy(-std::min(posX_, mainWindowWidth / 4), 0, false);
}

void TPageDisplay::ScrollBy(int32_t dx, int32_t dy, bool clamp) {
  if (viewMode_ == 2) return;  // fit height: the page stays put
  if (clamp) {
    // Keeps the position between 0 and its limit: at 80 of 100, a step of 50 becomes 20.
    dy = std::clamp(dy, -posY_, std::max(0, maxPosY_ - posY_));
    dx = std::clamp(dx, -posX_, std::max(0, maxPosX_ - posX_));
  }
  originX_ -= dx;
  originY_ -= dy;
  posX_ += dx;
  posY_ += dy;
  // The step is set only around this one repaint. Left standing, it would make the next plain
  // repaint shift the cached image again.
  stepX_ = dx;
  stepY_ = dy;
  RepaintPage();
  stepX_ = stepY_ = 0;
  viewMode_ = 3;
  // The window image is up to date; the panel only shows it.
  Refresh();
}

void TPageDisplay::Render(QImage& target, int32_t ox, int32_t oy, int64_t w, int64_t h, const QRect* clips,
                          int clipCount) {
  // QRect's right and bottom are the last pixels inside, while the renderer is given edges one
  // past them. The context only points into this vector and the target's pixels, so both must last
  // until the call returns.
  std::vector<DecoderRect> rects;
  for (int i = 0; i < clipCount; ++i)
    rects.push_back({clips[i].left(), clips[i].top(), clips[i].right() + 1, clips[i].bottom() + 1});
  DecoderDC dc;
  dc.pixels = target.bits();
  dc.width = target.width();
  dc.height = target.height();
  dc.stride = static_cast<int32_t>(target.bytesPerLine());
  dc.clips = rects.empty() ? nullptr : rects.data();
  dc.clipCount = static_cast<int32_t>(rects.size());
  As<RenderPageFn>(fn_.FPDF_RenderPage)(&dc, page_, ox, oy, Clamp32(w), Clamp32(h), 0, 0);
}

void TPageDisplay::DrawPage(int32_t ox, int32_t oy, int32_t zoom) {
  if (window_.isNull() || !page_) return;
  const int32_t z = zoom == 0 ? kZeroZoomDrawsAt : zoom;
  const int64_t w = PixelWidth(z), h = PixelHeight(z);
  const QRect panel(0, 0, panelWidth_, panelHeight_);
  const QRect pageRect =
      QRect(ox, oy, Clamp32(w), Clamp32(h)).intersected(QRect(-1, -1, INT32_MAX / 2, INT32_MAX / 2));
  QPainter painter(&window_);
  ++windowDraws_;
  if (!dirty_ && !newBitmap_) {
    if (wholeCached_) {
      painter.drawImage(QPoint(ox, oy), cache_);
    } else {
      // This cache is the last window content, so it moves against the scroll. A step of 30 in a
      // panel of 800 draws it at -30 and leaves columns 770 to 799 to render. A step has one sign
      // per axis, so two strips are enough.
      painter.drawImage(QPoint(-stepX_, -stepY_), cache_);
      if (stepX_ != 0 || stepY_ != 0) {
        // Only the strips the shift uncovered are rendered.
        QRect strips[2];
        int n = 0;
        if (stepX_ > 0) strips[n++] = QRect(panelWidth_ - stepX_, 0, stepX_, panelHeight_);
        if (stepX_ < 0) strips[n++] = QRect(0, 0, -stepX_, panelHeight_);
        if (stepY_ > 0) strips[n++] = QRect(0, panelHeight_ - stepY_, panelWidth_, stepY_);
        if (stepY_ < 0) strips[n++] = QRect(0, 0, panelWidth_, -stepY_);
        for (int i = 0; i < n; ++i) painter.fillRect(strips[i].intersected(pageRect), Qt::white);
        // The renderer writes straight into the image's memory, so the painter must have let go of
        // it first and is started again afterwards.
        painter.end();
        Render(window_, ox, oy, w, h, strips, n);
        painter.begin(&window_);
        // The next scroll shifts from this picture, so it has to match what the window now shows.
        cache_ = window_.copy();
      }
    }
  } else {
    // The whole page is cached only below the zoom limit and while it stays modest in memory.
    wholeCached_ = z < limit_ && w * h * 4 < kWholePageCacheBytes;
    // At four bytes a pixel, 4000 by 4000 takes 64,000,000 bytes and fits under the 67,108,864
    // allowed, while 4100 by 4100 does not and is kept as the visible part only.
    if (wholeCached_) {
      cache_ = QImage(static_cast<int>(w), static_cast<int>(h), QImage::Format_RGB32);
      cache_.fill(Qt::white);
      painter.end();
      Render(cache_, 0, 0, w, h, nullptr, 0);
      painter.begin(&window_);
      painter.drawImage(QPoint(ox, oy), cache_);
    } else {
      painter.fillRect(pageRect.intersected(panel), Qt::white);
      painter.end();
      Render(window_, ox, oy, w, h, nullptr, 0);
      painter.begin(&window_);
      cache_ = window_.copy();
    }
    // Cleared only after a full render, so later repaints may trust the cache until the next open,
    // zoom or resize.
    dirty_ = newBitmap_ = false;
  }
  // The margins around the page.
  painter.fillRect(QRect(0, 0, panelWidth_, std::max(0, oy)), Qt::black);
  painter.fillRect(QRect(0, 0, std::max(0, ox), panelHeight_), Qt::black);
  // Margins are painted last on each path, over whatever the old content or the shift left there.
  // A page at 100 and 600 wide in a panel of 800 gets black from 700 for 100 columns.
  const int64_t right = int64_t(ox) + w, bottom = int64_t(oy) + h;
  if (right < panelWidth_)
    painter.fillRect(QRect(Clamp32(right), 0, Clamp32(panelWidth_ - right), panelHeight_), Qt::black);
  if (bottom < panelHeight_)
    painter.fillRect(QRect(0, Clamp32(bottom), panelWidth_, Clamp32(panelHeight_ - bottom)), Qt::black);
}
