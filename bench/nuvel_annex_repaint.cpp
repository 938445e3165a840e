// The page panel repainted (the page image drawn anew after a one-pixel scroll, then the panel
// with its children painted) with a picture annex shown on the page, against the same without
// one. The last line is the time ratio.
#include <QApplication>
#include <QImage>
#include <cstdio>
#include <string>

#include "nuvel/reader/annex_view.h"
#include "nuvel/reader/my_panel.h"
#include "nuvel/reader/page_display.h"
#include "nuvel/reader/pdf_renderer.h"
#include "testing/command.h"
#include "testing/median_seconds.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"

namespace {
constexpr int kPanelWidth = 1024, kPanelHeight = 768;
constexpr int kRepaints = 200;
constexpr int kRounds = 7;
}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  morvex::test::TempFolder folder("annex-repaint-bench", "/dev/shm");
  const auto made = morvex::test::RunCommand(
      {"/usr/bin/python3", morvex::test::SourcePath("testing/pages/make_demo_pages.py").string(),
       folder.Dir(), "1"});
  TPdfRenderer renderer;
  if (made.exitCode != 0 || !renderer.Load(DECODER_LIBRARY)) {
    std::printf("python3-reportlab or the renderer is missing\n");
    return 1;
  }
  // A picture advert a little larger than its place, so it is scaled as at most zooms.
  const std::string picture = folder.Path("advert.jpg").string();
  if (morvex::test::RunShell("convert -size 400x333 gradient:orange-navy " + picture).exitCode != 0) {
    std::printf("imagemagick is missing\n");
    return 1;
  }
  TMyPanel panel(nullptr);
  panel.resize(kPanelWidth, kPanelHeight);
  TPageDisplay view(renderer.Functions(), 2501, [&] { panel.update(); });
  view.InitView();
  panel.SetPageDisplay(&view);
  if (!view.OpenPdfFile(folder.Path("demo1.pdf").string())) return 1;
  view.FitToWidth(false);
  view.RepaintPage();
  TImgOverlay overlay(&panel);
  overlay.setGeometry(300, 200, 300, 250);
  if (!overlay.LoadFile(picture)) return 1;
  overlay.hide();
  panel.show();
  QImage target(kPanelWidth, kPanelHeight, QImage::Format_ARGB32_Premultiplied);
  uint64_t check = 0;
  auto repaints = [&] {
    for (int i = 0; i < kRepaints; ++i) {
      view.ScrollBy(0, (i & 1) ? -1 : 1, true);
      panel.render(&target);
    }
    return static_cast<uint64_t>(target.constBits()[4 * (kPanelWidth * 300 + 400)]);
  };
  const double without = morvex::test::MedianSeconds(kRounds, repaints, check);
  overlay.show();
  const double with = morvex::test::MedianSeconds(kRounds, repaints, check);
  std::printf(
      "%d repaints of a %dx%d panel: with a 300x250 picture annex %.2f ms, without %.2f ms (sink %llu)\n",
      kRepaints, kPanelWidth, kPanelHeight, with * 1e3, without * 1e3,
      static_cast<unsigned long long>(check));
  std::printf("page repaint with a picture annex vs without: %.2f\n", with / without);
  return 0;
}
