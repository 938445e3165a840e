#include "outside/decoder/decoder.h"

#include <poppler-document.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/files.h"

namespace {

struct Page {
  int32_t document = 0;
  std::unique_ptr<poppler::page> page;
  double width = 0;
  double height = 0;
};

// Handles index these tables; a closed handle is never reused, so a stale one finds nothing.
struct Handles {
  std::mutex lock;
  int32_t next = 1;
  std::map<int32_t, std::unique_ptr<poppler::document>> documents;
  std::map<int32_t, Page> pages;
};

Handles& Table() {
  static Handles h;
  return h;
}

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
  r.set_image_format(poppler::image::format_argb32);
}

DecoderRect Intersect(const DecoderRect& a, const DecoderRect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

bool Empty(const DecoderRect& r) { return r.left >= r.right || r.top >= r.bottom; }

void RenderArea(DecoderDC& dc, const poppler::page& page, const Page& p, const DecoderRect& target,
                const DecoderRect& area) {
  poppler::page_renderer renderer;
  SetPdftoppmDefaults(renderer);
  double xres = 72.0 * (target.right - int64_t(target.left)) / p.width;
  double yres = 72.0 * (target.bottom - int64_t(target.top)) / p.height;
  int w = area.right - area.left;
  int h = area.bottom - area.top;
  poppler::image img =
      renderer.render_page(&page, xres, yres, area.left - target.left, area.top - target.top, w, h);
  if (!img.is_valid() || img.width() < w || img.height() < h) return;
  const char* src = img.const_data();
  for (int y = 0; y < h; ++y) {
    std::memcpy(dc.pixels + int64_t(area.top + y) * dc.stride + int64_t(area.left) * 4,
                src + int64_t(y) * img.bytes_per_row(), size_t(w) * 4);
  }
}

}  // namespace

DECODER_API int32_t FPDF_LoadDocument(const char* path, const char* password) {
  if (!path) return 0;
  std::string native;
  if (!plat::ResolveNativePath(path, native)) return 0;
  std::string pw = password ? password : "";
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

DECODER_API void FPDF_RenderPage(DecoderDC* dc, int32_t page, int32_t startX, int32_t startY, int32_t sizeX,
                                 int32_t sizeY, int32_t, int32_t) {
  if (!dc || !dc->pixels || dc->width <= 0 || dc->height <= 0 || dc->stride < int64_t(dc->width) * 4) return;
  if (sizeX <= 0 || sizeY <= 0) return;
  Handles& h = Table();
  std::lock_guard<std::mutex> g(h.lock);
  auto p = h.pages.find(page);
  if (p == h.pages.end() || p->second.width <= 0 || p->second.height <= 0) return;
  DecoderRect target{startX, startY, int32_t(std::min<int64_t>(int64_t(startX) + sizeX, INT32_MAX)),
                     int32_t(std::min<int64_t>(int64_t(startY) + sizeY, INT32_MAX))};
  DecoderRect visible = Intersect(target, {0, 0, dc->width, dc->height});
  if (Empty(visible)) return;
  if (dc->clipCount <= 0 || !dc->clips) {
    RenderArea(*dc, *p->second.page, p->second, target, visible);
    return;
  }
  for (int32_t i = 0; i < dc->clipCount; ++i) {
    DecoderRect area = Intersect(visible, dc->clips[i]);
    if (!Empty(area)) RenderArea(*dc, *p->second.page, p->second, target, area);
  }
}

DECODER_API void FPDF_ClosePage(int32_t page) {
  Handles& h = Table();
  std::lock_guard<std::mutex> g(h.lock);
  h.pages.erase(page);
}

DECODER_API void FPDF_CloseDocument(int32_t document) {
  Handles& h = Table();
  std::lock_guard<std::mutex> g(h.lock);
  // Pages of the document go with it; their handles then find nothing.
  for (auto it = h.pages.begin(); it != h.pages.end();)
    it = it->second.document == document ? h.pages.erase(it) : std::next(it);
  h.documents.erase(document);
}
