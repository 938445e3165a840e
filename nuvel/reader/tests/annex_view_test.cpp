/*
 * Checks how an annex is drawn over a newspaper page: selection frames and handles by XOR on the
 * page image, pictures on an overlay widget, and movies through the Flash control. The panel tests
 * share one TAnnexViewPlace, which names the page image, the overlay and the control that a view
 * works on. A test makes a view with CreateView, calls LoadContent and then PlaceView, and
 * compares pixels or widget state. DestroyView ends the view but leaves the shared widgets in
 * place, hidden, for the next one.
 */
#include "nuvel/reader/annex_view.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "nuvel/reader/flash_control.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "testing/command.h"
#include "testing/prerequisites.h"
#include "testing/temp_folder.h"
#include "testing/virtual_clock.h"

namespace {

// Gives neighbouring pixels different colours, so a mark left behind or drawn one pixel off
// changes the image. Pixel (40, 10), for example, is red 280 % 256 = 24, green 50 and blue 50.
QImage Gradient(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb(x * 7 % 256, y * 5 % 256, (x + y) % 256));
  return img;
}

TEST(AnnexView, XorDrawingTwiceRestoresEveryPixel) {
  const QImage plain = Gradient(200, 150);
  // An ordinary rectangle, one a single pixel wide, an empty one, and one that starts outside the
  // image and has to be clipped the same way both times.
  const TAnnexRect rects[] = {{20, 30, 120, 100}, {50, 50, 51, 90}, {10, 10, 10, 10}, {-5, -5, 150, 100}};
  for (const TAnnexRect& r : rects) {
    QImage img = plain;
    DrawXorRect(img, r);
    // An empty rectangle need not draw anything, so a change is asked for only when there is some
    // width.
    if (r.right != r.left) {
      EXPECT_NE(img, plain);
    }
    DrawXorRect(img, r);
    EXPECT_EQ(img, plain) << r.left << "," << r.top;
    DrawXorHandles(img, r);
    DrawXorHandles(img, r);
    EXPECT_EQ(img, plain) << r.left << "," << r.top;
  }
  // The bottom right handle is teal (0x808000 as BGR), the others white, by XOR.
  QImage img = plain;
  DrawXorHandles(img, {20, 30, 120, 100});
  EXPECT_EQ(img.pixel(120, 100) & 0xFFFFFF, (plain.pixel(120, 100) ^ 0x008080) & 0xFFFFFF);
  EXPECT_EQ(img.pixel(22, 32) & 0xFFFFFF, (plain.pixel(22, 32) ^ 0xFFFFFF) & 0xFFFFFF);
  // x = 70 is midway between 20 and 120, so this is the handle in the middle of the top edge. The
  // centre of the rectangle, checked next, has none.
  EXPECT_EQ(img.pixel(70, 30) & 0xFFFFFF, (plain.pixel(70, 30) ^ 0xFFFFFF) & 0xFFFFFF);
  EXPECT_EQ(img.pixel(70, 65), plain.pixel(70, 65));
  img.save("nuvel_annex_handles.png");
}

// A panel of 300 x 200 with a gradient page, the overlay and the Flash control, both hidden. The
// picture file has four pixels in four colours, so a picture that is flipped, shifted or cut short
// puts a wrong colour in some quarter.
class AnnexViewPanel : public testing::Test {
 protected:
  void SetUp() override {
    QImage quad(2, 2, QImage::Format_RGB32);
    quad.setPixel(0, 0, qRgb(255, 0, 0)), quad.setPixel(1, 0, qRgb(0, 255, 0));
    quad.setPixel(0, 1, qRgb(0, 0, 255)), quad.setPixel(1, 1, qRgb(255, 255, 255));
    pngPath = Text("quad.png");
    ASSERT_TRUE(quad.save(QString::fromStdString(Native("quad.png")), "PNG"));
    panel.resize(300, 200);
    canvas = Gradient(300, 200);
    page = new QLabel(&panel);
    page->setGeometry(0, 0, 300, 200);
    // The label holds its own copy of the page, so XOR drawing on the canvas later does not show
    // in a grab of the panel; the handle tests therefore compare the canvas itself.
    page->setPixmap(QPixmap::fromImage(canvas));
    place.canvas = &canvas;
    place.flash = new TShockwaveFlashEx(&panel);
    place.flash->hide();
    // Created after the page label and so stacked above it, as Qt puts later siblings on top.
    place.overlay = new TImgOverlay(&panel);
    place.overlay->hide();
    place.placeholderMovie = "http://host/paperurlpublic/demo1.swf";
  }
  // Files in a folder under Chinese letters and a blank; an annex names one in GBK.
  std::string Native(const char* name) const { return dir.Path(name).string(); }
  std::string Text(const char* name) const { return GbkPath(dir.Path(name)); }
  morvex::test::TempFolder dir{"annexview"};
  std::string pngPath;  // as an annex names it
  QWidget panel;
  QLabel* page = nullptr;
  QImage canvas;
  TAnnexViewPlace place;
};

