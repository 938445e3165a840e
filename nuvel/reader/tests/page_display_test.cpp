// The page view with the real renderer: zoom snapping, caps and fits on an A4 page in an
// 800 × 600 panel, the cache on both sides of the zoom limit, and what the panel shows against
// pdftoppm and against a direct render after scrolling.
#include "nuvel/reader/page_display.h"

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "nuvel/reader/tests/gbk_path.h"
#include "nuvel/reader/tests/page_compare.h"
#include "testing/command.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"

namespace {

using morvex::test::RunCommand;
using morvex::test::TempFolder;

constexpr int32_t kLimit = 2501;  // MaxPaneScale 3

class PageDisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder("pageview");
    auto made =
        RunCommand({"/usr/bin/python3", morvex::test::SourcePath("testing/pages/make_demo_pages.py").string(),
                    folder_->Dir(), "1"});
    ASSERT_EQ(made.exitCode, 0);
    renderer_ = new TPdfRenderer;
    ASSERT_TRUE(renderer_->Load(DECODER_LIBRARY));
  }
  static void TearDownTestSuite() {
    delete renderer_;
    delete folder_;
  }
  void SetUp() override {
    view_ = std::make_unique<TPageDisplay>(renderer_->Functions(), kLimit, [this] { view_->RepaintPage(); });
    view_->InitView();
    view_->SetPanelSize(800, 600);
    ASSERT_TRUE(view_->OpenPdfFile(GbkPath(folder_->Path("dense.pdf"))));
  }
  static int Differing(const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) {
        QRgb p = a.pixel(x, y), q = b.pixel(x, y);
        n += std::abs(qRed(p) - qRed(q)) > 2 || std::abs(qGreen(p) - qGreen(q)) > 2 ||
             std::abs(qBlue(p) - qBlue(q)) > 2;
      }
    return n;
  }

  static TempFolder* folder_;
  static TPdfRenderer* renderer_;
  std::unique_ptr<TPageDisplay> view_;
};
TempFolder* PageDisplayTest::folder_ = nullptr;
TPdfRenderer* PageDisplayTest::renderer_ = nullptr;

TEST_F(PageDisplayTest, ZoomSnapsCapsAndFits) {
  EXPECT_EQ(view_->PageWidth(), 595);
  EXPECT_EQ(view_->PageHeight(), 841);
  // Before any fit-height, zooming out lands on the fit-height zoom, not 0.
  view_->SetZoom(200);
  view_->ZoomOut();
  EXPECT_EQ(view_->Zoom(), 713);

  struct Case {
    const char* what;
    int32_t from;  // 0: fit width first
    int32_t to;
    int32_t zoom;
    int mode;
  };
  const Case cases[] = {
      {"page overflows the width: fit width", 713, 1400, 1344, 1},
      {"from fit width the zoom applies", 0, 1500, 1500, 3},
      {"page overflows the height: fit height", 500, 900, 713, 2},
      {"inside the panel: as asked", 300, 600, 600, 3},
      {"capped to 32767 px", 1500, 100000000, 32767 * 1000 / 841, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.from == 0) {
      view_->FitToWidth(true);
    } else {
      view_->FitToHeight(true);
      view_->SetZoom(c.from);
    }
    view_->SetZoom(c.to);
    EXPECT_EQ(view_->Zoom(), c.zoom);
    EXPECT_EQ(view_->ViewMode(), c.mode);
    EXPECT_GE(view_->MaxPosY(), 0);
  }

  // Fit height does not scroll; a short page in fit width has nowhere to go.
  view_->FitToHeight(true);
  const int32_t y = view_->OriginY();
  view_->ScrollBy(0, 20, true);
  EXPECT_EQ(view_->OriginY(), y);
  view_->SetPanelSize(800, 2000);
  view_->FitToWidth(true);
  EXPECT_EQ(view_->MaxPosY(), 0);
  view_->ScrollBy(0, 20, true);
  EXPECT_EQ(view_->PosY(), 0);
}

TEST_F(PageDisplayTest, WholePageCachedBelowTheLimitOnly) {
  view_->FitToWidth(true);
  view_->SetZoom(2500);
  EXPECT_EQ(view_->Cache().size(), QSize(595 * 2500 / 1000, 841 * 2500 / 1000));
  view_->SetZoom(2501);
  EXPECT_EQ(view_->Cache().size(), QSize(800, 600));
}

TEST_F(PageDisplayTest, PopplerToolsShowTheSamePageAtFitWidth) {
  view_->FitToWidth(true);
  const int w = int(int64_t(view_->Zoom()) * 595 / 1000), h = int(double(view_->Zoom()) * 841 / 1000);
  const QImage ref =
      PdftoppmPicture(folder_->Path("dense.pdf").string(), w, h, folder_->Path("fit").string());
  ASSERT_FALSE(ref.isNull());
  const QImage shown = view_->Window();
  const PageDifference d = ComparePages(shown, ref, w, 600);
  EXPECT_LT(d.mean, 0.5);
  EXPECT_LT(d.off, d.pixels / 1000);
  // The column right of the page is margin.
  for (int y = 0; y < 600; y += 50) EXPECT_EQ(shown.pixel(799, y), QColor(Qt::black).rgb());
}

