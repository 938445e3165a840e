// The page view scrolling a demo page by 20 px, as the mouse wheel does.
//   Below the zoom limit (the whole page cached) against one drawImage of a panel-sized image:
//   a scroll should cost about one copy.
//   With ABOVE_LIMIT: above the limit (only the panel cached, the uncovered strip rendered),
//   reading down a freshly opened page once, against rendering the whole panel afresh.
// The cached variant also opens 200 pages in turn and prints how far the resident memory grew
// past what it was after the first. The last line is the time ratio.
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "nuvel/reader/page_display.h"
#include "nuvel/reader/pdf_renderer.h"
#include "outside/decoder/decoder.h"
#include "testing/command.h"
#include "testing/median_seconds.h"
#include "testing/process_memory.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"

namespace {

constexpr int kPanelWidth = 1024, kPanelHeight = 768;
constexpr int kScrolls = 400;
constexpr int kRounds = 7;
constexpr int kStep = 20;
constexpr int kPageFiles = 20;
constexpr int kPagesOpened = 200;
constexpr int kPanelRenders = 10;
constexpr int32_t kLimit = 2501;
#ifdef ABOVE_LIMIT
constexpr int32_t kZoom = 3000;
#else
constexpr int32_t kZoom = 2000;
#endif

#ifndef ABOVE_LIMIT
// Down by kStep until the bottom, then up again; `n` scrolls.
uint64_t Scroll(TPageDisplay& view, int n) {
  static int direction = kStep;
  for (int i = 0; i < n; ++i) {
    if (view.PosY() + direction > view.MaxPosY() || view.PosY() + direction < 0) direction = -direction;
    view.ScrollBy(0, direction, true);
  }
  return static_cast<uint64_t>(view.Window().constBits()[kPanelWidth * 4 * (kPanelHeight / 2)]);
}

uint64_t CopyPanel(QImage& target, const QImage& source, int n) {
  for (int i = 0; i < n; ++i) {
    QPainter p(&target);
    p.drawImage(QPoint(0, (i & 1) ? -1 : 0), source);
  }
  return target.constBits()[0];
}
#else

// The whole panel rendered afresh at the view's place, as a repaint without any cache would.
uint64_t RenderPanel(const TPdfRendererFunctions& fn, const std::string& file, const TPageDisplay& view,
                     QImage& target, int n) {
  auto load = reinterpret_cast<int32_t (*)(const char*, const char*)>(fn.FPDF_LoadDocument);
  auto loadPage = reinterpret_cast<int32_t (*)(int32_t, int32_t)>(fn.FPDF_LoadPage);
  auto render =
      reinterpret_cast<void (*)(DecoderDC*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)>(
          fn.FPDF_RenderPage);
  auto close = reinterpret_cast<void (*)(int32_t)>(fn.FPDF_ClosePage);
  auto closeDoc = reinterpret_cast<void (*)(int32_t)>(fn.FPDF_CloseDocument);
  const int32_t doc = load(file.c_str(), "");
  const int32_t page = loadPage(doc, 0);
  const int32_t w = int32_t(int64_t(kZoom) * view.PageWidth() / 1000);
  const int32_t h = int32_t(double(kZoom) * view.PageHeight() / 1000);
  for (int i = 0; i < n; ++i) {
    target.fill(Qt::white);
    DecoderDC dc{target.bits(), target.width(), target.height(), int32_t(target.bytesPerLine()), nullptr, 0};
    render(&dc, page, view.OriginX(), view.OriginY() - (i & 1) * kStep, w, h, 0, 0);
  }
  close(page);
  closeDoc(doc);
  return target.constBits()[0];
}
#endif

}  // namespace

int main() {
  morvex::test::TempFolder folder("page-scroll-bench", "/dev/shm");
  const auto made = morvex::test::RunCommand(
      {"/usr/bin/python3", morvex::test::SourcePath("testing/pages/make_demo_pages.py").string(),
       folder.Dir(), std::to_string(kPageFiles)});
  if (made.exitCode != 0) {
    std::printf("python3-reportlab is missing\n");
    return 1;
  }
  TPdfRenderer renderer;
  if (!renderer.Load(DECODER_LIBRARY)) {
    std::printf("the renderer did not load\n");
    return 1;
  }
  const std::string page = folder.Path("demo1.pdf").string();
  uint64_t check = 0;
  double peer = 0, ours = 0;
  int scrolls = kScrolls;
  {
    TPageDisplay view(renderer.Functions(), kLimit, nullptr);
    view.InitView();
    view.SetPanelSize(kPanelWidth, kPanelHeight);
    auto show = [&] {
      // Opened afresh: nothing of the page is kept from an earlier round.
      if (!view.OpenPdfFile(page)) return false;
      view.FitToWidth(false);
      view.SetZoom(kZoom);
      view.RepaintPage();
      return true;
    };
    if (!show()) return 1;
    QImage target(kPanelWidth, kPanelHeight, QImage::Format_RGB32);
#ifdef ABOVE_LIMIT
    // One read down the whole page per round, as a reader goes through it the first time.
    scrolls = view.MaxPosY() / kStep;
    std::vector<double> times;
    for (int r = 0; r < kRounds; ++r) {
      if (!show()) return 1;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < scrolls; ++i) view.ScrollBy(0, kStep, true);
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      check += view.Window().constBits()[0];
    }
    std::sort(times.begin(), times.end());
    ours = times[times.size() / 2];
    peer = morvex::test::MedianSeconds(
        kRounds, [&] { return RenderPanel(renderer.Functions(), page, view, target, kPanelRenders); }, check);
    peer = peer / kPanelRenders * scrolls;
#else
    view.ScrollBy(0, view.MaxPosY() / 2, true);
    ours = morvex::test::MedianSeconds(
        kRounds, [&] { return Scroll(view, kScrolls); }, check);
    QImage source(kPanelWidth, kPanelHeight, QImage::Format_RGB32);
    source.fill(Qt::gray);
    peer = morvex::test::MedianSeconds(
        kRounds, [&] { return CopyPanel(target, source, kScrolls); }, check);
#endif
  }
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(check));
#ifndef ABOVE_LIMIT
  {
    // Pages opened one after another, as a reader turns them.
    TPageDisplay view(renderer.Functions(), kLimit, nullptr);
    view.InitView();
    view.SetPanelSize(kPanelWidth, kPanelHeight);
    long first = 0;
    for (int i = 0; i < kPagesOpened; ++i) {
      if (!view.OpenPdfFile(folder.Path("demo" + std::to_string(i % kPageFiles + 1) + ".pdf").string()))
        return 1;
      view.FitToWidth(false);
      view.RepaintPage();
      if (i == 0) first = morvex::test::ResidentKiB();
    }
    const long last = morvex::test::ResidentKiB();
    std::printf("%d pages opened in turn: resident memory %+.1f MiB after the first (limit 20)\n",
                kPagesOpened, (last - first) / 1024.0);
  }
#endif
  std::printf("%d scrolls of %d px at zoom %d, panel %dx%d: page view %.2f ms, peer %.2f ms\n", scrolls,
              kStep, kZoom, kPanelWidth, kPanelHeight, ours * 1000, peer * 1000);
#ifdef ABOVE_LIMIT
  std::printf("scroll above the zoom limit vs whole-panel render: %.2f\n", ours / peer);
#else
  std::printf("scroll below the zoom limit vs panel drawImage: %.2f\n", ours / peer);
#endif
  return 0;
}
