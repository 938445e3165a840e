/*
 * Opens PDF files with poppler and draws their pages into a caller's 32-bit pixel buffer, with
 * integer handles standing for documents and pages. Loading a document and then a page puts each
 * in one process-wide table; its lock is held while the table is used, and so for the whole of a
 * render. A render cuts the page's target rectangle down to the buffer and the clip rectangles.
 * What is left is copied from cached bands of rows if it is short, or rendered directly otherwise.
 * Closing a page drops its bands, and closing a document drops its pages too.
 */
#include "outside/decoder/decoder.h"

#include <poppler-document.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"

namespace {

struct Page {
  // The owning document's handle, by which FPDF_CloseDocument finds the pages to drop.
  int32_t document = 0;
  std::unique_ptr<poppler::page> page;
  // Size in points (1/72 inch) as shown, with the sides already swapped for a quarter turn. The
  // render resolution is divided by it, so FPDF_RenderPage turns away pages where either side is
  // not above 0.
  double width = 0;
  double height = 0;
};

// Rows of a page at one scale, kept after a short area was asked for (see RenderShortArea).
struct Band {
  int32_t page = 0;
  // Part of the key: a zoom changes these, so bands of the old scale no longer match and age out.
  int64_t scaleW = 0, scaleH = 0;  // the page's size in pixels
  int64_t left = 0, width = 0;     // page columns
  int64_t top = 0;                 // first page row
  // kBandRows, except in the last band of a page, which ends with the page.
  int rows = 0;
  std::vector<uint8_t> pixels;  // width × rows, 4 bytes each
};

// Handles index these tables; a closed handle is never reused, so a stale one finds nothing.
struct Handles {
  std::mutex lock;
  int32_t next = 1;
  std::map<int32_t, std::unique_ptr<poppler::document>> documents;
  std::map<int32_t, Page> pages;
  std::list<Band> bands;  // most recently used first
  // Sum of pixels.size() over bands; whatever adds or removes a band must adjust it, or eviction
  // goes wrong.
  size_t bandBytes = 0;
};

// A render walks the page's whole content whatever the area, so a strip of 20 rows costs
// nearly as much as a band of a hundred. Areas this short are taken from bands of kBandRows
// page rows, rendered once and kept (up to kBandCacheBytes): the next scroll steps find them.
constexpr int64_t kBandRows = 128;
// 64 rows, half a band, so a short area touches two bands at most.
constexpr int64_t kShortArea = kBandRows / 2;
constexpr size_t kBandCacheBytes = 8u << 20;

// The caller holds the lock. The size is subtracted before the erase, while the band still exists.
void ForgetBands(Handles& h, int32_t page) {
  for (auto it = h.bands.begin(); it != h.bands.end();) {
    if (it->page != page) {
      ++it;
      continue;
    }
    h.bandBytes -= it->pixels.size();
    it = h.bands.erase(it);
  }
}

Handles& Table() {
  static Handles h;
  return h;
}

// Documents and pages draw from one counter. After INT32_MAX it goes on at 1, so 0, which callers
// get on failure, is not handed out.
int32_t NextHandle(Handles& h) {
  int32_t id = h.next;
  h.next = h.next == INT32_MAX ? 1 : h.next + 1;
  return id;
}

// pdftoppm's Splash settings: antialiased shapes and text, no font hinting.
void SetPdftoppmDefaults(poppler::page_renderer& r) {
  r.set_render_hint(poppler::page_renderer::antialiasing, true);
  r.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  r.set_render_hint(poppler::page_renderer::text_hinting, false);
  r.set_paper_color(0xffffffff);
  // On a little-endian machine this lies in memory as B, G, R, A, the layout of DecoderDC, so rows
  // can be copied without conversion.
  r.set_image_format(poppler::image::format_argb32);
}

// Rectangles that don't meet give an inverted result, with left past right or top past bottom;
// test it with Empty before use.
DecoderRect Intersect(const DecoderRect& a, const DecoderRect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

bool Empty(const DecoderRect& r) { return r.left >= r.right || r.top >= r.bottom; }

void RenderArea(DecoderDC& dc, const poppler::page& page, const Page& p, const DecoderRect& target,
                const DecoderRect& area) {
  poppler::page_renderer renderer;
  SetPdftoppmDefaults(renderer);
  // Dots per inch that make the page fill the target: 612 points across 1224 pixels give 144. Each
  // axis has its own value, so a target of other proportions stretches the page.
  double xres = 72.0 * (target.right - int64_t(target.left)) / p.width;
  double yres = 72.0 * (target.bottom - int64_t(target.top)) / p.height;
  int w = area.right - area.left;
  int h = area.bottom - area.top;
  poppler::image img =
      renderer.render_page(&page, xres, yres, area.left - target.left, area.top - target.top, w, h);
  // A failed render leaves the buffer's pixels as they were.
  if (!img.is_valid() || img.width() < w || img.height() < h) return;
  const char* src = img.const_data();
  for (int y = 0; y < h; ++y) {
    std::memcpy(dc.pixels + int64_t(area.top + y) * dc.stride + int64_t(area.left) * 4,
                src + int64_t(y) * img.bytes_per_row(), size_t(w) * 4);
  }
}

// Returns the band starting at page row `top`, from the cache or newly rendered, or null if
// rendering fails. The caller holds the lock and must finish with the pointer before the next
// call, which may evict that band.
const Band* FindOrRenderBand(Handles& h, int32_t handle, const Page& p, const DecoderRect& target,
                             int64_t left, int64_t width, int64_t top) {
  const int64_t scaleW = target.right - int64_t(target.left), scaleH = target.bottom - int64_t(target.top);
  for (auto it = h.bands.begin(); it != h.bands.end(); ++it) {
    if (it->page == handle && it->scaleW == scaleW && it->scaleH == scaleH && it->left == left &&
        it->width == width && it->top == top) {
      // Moves the node to the front without copying its pixels, which keeps the list in order of
      // use for the eviction at the back.
      h.bands.splice(h.bands.begin(), h.bands, it);
      return &h.bands.front();
    }
  }
  Band band;
  band.page = handle;
  band.scaleW = scaleW;
  band.scaleH = scaleH;
  band.left = left;
  band.width = width;
  band.top = top;
  // With a page 300 pixels high, the bands start at 0, 128 and 256, and the last has 44 rows.
  band.rows = int(std::min(kBandRows, scaleH - top));
  poppler::page_renderer renderer;
  SetPdftoppmDefaults(renderer);
  poppler::image img =
      renderer.render_page(p.page.get(), 72.0 * double(scaleW) / p.width, 72.0 * double(scaleH) / p.height,
                           int(left), int(top), int(width), band.rows);
  if (!img.is_valid() || img.width() < width || img.height() < band.rows) return nullptr;
  // Rows are packed without padding, so row y starts at y × width × 4, whatever the image's own
  // row size.
  band.pixels.resize(size_t(width) * band.rows * 4);
  for (int y = 0; y < band.rows; ++y)
    std::memcpy(band.pixels.data() + size_t(y) * width * 4,
                img.const_data() + int64_t(y) * img.bytes_per_row(), size_t(width) * 4);
  h.bandBytes += band.pixels.size();
  h.bands.push_front(std::move(band));
  // The band just made stays even when it alone is over the limit.
  while (h.bandBytes > kBandCacheBytes && h.bands.size() > 1) {
    h.bandBytes -= h.bands.back().pixels.size();
    h.bands.pop_back();
  }
  return &h.bands.front();
}

// A short area (a strip a scroll uncovered) copied from the bands that hold its rows.
bool RenderShortArea(Handles& h, DecoderDC& dc, int32_t handle, const Page& p, const DecoderRect& target,
                     const DecoderRect& area) {
  // From here on, columns and rows count from the page's corner, not the buffer's, so a scroll
  // that moves the target still finds the same bands.
  const int64_t left = int64_t(area.left) - target.left, width = int64_t(area.right) - area.left;
  const int64_t first = int64_t(area.top) - target.top, end = int64_t(area.bottom) - target.top;
  // Beyond 16384 pixels of width a single band would exceed the whole cache; false sends the
  // caller to RenderArea.
  if (width * kBandRows * 4 > int64_t(kBandCacheBytes)) return false;
  // Starts at the band boundary at or above the first row. Rows 100 to 139 take 100–127 from band
  // 0 and 128–139 from band 128.
  for (int64_t top = first / kBandRows * kBandRows; top < end; top += kBandRows) {
    const Band* band = FindOrRenderBand(h, handle, p, target, left, width, top);
    // Rows already copied do no harm, since the caller then renders the whole area again.
    if (!band) return false;
    for (int64_t row = std::max(first, top); row < std::min(end, top + band->rows); ++row)
      std::memcpy(dc.pixels + (row + target.top) * dc.stride + int64_t(area.left) * 4,
                  band->pixels.data() + size_t(row - top) * width * 4, size_t(width) * 4);
  }
  return true;
}

void RenderAreaOf(Handles& h, DecoderDC& dc, int32_t handle, const Page& p, const DecoderRect& target,
                  const DecoderRect& area) {
  if (area.bottom - int64_t(area.top) <= kShortArea && RenderShortArea(h, dc, handle, p, target, area))
    return;
  RenderArea(dc, *p.page, p, target, area);
}

}  // namespace

DECODER_API int32_t FPDF_LoadDocument(const char* path, const char* password) {
  if (!path) return 0;
  const std::string native = plat::OsPath(path);
  if (native.empty()) return 0;
  std::string pw = password ? password : "";
  // The one password is tried as both owner and user password. The file is opened before the lock
  // is taken, so a slow load doesn't hold up other calls.
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(native, pw, pw));
  if (!doc || doc->is_locked()) return 0;
  Handles& h = Table();
  std::lock_guard<std::mutex> g(h.lock);
  int32_t id = NextHandle(h);
  h.documents[id] = std::move(doc);
  return id;
}