TEST_F(PageDisplayTest, ScrollsEqualAFullRenderOnBothSidesOfTheLimit) {
  for (int32_t zoom : {2000, 3000}) {
    SCOPED_TRACE(zoom);
    view_->FitToWidth(true);
    view_->SetZoom(zoom);
    view_->ScrollBy(0, 300, true);
    view_->ScrollBy(20, 20, true);
    view_->ScrollBy(-7, -20, true);
    // Another view at the same place renders afresh.
    TPageDisplay fresh(renderer_->Functions(), kLimit, nullptr);
    fresh.InitView();
    fresh.SetPanelSize(800, 600);
    ASSERT_TRUE(fresh.OpenPdfFile(GbkPath(folder_->Path("dense.pdf"))));
    fresh.FitToWidth(true);
    fresh.SetZoom(zoom);
    fresh.ScrollBy(view_->PosX() - fresh.PosX(), view_->PosY() - fresh.PosY(), false);
    ASSERT_EQ(fresh.OriginX(), view_->OriginX());
    ASSERT_EQ(fresh.OriginY(), view_->OriginY());
    EXPECT_EQ(Differing(view_->Window(), fresh.Window()), 0);
  }
}

// A panel that shrinks or grows: every side of the page stays reachable, scrolled to its end
// the page's edge meets the panel's, and fit height fits the new height.
TEST_F(PageDisplayTest, ScrollLimitsFollowThePanelSize) {
  struct Case {
    const char* what;
    bool fitHeight;
    QSize before, after;
    bool scrolledToEnd;  // before the resize
  };
  const Case cases[] = {
      {"fit width, narrower and lower", false, {800, 600}, {500, 400}, false},
      {"fit width scrolled to the end, taller", false, {800, 600}, {800, 900}, true},
      {"fit width scrolled to the end, lower", false, {800, 600}, {800, 300}, true},
      {"fit width, wider than the page", false, {400, 600}, {1600, 600}, false},
      {"fit height, lower", true, {800, 600}, {800, 300}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view_->SetPanelSize(c.before.width(), c.before.height());
    if (c.fitHeight)
      view_->FitToHeight(true);
    else
      view_->FitToWidth(true);
    if (c.scrolledToEnd) view_->ScrollBy(0, view_->MaxPosY(), true);
    view_->SetPanelSize(c.after.width(), c.after.height());
    if (c.fitHeight) {
      EXPECT_EQ(view_->Zoom(), view_->FitHeightZoom());
      EXPECT_EQ(view_->MaxPosY(), 0);
      EXPECT_EQ(view_->ViewMode(), 2);
      continue;
    }
    const int64_t w = int64_t(view_->Zoom()) * 595 / 1000, h = int64_t(double(view_->Zoom()) * 841 / 1000);
    EXPECT_EQ(view_->MaxPosX(), std::max<int64_t>(0, w - c.after.width()));
    EXPECT_EQ(view_->MaxPosY(), std::max<int64_t>(0, h - c.after.height()));
    EXPECT_LE(view_->PosY(), view_->MaxPosY());
    EXPECT_EQ(view_->OriginY(), -view_->PosY());
    // Stepped and scrolled as far as they go: the page's right and bottom edges on the panel's.
    while (view_->PosX() < view_->MaxPosX()) view_->StepRight(c.after.width() * 4);
    view_->ScrollBy(0, view_->MaxPosY() - view_->PosY(), true);
    if (view_->MaxPosX() > 0) {
      EXPECT_EQ(view_->OriginX() + w, c.after.width());
    }
    if (view_->MaxPosY() > 0) {
      EXPECT_EQ(view_->OriginY() + h, c.after.height());
    }
    // What shows at the page's corner is page, not margin.
    const QImage& shown = view_->Window();
    ASSERT_EQ(shown.size(), c.after);
    const int right = int(std::min<int64_t>(view_->OriginX() + w, c.after.width())),
              bottom = int(std::min<int64_t>(view_->OriginY() + h, c.after.height()));
    EXPECT_NE(shown.pixel(right - 2, bottom - 2), QColor(Qt::black).rgb());
  }
}

TEST_F(PageDisplayTest, UnfitFilesAreNotOpened) {
  TempFolder junk("pageview-junk");
  junk.WriteFile("text.pdf", "not a pdf");
  const int32_t zoom = view_->Zoom();
  EXPECT_FALSE(view_->OpenPdfFile(GbkPath(junk.Path("text.pdf"))));
  EXPECT_FALSE(view_->OpenPdfFile(GbkPath(junk.Path("missing.pdf"))));
  EXPECT_EQ(view_->PageWidth(), 595);
  EXPECT_EQ(view_->Zoom(), zoom);
}

}  // namespace
