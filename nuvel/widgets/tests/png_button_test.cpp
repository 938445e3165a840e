/*
 * Checks PNG pictures from decoded bytes up to buttons painted on a form. Sample files are decoded
 * and dimmed for the disabled look, and damaged or oversized data must be refused. Placement and
 * the choice of picture are plain functions, tested by tables without a widget. The fixture then
 * sends mouse events to a real button and reads the pixel at its centre, so a state change is seen
 * both in State() and on screen. The last test reads the pixels of a parent form that holds two
 * buttons.
 */
#include "nuvel/widgets/png_button.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <fstream>
#include <iterator>

#include "nuvel/widgets/png_image.h"
#include "testing/test_support.h"

namespace {

// A file that cannot be opened gives an empty vector here; the failure shows up later, when Sample
// decodes it.
std::vector<uint8_t> ReadSample(const std::string& name) {
  std::ifstream f(morvex::test::SourcePath("fuzz/corpus/nuvel_png/" + name), std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TPngImage Sample(const std::string& name) {
  auto bytes = ReadSample(name);
  TPngImage img;
  std::string error;
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. The test goes
  // on with whatever img holds, so callers check the size first.
  EXPECT_TRUE(DecodePng(bytes.data(), bytes.size(), &img, &error)) << name << ": " << error;
  return img;
}

// One solid square of a colour and opacity.
TPngImage Square(int side, uint32_t rgba) {
  TPngImage img;
  img.width = img.height = side;
  img.hasAlpha = true;
  // The colour is unpacked from the high byte down: 0x3060C0FF becomes 30, 60, C0, FF, the order
  // red, green, blue, opacity.
  for (int i = 0; i < side * side; ++i)
    for (int s : {24, 16, 8, 0}) img.rgba.push_back(static_cast<uint8_t>(rgba >> s));
  return img;
}

TEST(PngImageTest, DisabledPictureByColourType) {
  struct Case {
    const char* file;
    bool palette;
    bool alpha;
  } cases[] = {
      {"gray.png", false, false},       {"gray_alpha.png", false, true}, {"rgb.png", false, false},
      {"rgb_trns.png", false, true},    {"rgba.png", false, true},       {"palette.png", true, false},
      {"palette_trns.png", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TPngImage img = Sample(c.file);
    ASSERT_EQ(img.width, 4);
    ASSERT_EQ(img.height, 3);
    EXPECT_EQ(img.palette, c.palette);
    EXPECT_EQ(img.hasAlpha, c.alpha);
    TPngImage d = MakeDisabledImage(img);
    ASSERT_EQ(d.rgba.size(), img.rgba.size());
    for (size_t i = 0; i < img.rgba.size(); ++i) {
      // Pixels are four bytes, so i % 4 == 3 picks the opacity byte. Only that one is divided by
      // three, in whole numbers.
      if (c.palette || i % 4 != 3)
        ASSERT_EQ(d.rgba[i], img.rgba[i]) << i;  // colours stay; a palette picture stays whole
      else
        ASSERT_EQ(d.rgba[i], img.rgba[i] / 3) << i;
    }
    if (!c.alpha && !c.palette) {
      // A file without opacity decodes to 255, and 255 / 3 = 85.
      EXPECT_EQ(d.rgba[3], 85);  // opaque, then a third
    }
  }
}

TEST(PngImageTest, BrokenOrHugePicturesAreRefused) {
  auto good = ReadSample("rgba.png");
  // The header's width set to 5000, its checksum made right again.
  auto wide = good;
  // In a PNG the width is a big-endian number at bytes 16 to 19, after the 8-byte signature and
  // the header chunk's length and type. 0x1388 is 5000.
  wide[16] = 0;
  wide[17] = 0;
  wide[18] = 0x13;
  wide[19] = 0x88;
  // The checksum covers the chunk's type and its 13 data bytes, 17 from offset 12, and is stored
  // big-endian at 29. Left stale, it could be the reason for the refusal instead of the width.
  uint32_t crc = crc32(0, wide.data() + 12, 17);
  for (int i = 0; i < 4; ++i) wide[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
      {"cut in the data", std::vector<uint8_t>(good.begin(), good.end() - 30)},
      {"wider than 4096", wide},
      {"not a picture", std::vector<uint8_t>(100, 'x')},
  };
  // A refusal has three parts: false, an empty picture and a message. Callers can rely on getting
  // no half-decoded picture.
  for (const auto& c : cases) {
    TPngImage img;
    std::string error;
    EXPECT_FALSE(DecodePng(c.bytes.data(), c.bytes.size(), &img, &error)) << c.name;
    EXPECT_TRUE(img.Empty()) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(PngButtonLayoutTest, PlacesPictureAndCaption) {
  struct Case {
    TPNGButtonLayout layout;
    bool pressed;
    TPngButtonPlacement want;
  } cases[] = {
      // W 60, H 40, picture 20x10, caption 30x12.
      {pbsImageCenter, false, {20, 15, 15, 14}}, {pbsImageCenter, true, {20, 15, 16, 15}},
      {pbsImageAbove, false, {20, 9, 15, 19}},   {pbsImageAbove, true, {20, 9, 16, 19}},
      {pbsImageBellow, false, {20, 21, 15, 9}},  {pbsImageLeft, false, {5, 15, 30, 14}},
      {pbsImageLeft, true, {5, 15, 30, 15}},     {pbsImageRight, false, {40, 15, 5, 14}},
  };
  // Centred, both parts are halved separately: picture (60 - 20) / 2 = 20, caption (60 - 30) / 2 =
  // 15. Above or below, they form one block of 10 + 12 = 22, starting at (40 - 22) / 2 = 9. At the
  // left or right, a margin of 5 goes before and between them, so the caption starts at 5 + 20 + 5
  // = 30. Pressing moves only the caption: by one both ways when centred, across when the picture
  // is above, down when it is at the left.
  for (const auto& c : cases) {
    auto got = PlacePngButton(60, 40, 20, 10, 30, 12, c.layout, c.pressed);
    EXPECT_EQ(got.pictureX, c.want.pictureX) << c.layout << c.pressed;
    EXPECT_EQ(got.pictureY, c.want.pictureY) << c.layout << c.pressed;
    EXPECT_EQ(got.captionX, c.want.captionX) << c.layout << c.pressed;
    EXPECT_EQ(got.captionY, c.want.captionY) << c.layout << c.pressed;
  }
  // Halvings round towards zero also when the picture is larger than the button.
  EXPECT_EQ(PlacePngButton(23, 23, 30, 30, 0, 0, pbsImageCenter, false).pictureX, -3);
}

TEST(PngButtonLayoutTest, PictureByState) {
  using P = TPngButtonPicture;
  // state, over, enabled, down, over picture, disabled picture
  EXPECT_EQ(ChoosePngButtonPicture(1, true, true, true, true, true), P::Down);
  EXPECT_EQ(ChoosePngButtonPicture(1, false, true, true, true, true), P::Normal);  // held, mouse outside
  EXPECT_EQ(ChoosePngButtonPicture(0, true, true, true, true, true), P::Over);
  // Without an over picture the normal one stands in, and the last row below does the same for a
  // missing disabled picture.
  EXPECT_EQ(ChoosePngButtonPicture(0, true, true, true, false, true), P::Normal);
  EXPECT_EQ(ChoosePngButtonPicture(2, true, false, true, true, true), P::Disabled);
  EXPECT_EQ(ChoosePngButtonPicture(2, false, false, false, false, false), P::Normal);
}

class PngButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A centred 20 pixel picture on 40 x 30 covers x 10 to 29 and y 5 to 24, so the point (20, 15)
    // read by CentrePixel lies inside it.
    button_.resize(40, 30);
    button_.SetButtonLayout(pbsImageCenter);
    button_.SetButtonStyle(pbsNoFrame);
    button_.SetImageNormal(Square(20, 0x3060C0FF));
    button_.SetImageDown(Square(20, 0xC03030FF));
    button_.SetImageOver(Square(20, 0x30C030FF));
    button_.show();
  }
  // grab() paints the button afresh, so the pixel shows the present state without waiting for a
  // repaint.
  QRgb CentrePixel() { return button_.grab().toImage().pixel(20, 15); }
  TPNGButton button_;
};

TEST_F(PngButtonTest, PressReleaseAndLeaving) {
  QSignalSpy clicks(&button_, &QAbstractButton::clicked);
  QTest::mousePress(&button_, Qt::LeftButton, {}, QPoint(20, 15));
  EXPECT_EQ(button_.State(), 1);
  QTest::mouseRelease(&button_, Qt::LeftButton, {}, QPoint(20, 15));
  EXPECT_EQ(button_.State(), 0);
  EXPECT_EQ(clicks.count(), 1);
  // Released outside: back up, no click.
  QTest::mousePress(&button_, Qt::LeftButton, {}, QPoint(20, 15));
  // The point is outside the 40 x 30 button, so the release ends the press but must not count as a
  // click.
  QTest::mouseRelease(&button_, Qt::LeftButton, {}, QPoint(100, 100));
  EXPECT_EQ(button_.State(), 0);
  EXPECT_EQ(clicks.count(), 1);
  // The right button does not press it.
  QTest::mousePress(&button_, Qt::RightButton, {}, QPoint(20, 15));
  EXPECT_EQ(button_.State(), 0);
  QTest::mouseRelease(&button_, Qt::RightButton, {}, QPoint(20, 15));
}

TEST_F(PngButtonTest, PicturesFollowTheStateOnScreen) {
  EXPECT_EQ(qRed(CentrePixel()), 0x30);  // normal
  int enters = 0;
  button_.OnMouseEnter = [&] { ++enters; };
  // The enter event is built by hand and sent directly, so the result does not depend on where the
  // real pointer stands.
  QEnterEvent enter(QPointF(20, 15), QPointF(20, 15), QPointF(20, 15));
  QCoreApplication::sendEvent(&button_, &enter);
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(qGreen(CentrePixel()), 0xC0);  // over
  QTest::mousePress(&button_, Qt::LeftButton, {}, QPoint(20, 15));
  EXPECT_EQ(qRed(CentrePixel()), 0xC0);  // down
  QTest::mouseRelease(&button_, Qt::LeftButton, {}, QPoint(20, 15));
  QEvent leave(QEvent::Leave);
  // The leave ends the hover begun above. The MouseOver check further down then tells whether the
  // disabled button took the second enter.
  QCoreApplication::sendEvent(&button_, &leave);
  button_.grab().save("png_button_states.png");

  button_.setEnabled(false);
  EXPECT_EQ(button_.State(), 2);
  QCoreApplication::sendEvent(&button_, &enter);
  EXPECT_EQ(enters, 1);  // nothing on a disabled button
  EXPECT_FALSE(button_.MouseOver());
  // A new normal picture changes the disabled one at once.
  button_.SetImageNormal(Square(20, 0xFFFFFFFF));
  EXPECT_EQ(button_.DisabledImage().rgba[3], 85);
  button_.setEnabled(true);
  EXPECT_EQ(button_.State(), 0);
}

TEST_F(PngButtonTest, MissingPictureLeavesTheButtonEmpty) {
  morvex::test::Sandbox sandbox;
  // The eight signature bytes are right and junk follows, so the failure comes from the contents
  // and not from a missing signature.
  sandbox.WriteFile("bin/broken.png", "\x89PNG\r\n\x1a\nxxxx");
  EXPECT_FALSE(button_.LoadImage(TPNGButton::Normal, (sandbox.ProgramDir() / "missing.png").string()));
  // SetUp gave the button a normal picture. A failed load drops it instead of keeping the old one.
  EXPECT_TRUE(button_.ImageNormal().Empty());
  EXPECT_FALSE(button_.LoadImage(TPNGButton::Normal, (sandbox.ProgramDir() / "broken.png").string()));
  EXPECT_TRUE(button_.ImageNormal().Empty());
  EXPECT_FALSE(button_.grab().isNull());  // still paints
}

}  // namespace

namespace {

// Inside a form the buttons are drawn by their parent: on its background, under its windowed
// children, at their current place and state, and not at all while hidden.
TEST(PngButtonInFormTest, TheParentDrawsItsButtons) {
  QWidget form;
  form.resize(120, 60);
  QPalette white = form.palette();
  white.setColor(QPalette::Window, Qt::white);
  form.setPalette(white);
  auto* a = new TPNGButton(&form);
  auto* b = new TPNGButton(&form);
  for (TPNGButton* button : {a, b}) {
    button->SetButtonStyle(pbsNoFrame);
    button->SetButtonLayout(pbsImageCenter);
    button->setGeometry(0, 0, 20, 20);
  }
  a->SetImageNormal(Square(20, 0xC03030FF));
  a->SetImageOver(Square(20, 0x30C030FF));
  b->SetImageNormal(Square(20, 0x3030C0FF));
  // The first button covers x 0 to 19 and the second 40 to 59. The panel from 50 hides the second
  // one's right half, so 45 shows the button and 55 the panel.
  b->move(40, 0);
  // A windowed child covers part of the second button.
  auto* panel = new QWidget(&form);
  panel->setGeometry(50, 0, 20, 20);
  panel->setAutoFillBackground(true);
  QPalette black = panel->palette();
  black.setColor(QPalette::Window, Qt::black);
  panel->setPalette(black);
  form.show();
  // Each call grabs the form anew, and the mask drops the opacity byte so that plain colours can
  // be compared.
  auto pixel = [&](int x, int y) { return form.grab().toImage().pixel(x, y) & 0xFFFFFF; };
  EXPECT_EQ(pixel(10, 10), 0xC03030u);
  EXPECT_EQ(pixel(45, 10), 0x3030C0u);
  EXPECT_EQ(pixel(55, 10), 0x000000u) << "windowed children stand above";
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(a, &enter);
  EXPECT_EQ(pixel(10, 10), 0x30C030u);
  // No leave event was sent, so the button is still drawn with its over picture at the new place.
  // The old place must show the form's white again.
  a->move(80, 30);
  EXPECT_EQ(pixel(10, 10), 0xFFFFFFu);
  EXPECT_EQ(pixel(90, 40), 0x30C030u);
  a->hide();
  EXPECT_EQ(pixel(90, 40), 0xFFFFFFu);
  // Input is a button's own: a click on it is a click.
  QSignalSpy clicks(b, &QAbstractButton::clicked);
  // The point is the button's own: (5, 5) is (45, 5) on the form, left of the panel.
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(clicks.count(), 1);
  form.grab().save("png_buttons_in_form.png");
  // The next grab paints the form without this button, so the form must have let go of it by then.
  delete b;  // the form goes on drawing the others
  a->show();
  EXPECT_EQ(pixel(90, 40), 0x30C030u);
}

}  // namespace
