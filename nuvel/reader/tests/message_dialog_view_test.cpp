// The download progress dialog on screen follows its state; Esc, Enter and its close button
// cancel the download it shows.
#include "nuvel/reader/message_dialog_view.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>

#include "nuvel/reader/message_dialog.h"

namespace {

TEST(MessageDialogView, FollowsItsStateAndCancels) {
  TfmMessage state;
  int cancels = 0;
  state.OnCancel = [&] { ++cancels; };
  TfmMessageView view(&state, false);
  EXPECT_FALSE(view.isVisible());
  state.SetPaper("Daily  第3版 共8版");
  state.SetStatus("正在连接服务器....");
  state.StartConnecting();
  state.Show();
  EXPECT_TRUE(view.isVisible());
  EXPECT_EQ(view.lblPaper->text(), QString::fromUtf8("Daily  第3版 共8版"));
  EXPECT_EQ(view.lblMessage->text(), QString::fromUtf8("正在连接服务器...."));
  EXPECT_EQ(view.img3->width(), 0);
  state.StopConnecting();
  // Past 4 GiB the bar still has its share: 64-bit counts.
  const int64_t total = 6ll << 30;
  state.SetProgressMax(total);
  state.SetProgress(total / 2);
  EXPECT_EQ(view.img3->width(), TfmMessageView::kBarWidth / 2);
  state.SetProgress(total);
  EXPECT_EQ(view.img3->width(), TfmMessageView::kBarWidth);

  QTest::keyClick(&view, Qt::Key_Escape);
  QTest::keyClick(&view, Qt::Key_Return);
  view.btnClose->click();
  EXPECT_EQ(cancels, 3);
  EXPECT_EQ(view.lblMessage->text(), QString::fromUtf8("正在取消..."));
  EXPECT_TRUE(view.isVisible());  // until the cancelled download's notice closes it
  state.Close();
  EXPECT_FALSE(view.isVisible());
}

// The dialog as a download shows in it: its background picture (light blue within the darker
// frame, the bar's white trough), the texts dark on it and the bar filled to its share.
TEST(MessageDialogView, ShowsTheDownloadOverItsBackgroundPicture) {
  TfmMessage state;
  TfmMessageView view(&state, false);
  state.SetPaper("晨星日报  第3版 共8版");
  state.SetStatus("文件大小:600K 已下载:150K 25%");
  state.SetProgressMax(600000);
  state.SetProgress(150000);
  state.Show();
  ASSERT_TRUE(view.isVisible());
  const QImage shot = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
  shot.save("nuvel_download_dialog.png");
  ASSERT_EQ(shot.size(), QSize(596, 121));
  auto blueish = [](QColor c) { return c.blue() > c.red() + 12 && c.blue() > 200; };
  // The ground between the texts, top and bottom: light blue, lighter downwards.
  const QColor top = shot.pixelColor(300, 8), bottom = shot.pixelColor(300, 92);
  EXPECT_TRUE(blueish(top)) << top.name().toStdString();
  EXPECT_TRUE(blueish(bottom)) << bottom.name().toStdString();
  EXPECT_GT(bottom.red(), top.red());
  // The frame on the left edge, darker than the ground.
  const QColor frame = shot.pixelColor(1, 60);
  EXPECT_LT(frame.red(), 0x80) << frame.name().toStdString();
  EXPECT_GT(frame.blue(), frame.red());
  // The bar filled to a quarter of its trough; the rest of the trough white.
  const QRect bar = view.img3->geometry();
  EXPECT_EQ(bar.width(), TfmMessageView::kBarWidth / 4);
  EXPECT_EQ(shot.pixelColor(bar.left() + 5, bar.center().y()), QColor(0x2F, 0x6F, 0xC0));
  EXPECT_EQ(shot.pixelColor(bar.left() + TfmMessageView::kBarWidth / 2, bar.center().y()), QColor(Qt::white));
  // The texts stand dark on the picture.
  for (QLabel* label : {view.lblMessage, view.lblPaper}) {
    int dark = 0;
    const QRect at = label->geometry();
    for (int y = at.top(); y <= at.bottom(); ++y)
      for (int x = at.left(); x <= at.right(); ++x) dark += qGray(shot.pixel(x, y)) < 100;
    EXPECT_GT(dark, 30) << label->text().toStdString();
  }
  state.Close();
}

}  // namespace
