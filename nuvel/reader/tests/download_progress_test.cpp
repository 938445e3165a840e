// The download downSlots and what the progress dialog says about them, in both languages: large
// files, speed 0, a transfer across midnight, and cancel flags per slot.
#include <gtest/gtest.h>

#include "nuvel/reader/download_slots.h"
#include "nuvel/reader/download_texts.h"
#include "testing/virtual_clock.h"

namespace {

// Each row pairs a finished text with the expected one. Sizes are cut, not rounded:
// ReadyStatusText divides by 1000 (250000 is 250K), DowningTexts by 1024 for sizes (10240 is 10KB)
// but by 1000 for speed (5120 bytes in a second is 5.12KB/s). UpdateProgressTexts uses 1024 for
// both and prints the percentage it is given.
TEST(DownloadTextsTest, StatusLinesInBothLanguages) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Half of it times 100 is 150000000000, so the percentage needs 64-bit arithmetic.
  const int64_t big = 3000000000;  // done × 100 overflowed 32 bits past 21 MB
  // The two dialogs estimate differently. DowningTexts shows remaining bytes over speed plus one:
  // 5120 / 5120 is 1, shown as 2s. UpdateProgressTexts shows one less, but not below 0: 8126464 /
  // 262144 is 31, shown as 30.
  const Case cases[] = {
      {ReadyStatusText(true, 0, 0), "Connecting to server...."},
      {ReadyStatusText(false, 0, 0), "正在连接服务器...."},
      {ReadyStatusText(true, 250000, 50000), "file size:250K 已下载:50K 20%"},
      {ReadyStatusText(false, big, big / 2), "文件大小:3000000K 已下载:1500000K 50%"},
      {StartStatusText(true, 2048), "file size:2K "},
      {StartStatusText(false, 2048), "开始下载 文件大小:2K "},
      {DowningTexts(true, 10240, 5120, 1000).status, " file size:10KB downloaded:5KB 50%"},
      {DowningTexts(false, big, big - 1, 1000).status, "文件大小:2929687KB 已下载:2929687KB 99%"},
      {DowningTexts(true, 0, 5120, 1000).status, ""},
      {DowningTexts(true, 10240, 5120, 1000).speed, "download speed:5.12KB/s time left:2s"},
      {DowningTexts(false, 100000, 500, 1000).speed, "下载速度:.50KB/秒 估计剩余时间:200秒"},
      {DowningTexts(true, 100000, 0, 1000).speed, "download speed:.00KB/s time left:40s"},   // speed 0
      {DowningTexts(true, 1000, 1000, 0).speed, "download speed:1000.00KB/s time left:1s"},  // at least 1 ms
      // The update dialog's.
      {UpdateProgressTexts(false, 3, 262144, 8388608, 1000).status, "文件大小: 8192K 已下载 256K  3%"},
      {UpdateProgressTexts(false, 3, 262144, 8388608, 1000).speed, "下载速度:256.00KB/秒 估计剩余时间:30秒"},
      {UpdateProgressTexts(true, 50, 5120, 10240, 4000).status, "File size: 10K downloaded 5K  50%"},
      {UpdateProgressTexts(true, 50, 5120, 10240, 4000).speed, "download speed:1.25KB/s time left:3s"},
      {UpdateProgressTexts(false, 0, 512, 8388608, 1000).speed,
       "下载速度:.50KB/秒 估计剩余时间:16382秒"},  // slow
      {UpdateProgressTexts(true, 10, 1024, 10240, 0).speed, "download speed:.00KB/s time left:0s"},
      {UpdateProgressTexts(true, 100, 10240, 10240, 2000).speed, "download speed:5.00KB/s time left:0s"},
      {PaperLabelText(true, 1, "Daily", "No. 3", 7, 2, 8), "page:2 All:8"},
      {PaperLabelText(false, 1, "日报", "第3期", 7, 2, 8), "日报  第2版 共8版"},
      {PaperLabelText(false, 1, "日报", "第3期", 50001, 2, 8), "日报 第3期 第2版 共8版"},
      {PaperLabelText(false, 2, "画报", "", 7, 2, 8), "画报  第2页 共8版"},
      {FormatHashDot00(12.3), "12.30"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Find returns the slot's index or -1, and IsSlotCancelled returns the stored flag itself, hence
// -1 rather than true.
TEST(DownloadSlotsTest, CancelFlagsAndClearingPerSlot) {
  TDownSlots downSlots;
  downSlots.Take(TDownSlots::kBackground, 7, 1);
  downSlots.Take(TDownSlots::kImmediate, 7, 2);
  EXPECT_EQ(downSlots.Find(7, 2), 2);
  EXPECT_EQ(downSlots.Find(7, 3), -1);
  downSlots.SetCancel(TDownSlots::kImmediate, -1);
  EXPECT_EQ(downSlots.IsSlotCancelled(2), -1);
  EXPECT_EQ(downSlots.IsSlotCancelled(0), 0);  // the background page is left alone
  EXPECT_EQ(downSlots.IsSlotCancelled(3), 0);
  downSlots.SetCancel(5, 1);  // out of range: nothing
  // Gives slot 2 a total and a done count, so that the zeros checked after clearing prove
  // something.
  downSlots.Progress(2, 100, 1000);
  // Clearing goes by paper and page, not by slot index. Slot 0 holds the same paper 7 with page 1
  // and must survive.
  downSlots.ClearSlot(7, 2);
  TDownSlot cleared = downSlots.Get(2);
  EXPECT_EQ(cleared.paperId, 0);
  EXPECT_EQ(cleared.total, 0);
  EXPECT_EQ(cleared.done, 0);
  EXPECT_EQ(cleared.cancel, 0);
  EXPECT_EQ(downSlots.Get(0).paperId, 7);
  // Taking a slot again clears a cancel left from the page before.
  downSlots.SetCancel(0, -1);
  downSlots.Take(0, 8, 1);
  EXPECT_EQ(downSlots.IsSlotCancelled(0), 0);
}

// Progress returns true for the first report of a transfer and false for later ones.
TEST(DownloadSlotsTest, ElapsedTimeFollowsTheTickCountAcrossMidnight) {
  // Wall time one second before midnight; the tick count knows no days.
  morvex::test::VirtualClockGuard clock(5000, 1700006399000);
  TDownSlots downSlots;
  downSlots.Take(2, 7, 1);
  EXPECT_TRUE(downSlots.Progress(2, 0, 1 << 20));
  // Wall time is now half a second past midnight, while the tick count has simply grown from 5000
  // to 6500.
  clock.Advance(1500);
  EXPECT_FALSE(downSlots.Progress(2, 512 << 10, 1 << 20));
  EXPECT_EQ(downSlots.ElapsedMs(2), 1500u);
  const TDownSlot s = downSlots.Get(2);
  // 524288 bytes in 1500 ms make 349525 bytes per second; the other 524288 need 1.5 s, cut to 1
  // plus one.
  EXPECT_EQ(DowningTexts(true, s.total, s.done, downSlots.ElapsedMs(2)).speed,
            "download speed:349.52KB/s time left:2s");
  // The next report counts as the first again although 10 bytes are already done, so a done count
  // of 0 is not what marks a start.
  downSlots.ForgetTotal(7, 1);
  EXPECT_TRUE(downSlots.Progress(2, 10, 100));  // a fresh start
}

}  // namespace
