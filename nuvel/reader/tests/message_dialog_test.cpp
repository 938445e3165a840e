// The progress dialog's bar, its auto close on the platform clock, and its keys: cancel only
// while it shows a download, any other key to the main window.
#include "nuvel/reader/message_dialog.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QtTest/QTest>

#include "nuvel/reader/message_dialog_view.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "testing/temp_folder.h"
#include "testing/virtual_clock.h"

namespace {

TEST(MessageDialog, BarWidthStaysOnTheBar) {
  struct C {
    int64_t total, done;
    int width;
  } cases[] = {
      {1120, 560, 280}, {1120, 1120, 560}, {1120, 5000, 560},  // done above total
      {0, 100, 100},    {0, 900, 560},                         // no total: a byte a pixel
      {100, 50, 280},   {1000, -5, 0},     {6ll << 30, 3ll << 30, 280},
  };
  for (const C& c : cases) {
    TfmMessage d;
    d.SetProgressMax(c.total);
    d.SetProgress(c.done);
    EXPECT_EQ(d.BarWidth(), c.width) << c.total << " " << c.done;
  }
}

TEST(MessageDialog, ShowsADownload) {
  TfmMessage d;
  TfmMessageView view(&d, false);
  d.SetPaper("晨星日报 第3版 共8版");
  d.SetStatus("正在下载...");
  d.SetSpeed("128 KB/s");
  d.SetProgressMax(800 * 1024);
  d.SetProgress(300 * 1024);
  d.Show();
  const QImage shot = view.grab().toImage();
  shot.save("nuvel_progress.png");
  EXPECT_EQ(view.img3->width(), 210);
  // The bar's colour at its middle, the background past its end.
  const QPoint bar = view.img3->geometry().center();
  EXPECT_EQ(shot.pixelColor(bar), QColor(0x2F, 0x6F, 0xC0));
  EXPECT_NE(shot.pixelColor(bar + QPoint(300, 0)), QColor(0x2F, 0x6F, 0xC0));
}

TEST(MessageDialog, ClosesItselfAfterFourTicks) {
  morvex::test::VirtualClockGuard clock;
  TfmMessage d;
  TfmMessageView view(&d, false);
  d.SetStatus("下载完成");
  d.SetPaper("日报 第1版");
  d.SetSpeed("12 KB/s");
  d.Show();
  d.StartAutoClose();
  clock.Advance(1999);
  d.PollAutoClose();
  EXPECT_TRUE(view.isVisible());
  EXPECT_EQ(d.GetStatus(), "下载完成");
  // The view's own tick closes it once the clock moved on.
  clock.Advance(1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !view.isVisible(); }, 10000));
  EXPECT_FALSE(d.Visible());
  EXPECT_EQ(d.GetStatus(), "");
  EXPECT_EQ(view.lblPaper->text(), "");
  EXPECT_EQ(view.lblSpeed->text(), "");
}

TEST(MessageDialog, CancelsOnlyAShownDownload) {
  TfmMessage d;
  int cancels = 0;
  std::vector<std::pair<int, int>> others;
  d.OnCancel = [&] { ++cancels; };
  d.OnOtherKey = [&](uint16_t k, uint8_t f) { others.emplace_back(k, f); };
  morvex::test::TempFolder dir;
  dir.WriteFile("Morvex.ini", "[DefineKey]\nRETURN_BACK=Ctrl+B\n");
  KeyDealU::THotKeyTable table;
  table.LoadHotKeys(GbkPath(dir.Path("Morvex.ini")), "DefineKey");
  d.HotKeys = &table;
  // Hidden: nothing.
  d.KeyDown(27, 0, false);
  EXPECT_EQ(cancels, 0);
  d.Show();
  d.KeyDown(27, 0, false);
  d.KeyDown(13, 0, true);
  d.KeyDown('B', 4, false);
  EXPECT_EQ(cancels, 3);
  EXPECT_EQ(d.GetStatus(), "正在取消...");
  d.KeyDown('B', 0, false);
  d.KeyDown(34, 0, false);
  EXPECT_EQ(others, (std::vector<std::pair<int, int>>{{'B', 0}, {34, 0}}));
  // Closing by itself: the download is over.
  d.StartAutoClose();
  d.KeyDown(27, 0, false);
  EXPECT_EQ(cancels, 3);
  // Shown, but the downloads show nothing.
  d.Show();
  bool shows = false;
  d.ShowsDownload = [&] { return shows; };
  d.KeyDown(13, 0, false);
  EXPECT_EQ(cancels, 3);
  shows = true;
  d.KeyDown(13, 0, false);
  EXPECT_EQ(cancels, 4);
}

}  // namespace
