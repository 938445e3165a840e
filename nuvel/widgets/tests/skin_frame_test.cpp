/*
 * Checks the frames that give borderless windows their skin, title strip and resize edges.
 * SkinHitTest is tried first as a plain function: it turns a point, a window size and a drag rule
 * into one of the HT answers. Real windows follow, where a frame lays out its pictures and buttons
 * for the window's size, cuts the window's mask, and turns presses into moves, resizes or button
 * clicks by the same kind of answers.
 */
#include "nuvel/widgets/skin_frame.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include "nuvel/widgets/png_button.h"

namespace {

struct HitCase {
  int x, y, hit;
};

void CheckTable(int w, int h, const TDragRule& rule, std::initializer_list<HitCase> cases,
                int standard = HTCLIENT) {
  // The last argument stands for the answer before the rule is applied. HTCLIENT is the default
  // because the strip rules change nothing else.
  for (const HitCase& c : cases)
    EXPECT_EQ(SkinHitTest(c.x, c.y, w, h, rule, standard), c.hit) << "(" << c.x << ", " << c.y << ")";
}

TEST(SkinHitTestTest, EdgesAndStrip) {
  // The edge band is 10 pixels wide, so at 300 x 200 the right one starts at x 290 and the bottom
  // one at y 190. The strip goes down to y 24 and ends before x 227, which is 300 - 73, where the
  // minimise button begins.
  const TDragRule rule{TDragRuleKind::EdgesAndStrip, {}, {}, {}};
  // 300 x 200: corners first, then edges, then the strip left of the minimise button.
  CheckTable(300, 200, rule,
             {
                 {0, 0, HTTOPLEFT},
                 {9, 9, HTTOPLEFT},
                 {10, 9, HTTOP},
                 {290, 0, HTTOPRIGHT},
                 {289, 0, HTTOP},
                 {299, 199, HTBOTTOMRIGHT},
                 {290, 190, HTBOTTOMRIGHT},
                 {0, 199, HTBOTTOMLEFT},
                 {0, 10, HTLEFT},
                 {299, 100, HTRIGHT},
                 {150, 199, HTBOTTOM},
                 {150, 190, HTBOTTOM},
                 {10, 10, HTCAPTION},
                 {226, 24, HTCAPTION},
                 {227, 24, HTCLIENT},
                 {10, 25, HTCLIENT},
                 {150, 100, HTCLIENT},
                 {289, 189, HTCLIENT},
                 // over the upper 5 pixels of the close button (266..283, 5..22) it resizes
                 {270, 5, HTTOP},
                 {270, 10, HTCLIENT},
                 {295, 5, HTTOPRIGHT},
             });
  // No rectangle holds the point: the standard answer stays.
  EXPECT_EQ(SkinHitTest(150, 100, 300, 200, rule, 0), 0);
}

TEST(SkinHitTestTest, StripRules) {
  // The strip is y 0 to 24. The part left to the button is x 270 to 270 + 41 = 311 with both ends
  // included, and y 0 to 16: it starts at the window's top and takes the button's height, not its
  // lower edge.
  TDragRule close{TDragRuleKind::CloseButton, {270, 2, 41, 16}, {}, {}};
  CheckTable(318, 167, close,
             {{0, 0, HTCAPTION},
              {269, 24, HTCAPTION},
              {270, 16, HTCLIENT},
              {311, 0, HTCLIENT},
              {312, 0, HTCAPTION},
              {270, 17, HTCAPTION},
              {100, 25, HTCLIENT}});
  // Only a client answer is changed.
  EXPECT_EQ(SkinHitTest(10, 10, 318, 167, close, HTLEFT), HTLEFT);

  // Here the free part reaches the button's lower edge, 2 + 18 = 20, so y 20 is client and y 21
  // caption.
  TDragRule toBottom{TDragRuleKind::CloseButtonToBottom, {580, 2, 45, 18}, {}, {}};
  CheckTable(642, 404, toBottom, {{580, 20, HTCLIENT}, {580, 21, HTCAPTION}, {626, 5, HTCAPTION}});

  // The button given here is a single pixel at the corner, yet the free part is the same 270 to
  // 311 as above: this kind does not look at the button.
  TDragRule fixed{TDragRuleKind::FixedRectangle, {0, 0, 1, 1}, {}, {}};
  CheckTable(318, 167, fixed,
             {{270, 16, HTCLIENT},
              {311, 0, HTCLIENT},
              {269, 0, HTCAPTION},
              {290, 17, HTCAPTION},
              {290, 24, HTCAPTION},
              {290, 25, HTCLIENT}});

  // The strip is 29 rows high for this kind. The menu box includes its far edge, 4 + 16 = 20, so
  // 20 still opens the menu and 21 drags.
  TDragRule nav{TDragRuleKind::Navigation, {220, 4, 18, 18}, {200, 4, 18, 18}, {4, 4, 16, 16}};
  CheckTable(260, 500, nav,
             {{4, 4, HTSYSMENU},
              {20, 20, HTSYSMENU},
              {21, 20, HTCAPTION},
              {100, 28, HTCAPTION},
              {100, 29, HTCLIENT},
              {200, 18, HTCLIENT},
              {236, 18, HTCLIENT},
              {237, 18, HTCAPTION},
              {210, 19, HTCAPTION}});
}

TEST(SkinFrameTest, ResizableLayoutFollowsTheSize) {
  QWidget window;
  window.resize(300, 200);
  auto* frame = new TResizableFrame(&window, QString::fromUtf8("聊天"));
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  // Qt holds back resize events for a hidden window, so it must be shown before the loop for the
  // layout to follow each size.
  window.show();
  for (QSize size : {QSize(300, 200), QSize(501, 333)}) {
    window.resize(size);
    const int W = size.width(), H = size.height();
    EXPECT_EQ(frame->imgTopRight.rect, QRect(W - 15, 0, 15, 15));
    EXPECT_EQ(frame->imgBottomLeft.rect, QRect(0, H - 15, 15, 15));
    EXPECT_EQ(frame->imgBottomRight.rect, QRect(W - 15, H - 15, 15, 15));
    EXPECT_EQ(frame->imgLeft.rect, QRect(0, 15, 2, H - 30));
    EXPECT_EQ(frame->imgRight.rect, QRect(W - 2, 15, 2, H - 30));
    EXPECT_EQ(frame->imgBottomCenter.rect, QRect(15, H - 2, W - 30, 2));
    EXPECT_EQ(frame->imgLine.rect, QRect(8, 24, W - 16, 2));
    // The two halves share a row. At H = 333 the upper one covers rows 1 to 165 and the lower one
    // 165 to 330, which leaves the bottom border's two rows free.
    EXPECT_EQ(frame->imgBgUp.rect, QRect(2, 1, W - 4, (H - 2) / 2));
    EXPECT_EQ(frame->imgBgDown.rect, QRect(2, (H - 2) / 2, W - 4, H - (H - 2) / 2 - 2));
    EXPECT_EQ(frame->btnClose->geometry(), QRect(W - 34, 5, 18, 18));
    EXPECT_EQ(frame->btnMax->geometry(), QRect(W - 53, 5, 18, 18));
    EXPECT_EQ(frame->btnMin->geometry(), QRect(W - 73, 5, 18, 18));
    // The rounded region follows: its corners are cut, its middle kept.
    const QRegion mask = window.mask();
    EXPECT_EQ(mask.boundingRect(), QRect(0, 0, W, H));
    EXPECT_FALSE(mask.contains(QPoint(0, 0)));
    EXPECT_FALSE(mask.contains(QPoint(W - 1, H - 1)));
    EXPECT_TRUE(mask.contains(QPoint(W / 2, 0)));
  }
  // A resize from code is held to the smallest size too, not only one made with the mouse.
  window.resize(50, 20);
  EXPECT_EQ(window.size(), QSize(TResizableFrame::kMinWidth, TResizableFrame::kMinHeight));
}

TEST(SkinFrameTest, PressesMoveResizeOrWorkTheButton) {
  QWidget window;
  window.setGeometry(100, 100, 300, 200);
  auto* frame = new TResizableFrame(&window, QStringLiteral("Chat"));
  int closes = 0;
  // This cuts what the frame connected from the button to the window, so that a click is only
  // counted and the window stays open for the rest of the test.
  QObject::disconnect(frame->btnClose, nullptr, &window, nullptr);
  QObject::connect(frame->btnClose, &QAbstractButton::clicked, [&] { ++closes; });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // The strip drags the window (by hand here: the offscreen platform has no window manager).
  QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(50, 15));
  QTest::mouseMove(&window, QPoint(70, 45));
  QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(70, 45));
  // The pointer went by (20, 30), so the window goes from (100, 100) to (120, 130).
  EXPECT_EQ(window.pos(), QPoint(120, 130));
  EXPECT_EQ(window.size(), QSize(300, 200));

  // The band over the close button's upper pixels resizes from the top; lower it closes.
  QTest::mousePress(frame->btnClose, Qt::LeftButton, {}, QPoint(4, 2));
  QTest::mouseMove(frame->btnClose, QPoint(4, -8));
  QTest::mouseRelease(frame->btnClose, Qt::LeftButton, {}, QPoint(4, -8));
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(window.geometry(), QRect(120, 120, 300, 210));
  // Here the window's y is 5 + 12 = 17, below the band, so the button gets the press.
  QTest::mouseClick(frame->btnClose, Qt::LeftButton, {}, QPoint(9, 12));
  EXPECT_EQ(closes, 1);

  // The bottom-right corner resizes, never below the smallest size.
  const QPoint corner(window.width() - 3, window.height() - 3);
  QTest::mousePress(&window, Qt::LeftButton, {}, corner);
  QTest::mouseMove(&window, corner - QPoint(400, 400));
  QTest::mouseRelease(&window, Qt::LeftButton, {}, corner - QPoint(400, 400));
  EXPECT_EQ(window.size(), QSize(TResizableFrame::kMinWidth, TResizableFrame::kMinHeight));

  // Hover shows the edge's cursor.
  QTest::mouseMove(&window, QPoint(1, 30));
  EXPECT_EQ(window.cursor().shape(), Qt::SizeHorCursor);
  window.resize(400, 260);
  window.grab().save("nuvel_frame_resizable.png");
}