TEST_F(AnnexViewPanel, APictureFillsItsRectangleAndNothingElse) {
  const QImage plainRender = panel.grab().toImage();
  TAdverisment annex;
  annex.kind = 1;
  annex.text = pngPath;
  annex.currentRect = {100, 60, 180, 140};
  // Set beforehand, so that the check after PlaceView shows the flag being cleared.
  annex.FHidden = 1;
  annex.CreateView(&TQtAnnexView::Make, &place);
  annex.View()->LoadContent();
  annex.View()->PlaceView();
  EXPECT_EQ(annex.FHidden, 0);
  const QImage shot = panel.grab().toImage();
  shot.save("nuvel_annex_picture.png");
  // Each quarter of the rectangle has its source pixel's colour.
  EXPECT_EQ(shot.pixel(110, 70) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(shot.pixel(170, 70) & 0xFFFFFF, 0x00FF00u);
  EXPECT_EQ(shot.pixel(110, 130) & 0xFFFFFF, 0x0000FFu);
  // Right and bottom are exclusive: the rectangle ends at 180 and 140, so (179, 139) is its last
  // pixel. At 80 x 80, each of the four source pixels covers 40 x 40.
  EXPECT_EQ(shot.pixel(179, 139) & 0xFFFFFF, 0xFFFFFFu);
  int differing = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if (!QRect(100, 60, 80, 80).contains(x, y) && shot.pixel(x, y) != plainRender.pixel(x, y)) ++differing;
  EXPECT_EQ(differing, 0) << "pixels outside the annex equal the plain render";
  annex.DestroyView();
  EXPECT_FALSE(place.overlay->isVisible());
}

TEST_F(AnnexViewPanel, NotAPictureIsNotShown) {
  // The name says PNG and the first bytes say GIF, yet the rest is neither; the content has to
  // decode, whatever the name or signature claims.
  dir.WriteFile("fake.png", "GIF89a not a png");
  EXPECT_FALSE(place.overlay->LoadFile(Text("fake.png")));
  EXPECT_FALSE(place.overlay->HasPicture());
  EXPECT_FALSE(place.overlay->LoadFile(Text("missing.png")));
}

TEST_F(AnnexViewPanel, MovieAnnexUsesTheFlashControlAndLeavesThePlaceholder) {
  panel.show();
  TAdverisment annex;
  annex.kind = 0;
  annex.text = "http://host/\xB9\xE3\xB8\xE6.swf";  // GBK
  annex.currentRect = {10, 20, 110, 70};
  annex.CreateView(&TQtAnnexView::Make, &place);
  annex.View()->LoadContent();
  annex.View()->PlaceView();
  // The annex text is in GBK while the control takes a Unicode string, so the view must convert
  // it; the raw bytes would name another file.
  EXPECT_EQ(place.flash->Movie, "http://host/广告.swf");
  EXPECT_TRUE(place.flash->EmbedMovie);
  EXPECT_TRUE(place.flash->Playing());
  EXPECT_TRUE(place.flash->isVisible());
  EXPECT_EQ(place.flash->geometry(), QRect(10, 20, 100, 50));
  panel.grab().save("nuvel_annex_flash.png");
  annex.DestroyView();
  EXPECT_FALSE(place.flash->isVisible());
  EXPECT_FALSE(place.flash->Playing());
  // After the view is gone the shared control holds the placeholder address again, not the last
  // advert's.
  EXPECT_EQ(place.flash->Movie, "http://host/paperurlpublic/demo1.swf");
}

TEST_F(AnnexViewPanel, ALocalMovieShowsItsPoster) {
  // 200 x 100 px, 7 frames, background 0x123456 before the first frame.
  const char movie[] =
      "\x46\x57\x53\x0A\x1C\x00\x00\x00\x78\x00\x01\xF4\x00\x00\x03\xE8\x00\x00\x18\x07\x00\x43\x02\x12"
      "\x34\x56\x40\x00";
  // The movie contains zero bytes, so its length is passed explicitly, less the terminator that
  // the literal adds.
  dir.WriteFile("poster.swf", std::string_view(movie, sizeof movie - 1));
  panel.show();
  TAdverisment annex;
  annex.kind = 0;
  annex.text = Text("poster.swf");
  annex.currentRect = {20, 20, 220, 120};
  annex.CreateView(&TQtAnnexView::Make, &place);
  annex.View()->LoadContent();
  annex.View()->PlaceView();
  // Checked without waiting: a local file has its poster ready when LoadContent and PlaceView
  // return. The annex is 200 x 100, the movie's own size.
  ASSERT_TRUE(place.flash->HasPoster());
  EXPECT_EQ(place.flash->Poster().frameCount, 7);
  const QImage shot = panel.grab().toImage();
  shot.save("nuvel_annex_poster.png");
  EXPECT_EQ(shot.pixel(30, 30) & 0xFFFFFF, 0x123456u);
}

// A movie annex whose file is not there, or is no movie, leaves the page as it is: no white box
// with a frame and the file's name over the text, also after the page moved.
TEST_F(AnnexViewPanel, AMovieThatCannotShowLeavesThePageBare) {
  dir.WriteFile("notes.swf", "<html>404 Not Found</html>");
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"file not there", Text("gone.swf")},
      {"not a movie", Text("notes.swf")},
      {"no file named", ""},
  };
  panel.show();
  // Taken before any view exists; each case must leave the panel equal to it, pixel for pixel.
  const QImage bare = panel.grab().toImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TAdverisment annex;
    annex.kind = 0;
    annex.text = c.text;
    annex.currentRect = {20, 20, 220, 120};
    annex.CreateView(&TQtAnnexView::Make, &place);
    annex.View()->LoadContent();
    annex.View()->PlaceView();
    EXPECT_FALSE(place.flash->isVisible());
    // A second placing at a new position must not bring back the control that the failed load hid.
    annex.currentRect = {30, 40, 230, 140};
    annex.View()->PlaceView();  // the page scrolled
    EXPECT_FALSE(place.flash->isVisible());
    EXPECT_EQ(panel.grab().toImage(), bare);
    annex.DestroyView();
  }
}

