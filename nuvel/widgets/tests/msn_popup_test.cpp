// Notices as windows: stacked on a fake work area, clicked, freed with their component.
#include "nuvel/widgets/msn_popup.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include "testing/virtual_clock.h"

namespace {

// The work area ends 30 pixels above the screen's bottom, which reads as a task bar there, so
// notices stack upwards from 738.
void FakeScreen(TScreenRect* screen, TScreenRect* work) {
  *screen = {0, 0, 1024, 768};
  *work = {0, 0, 1024, 738};
}

void Configure(TMSNPopUp& popup) {
  popup.ScreenProvider = FakeScreen;
  popup.Settings.Width = 196;
  popup.Settings.Height = 128;
  QFont font("Noto Serif CJK SC");
  font.setPixelSize(12);
  popup.Font = popup.HoverFont = popup.TitleFont = font;
  popup.HoverFont.setUnderline(true);
  popup.TitleFont.setBold(true);
}

}  // namespace

TEST(Notices, StackSlideAndAnswerClicks) {
  morvex::test::VirtualClockGuard clock;
  TMSNPopUp popup;
  Configure(popup);
  std::vector<QString> texts;
  int backgrounds = 0;
  popup.onTextClick = [&](const QString& user) { texts.push_back(user); };
  popup.OnClick = [&](TMSNPopUp*) { ++backgrounds; };
  for (int i = 0; i < 6; ++i) {
    popup.Title = QString("好友 %1").arg(i);
    popup.Text = QString("<b>朋友%1</b> 上线了").arg(i);  // shown as it stands
    popup.UserName = QString("user%1").arg(i);
    // Each notice takes 128 + 2 pixels. Five use 650 of 738, and a sixth would need 780, so it is
    // refused with 0.
    EXPECT_EQ(popup.ShowPopUp(), i < 5 ? 1 : 0) << i;
  }
  auto notices = popup.Notices();
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_EQ(notices[0]->height(), 1);
  // A notice starts 1 pixel high and grows 9 per 25 ms step: 14 steps reach 127, the 15th sets
  // 128.
  clock.Advance(15 * 25);
  popup.Advance();
  std::vector<int> tops;
  for (auto* n : notices) tops.push_back(n->y());
  EXPECT_EQ(tops, (std::vector<int>{608, 478, 348, 218, 88}));
  EXPECT_EQ(notices[0]->TextLabel()->text(), "<b>朋友0</b> 上线了");
  EXPECT_FALSE(QApplication::activeWindow() == notices[0]);

  // Screenshot of the stack as it stands on the screen.
  QImage screen(1024 - 600, 738 - 80, QImage::Format_RGB32);
  screen.fill(QColor(0x3A, 0x6E, 0xA5));
  {
    QPainter p(&screen);
    for (auto* n : notices) p.drawPixmap(n->pos() - QPoint(600, 80), n->grab());
  }
  screen.save("stacked_notices.png");

  // The component's UserName is "user5" by now, so getting "user1" shows that a notice keeps the
  // name it was shown with.
  QTest::mouseClick(notices[1]->TextLabel(), Qt::LeftButton);
  // This point lies on the notice but off its label, so OnClick runs instead of onTextClick. Both
  // clicks close their notice: 5 - 2 = 3.
  QTest::mouseClick(notices[2], Qt::LeftButton, {}, QPoint(100, 120));
  EXPECT_EQ(texts, std::vector<QString>{"user1"});
  EXPECT_EQ(backgrounds, 1);
  EXPECT_EQ(popup.PopUpCount(), 3);
  EXPECT_EQ(popup.Notices().size(), 3u);

  // The rest wait their time, slide out and are gone.
  clock.Advance(10000 + 15 * 25);
  popup.Advance();
  EXPECT_EQ(popup.PopUpCount(), 0);
  EXPECT_TRUE(popup.Notices().empty());
  EXPECT_EQ(popup.ShowPopUp(), 1);
  // Offset 0 shows that the stack starts again at the edge once the last notice has closed.
  EXPECT_EQ(popup.Notices()[0]->Motion().stackOffset(), 0);
}

TEST(Notices, TheComponentFreesItsOpenNotices) {
  QPointer<TfrmMSNPopUp> notice;
  {
    TMSNPopUp popup;
    Configure(popup);
    popup.ShowPopUp();
    // QPointer turns null when its object is destroyed, so it can be asked after the component has
    // gone.
    notice = popup.Notices().at(0);
    ASSERT_TRUE(notice);
  }
  EXPECT_FALSE(notice);
}