TEST(SkinFrameTest, CaptionStripKinds) {
  QWidget plain;
  plain.resize(318, 167);
  auto* frame = new TCaptionStripFrame(&plain, QString::fromUtf8("网络设置"), TDragRuleKind::CloseButton);
  EXPECT_EQ(frame->btnClose->geometry(), QRect(270, 2, 41, 16));
  EXPECT_EQ(frame->img1.rect, QRect(0, 0, 107, 24));
  EXPECT_EQ(frame->img2.rect, QRect(313, 0, 5, 24));
  // The side piece fills what the 24 pixel strip and the 9 pixel bottom leave: 167 - 24 - 9 = 134.
  // The bottom row then starts at 158.
  EXPECT_EQ(frame->img7.rect, QRect(0, 24, 2, 167 - 24 - 9));
  EXPECT_EQ(frame->pnl3, QRect(0, 158, 318, 9));
  EXPECT_EQ(frame->img5.rect, QRect(309, 158, 9, 9));
  EXPECT_EQ(frame->HitTest(QPoint(100, 10)), HTCAPTION);
  EXPECT_EQ(frame->HitTest(QPoint(280, 10)), HTCLIENT);
  EXPECT_FALSE(plain.mask().contains(QPoint(0, 0)));
  plain.grab().save("nuvel_frame_caption_strip.png");

  QWidget wide;
  wide.resize(641, 431);
  TCaptionStripFrame::Style style;
  style.corner = 0;
  style.wide = true;
  auto* wideFrame = new TCaptionStripFrame(&wide, QStringLiteral("x"), TDragRuleKind::CloseButton, style);
  EXPECT_EQ(wideFrame->btnClose->size(), QSize(45, 18));
  // An empty mask means that none is set: a corner of 0 leaves the window a full rectangle, while
  // the default style above cuts its corners.
  EXPECT_TRUE(wide.mask().isEmpty());

  // The system menu point of the navigation rule.
  QWidget nav;
  nav.resize(260, 500);
  TCaptionStripFrame::Style navStyle;
  navStyle.stripHeight = 28;
  navStyle.corner = 10;
  auto* navFrame = new TCaptionStripFrame(&nav, QStringLiteral("nav"), TDragRuleKind::Navigation, navStyle);
  // The rule's rectangles are replaced after construction, so the test knows where the menu box
  // is: 4 to 20 both ways, which holds the click at (8, 8).
  navFrame->SetRule({TDragRuleKind::Navigation, {220, 4, 18, 18}, {200, 4, 18, 18}, {4, 4, 16, 16}});
  QPoint menuAt;
  navFrame->OnSystemMenu = [&](QPoint global) { menuAt = global; };
  nav.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&nav));
  QTest::mouseClick(&nav, Qt::LeftButton, {}, QPoint(8, 8));
  // The handler gets the point in screen coordinates, ready for placing a menu.
  EXPECT_EQ(menuAt, nav.mapToGlobal(QPoint(8, 8)));
}

}  // namespace