TEST_F(AnnexViewPanel, FlashControlButtonRules) {
  struct Case {
    bool menu, lock;
    int movieMessages;  // for one press and release
  };
  // One press and release give the movie 1 message; the menu setting adds one and the lock takes
  // one away. So menu alone gives 2, lock alone 0, and both together 1.
  const Case cases[] = {{false, false, 1}, {true, false, 2}, {false, true, 0}, {true, true, 1}};
  panel.show();
  TShockwaveFlashEx* flash = place.flash;
  flash->setGeometry(10, 10, 100, 100);
  flash->show();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.menu << c.lock);
    // A fresh control for each case, so its message count starts from zero.
    TShockwaveFlashEx control(&panel);
    control.setGeometry(10, 10, 100, 100);
    control.show();
    control.Menu = c.menu;
    control.LockMouseClick = c.lock;
    int downs = 0, ups = 0, clicks = 0, moves = 0;
    control.OnMouseDown = [&](Qt::MouseButton, QPoint p) {
      ++downs;
      // The point is relative to the control, not the panel: the control sits at (10, 10) and
      // still reports (30, 40).
      EXPECT_EQ(p, QPoint(30, 40));
    };
    control.OnMouseUp = [&](Qt::MouseButton, QPoint) { ++ups; };
    control.OnClick = [&] { ++clicks; };
    control.OnMouseMove = [&](QPoint) { ++moves; };
    QTest::mousePress(&control, Qt::LeftButton, Qt::NoModifier, QPoint(30, 40));
    QTest::mouseRelease(&control, Qt::LeftButton, Qt::NoModifier, QPoint(30, 40));
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 1) << "the control's own event fires even when locked";
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(control.MovieButtonMessages(), c.movieMessages);
  }
}