DECODER_API int32_t FPDF_LoadPage(int32_t document, int32_t index) {
  Handles& h = Table();
  std::lock_guard<std::mutex> g(h.lock);
  auto d = h.documents.find(document);
  // The index counts from 0; an unknown document or an index out of range gives 0.
  if (d == h.documents.end() || index < 0 || index >= d->second->pages()) return 0;
  std::unique_ptr<poppler::page> page(d->second->create_page(index));
  if (!page) return 0;
  poppler::rectf box = page->page_rect(poppler::crop_box);
  Page p;
  p.document = document;
  p.width = box.width();
  p.height = box.height();
  // A quarter turn swaps the sides as shown.
  if (page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape)
    std::swap(p.width, p.height);
  p.page = std::move(page);
  int32_t id = NextHandle(h);
  h.pages[id] = std::move(p);
  return id;
}

DECODER_API double FPDF_GetPageWidth(int32_t page) {
  Handles& h = Table();
  std::lock_guard<std::mutex> g(h.lock);
  auto p = h.pages.find(page);
  return p == h.pages.end() ? 0 : p->second.width;
}

DECODER_API double FPDF_GetPageHeight(int32_t page) {
  Handles& h = Table();
  std::lock_guard<std::mutex> g(h.lock);
  auto p = h.pages.find(page);
  return p == h.pages.end() ? 0 : p->second.height;
}

