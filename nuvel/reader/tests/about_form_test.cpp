/*
 * Shows the about window, hides it by its OK button, the frame's close button and Escape in turn,
 * and checks each time that the object survives.
 */
#include "nuvel/reader/about_form.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

namespace {

TEST(AboutFormTest, ClosingHidesAndKeepsTheWindow) {
  QWidget owner;
  QPointer<TFrmAbout> about = new TFrmAbout(&owner, "www.nuvel.example");
  about->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
  EXPECT_EQ(about->size(), QSize(380, 230));
  EXPECT_TRUE(about->lbl3->text().contains("www.nuvel.example"));
  const QImage shot = about->grab().toImage();
  shot.save("nuvel_about.png");
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    about->show();
    if (way == 0) about->btnOK->click();
    if (way == 1) about->frame->btnClose->click();
    if (way == 2) QTest::keyClick(about, Qt::Key_Escape);
    EXPECT_FALSE(about->isVisible());
    // A QPointer turns null once its object is deleted, so this catches a close that frees the
    // window.
    EXPECT_FALSE(about.isNull());
  }
}

}  // namespace