// XOR marks can be erased only by drawing them again on the same image. The view therefore has to
// know whether the page was redrawn since, and it learns that from the draw counter the place
// supplies.
TEST_F(AnnexViewPanel, HandlesComeBackAfterARepaintAndNeverLeaveMarks) {
  uint64_t draws = 0;
  place.canvasDraws = [&] { return draws; };
  const QImage plain = canvas;
  auto handlesAt = [&](const TAnnexRect& r) {
    QImage img = plain;
    DrawXorHandles(img, r);
    return img;
  };
  // The page image drawn anew, as a scroll or zoom does.
  auto repaint = [&] {
    canvas = plain;
    // Image and counter change together: a new image without a new count would make the view erase
    // marks that are no longer there.
    ++draws;
  };
  TAdverisment annex;
  annex.kind = 1;
  annex.currentRect = {40, 40, 140, 120};
  annex.CreateView(&TQtAnnexView::Make, &place);
  auto* view = static_cast<TQtAnnexView*>(annex.View());
  annex.selectionState = -1;
  view->DrawHandles();
  ASSERT_EQ(canvas, handlesAt(annex.currentRect));

  // Erasing after a repaint would XOR marks onto the clean image: nothing is drawn.
  repaint();
  annex.ClearSelectionFrame();
  EXPECT_EQ(canvas, plain);

  // With the selection kept, the handles come back where the annex is now, and erase cleanly.
  annex.selectionState = -1;
  view->DrawHandles();
  repaint();
  // The annex moves between the repaint and the restore, as on a scroll, so handles put back at
  // the remembered old place would fail the comparison.
  annex.currentRect = {50, 45, 150, 125};
  view->RestoreHandles();
  EXPECT_EQ(canvas, handlesAt(annex.currentRect));
  view->RestoreHandles();  // nothing was repainted since: drawn once only
  EXPECT_EQ(canvas, handlesAt(annex.currentRect));
  annex.ClearSelectionFrame();
  EXPECT_EQ(canvas, plain);

  // A view that goes with its handles shown takes them along.
  annex.selectionState = -1;
  view->DrawHandles();
  annex.DestroyView();
  // DestroyView has to erase the handles itself, because afterwards nobody remembers where they
  // were drawn.
  EXPECT_EQ(canvas, plain);
  EXPECT_TRUE(place.handlesShown.empty());
}

TEST_F(AnnexViewPanel, JpegAndAnimatedGifPicturesOnThePlatformClock) {
  ASSERT_EQ(morvex::test::MissingProgram("convert", "imagemagick"), "");
  // Put up before the GIF is loaded, so its frame times follow the clock that the test advances.
  morvex::test::VirtualClockGuard clock;
  const std::string jpeg = Text("green.jpg"), gif = Text("blink.gif");
  ASSERT_EQ(morvex::test::RunCommand(
                {"convert", "-size", "8x8", "xc:#00FF00", "-quality", "100", Native("green.jpg")})
                .exitCode,
            0);
  // The delay is in hundredths of a second, so 20 means 200 ms a frame: at 199 ms the red frame
  // still shows, at 200 the blue one. A loop count of 0 repeats without end.
  ASSERT_EQ(morvex::test::RunCommand({"convert", "-delay", "20", "-size", "8x8", "xc:red", "xc:blue", "-loop",
                                      "0", Native("blink.gif")})
                .exitCode,
            0);
  panel.show();
  TAdverisment annex;
  annex.kind = 1;
  annex.currentRect = {100, 60, 180, 140};
  annex.text = jpeg;
  annex.CreateView(&TQtAnnexView::Make, &place);
  annex.View()->LoadContent();
  annex.View()->PlaceView();
  QImage shot = panel.grab().toImage();
  // The mask leaves out blue: JPEG is lossy, so only red and green are required to be exact.
  EXPECT_EQ(shot.pixel(101, 61) & 0xFFFF00, 0x00FF00u);
  EXPECT_EQ(shot.pixel(179, 139) & 0xFFFF00, 0x00FF00u);
  EXPECT_FALSE(place.overlay->Animated());

  annex.text = gif;
  // The same view loads another file in place; the overlay keeps its rectangle and needs no new
  // PlaceView.
  annex.View()->LoadContent();
  ASSERT_TRUE(place.overlay->Animated());
  EXPECT_EQ(panel.grab().toImage().pixel(140, 100) & 0xFFFFFF, 0xFF0000u);
  clock.Advance(199);
  EXPECT_EQ(place.overlay->FrameShown(), 0u);
  clock.Advance(1);
  // The program's one animation timer repaints it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return place.overlay->Animate(clock.Now()) != UINT64_MAX; }, 10000));
  EXPECT_EQ(place.overlay->FrameShown(), 1u);
  shot = panel.grab().toImage();
  shot.save("nuvel_annex_gif.png");
  EXPECT_EQ(shot.pixel(140, 100) & 0xFFFFFF, 0x0000FFu);
  // 400 ms in all, two full frames, so the first one is due again.
  clock.Advance(200);
  EXPECT_EQ(place.overlay->FrameShown(), 0u) << "it loops";
}

}  // namespace