// The start may be negative for a page scrolled partly out: with startY -500, sizeY 1000 and a
// buffer 300 high, page rows 500 to 799 are drawn. The last two parameters are ignored.
DECODER_API void FPDF_RenderPage(DecoderDC* dc, int32_t page, int32_t startX, int32_t startY, int32_t sizeX,
                                 int32_t sizeY, int32_t, int32_t) {
  if (!dc || !dc->pixels || dc->width <= 0 || dc->height <= 0 || dc->stride < int64_t(dc->width) * 4) return;
  if (sizeX <= 0 || sizeY <= 0) return;
  Handles& h = Table();
  std::lock_guard<std::mutex> g(h.lock);
  auto p = h.pages.find(page);
  if (p == h.pages.end() || p->second.width <= 0 || p->second.height <= 0) return;
  // Added in 64 bits and capped, as the sum of two large int32_t values would overflow.
  DecoderRect target{startX, startY, int32_t(std::min<int64_t>(int64_t(startX) + sizeX, INT32_MAX)),
                     int32_t(std::min<int64_t>(int64_t(startY) + sizeY, INT32_MAX))};
  DecoderRect visible = Intersect(target, {0, 0, dc->width, dc->height});
  if (Empty(visible)) return;
  if (dc->clipCount <= 0 || !dc->clips) {
    RenderAreaOf(h, *dc, page, p->second, target, visible);
    return;
  }
  for (int32_t i = 0; i < dc->clipCount; ++i) {
    // Clips may reach outside the buffer; cutting them to the visible part keeps the copies inside
    // it.
    DecoderRect area = Intersect(visible, dc->clips[i]);
    if (!Empty(area)) RenderAreaOf(h, *dc, page, p->second, target, area);
  }
}

DECODER_API void FPDF_ClosePage(int32_t page) {
  Handles& h = Table();
  std::lock_guard<std::mutex> g(h.lock);
  ForgetBands(h, page);
  h.pages.erase(page);
}

DECODER_API void FPDF_CloseDocument(int32_t document) {
  Handles& h = Table();
  std::lock_guard<std::mutex> g(h.lock);
  // Pages of the document go with it; their handles then find nothing.
  for (auto it = h.pages.begin(); it != h.pages.end();) {
    if (it->second.document != document) {
      ++it;
      continue;
    }
    ForgetBands(h, it->first);
    it = h.pages.erase(it);
  }
  // Comes last, after the pages created from the document are destroyed. An unknown handle changes
  // nothing.
  h.documents.erase(document);
}
