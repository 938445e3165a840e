// The download progress dialog on screen follows its state; Esc, Enter and its close button
// cancel the download it shows.
#include "nuvel/reader/message_dialog_view.h"

#include <gtest/gtest.h>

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

}  // namespace
