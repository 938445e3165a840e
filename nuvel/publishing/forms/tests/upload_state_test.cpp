// The uploader wrapper and the upload state window, offscreen, with a fake uploader library
// whose notices the tests replay through the wrapper's window.
#include "nuvel/publishing/forms/upload_state.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <filesystem>

#include "nuvel/publishing/tests/fake_publish_host.h"
#include "nuvel/publishing/tests/fake_uploader_library.h"
#include "nuvel/publishing/uploader.h"

using publishing::TContentPublish;
using publishing::TPublishItem;
using publishing::TUploader;

namespace {

using publishing::test::FakeUploaderLibrary;

// The reader's side: uploads go through the wrapper, as in the program.
class Host : public publishing::test::FakePublishHost {
 public:
  // Not owned; the fixture sets it in SetUp, and it must be set before the first add, cancel or
  // delete, which all go through it.
  TUploader* uploader = nullptr;
  int AddUploadTask(const std::string& local, const std::string& url, const std::string& user,
                    const std::string& password) override {
    // The base fake gets the call as well, but its result is dropped: the id handed back has to be
    // the wrapper's, because notices name tasks by that id.
    FakePublishHost::AddUploadTask(local, url, user, password);
    return uploader->AddUploadTask(local, url, user, password);
  }
  int CancelTask(int id) override {
    FakePublishHost::CancelTask(id);
    return uploader->CancelTask(id) ? 1 : 0;
  }
  int DeleteTask(int id) override {
    FakePublishHost::DeleteTask(id);
    return uploader->DeleteTask(id) ? 1 : 0;
  }
};

class UploadState : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.uploader = &uploader_;
    // Gives the wrapper its way to the publish, so that item states follow the notices even while
    // no window is open.
    uploader_.CurrentPublish = [this] { return &publish_; };
    ASSERT_TRUE(uploader_.InitUploader());
    // The library was told to send its notices to the wrapper's own window, which is where Notice
    // sends them too.
    EXPECT_EQ(library_.notify, uploader_.Window());
    publish_.FTemplate.PdfAddr = "http://pages.example/up";
    publish_.FTemplate.strAdverURLHead = "http://pages.example/ad";
    publish_.FTemplate.LocalDir = "C:\\pages";
    publish_.FURLDir = "20240101";
    for (int i = 1; i <= 4; ++i) {
      auto item = std::make_unique<TPublishItem>();
      item->FFileName = "0" + std::to_string(i) + ".pdf";
      item->FPartID = i;
      item->FState = publishing::kItemQueued;
      // The wrapper hands out ids from 1 upwards, so tasks 1 to 4 belong to rows 0 to 3. Tasks
      // added later in a test go on from 5.
      item->FTaskID = static_cast<uint32_t>(uploader_.AddUploadTask(item->FFileName, "u", "", ""));
      item->FRemotePath = "http://pages.example/up/20240101/" + item->FFileName;
      publish_.FItems.push_back(std::move(item));
    }
    // Drops the calls made by the four adds above, so that tests compare only what they cause
    // themselves.
    library_.calls.clear();
  }
  // Packs the task above the low 16 bits and the state into them: task 3 with state 5 is 0x30005.
  // lParam is the percentage for state 2 and the error code for state 5. SendMessage returns after
  // the notice was handled, so results can be checked on the next line.
  void Notice(int task, int state, int64_t lParam = 0) {
    plat::SendMessage(uploader_.Window(), publishing::UploadProgressMessage,
                      (plat::WPARAM(task) << 16) | plat::WPARAM(state), lParam);
  }
  static QString Status(TFrmUploadState& w, int row) { return w.lstFiles->topLevelItem(row)->text(3); }
  // The task id held by each of the three transfer slots, with 0 for a free one.
  static std::vector<int32_t> Tags(TFrmUploadState& w) {
    return {w.transfers[0].tag, w.transfers[1].tag, w.transfers[2].tag};
  }

  // Declared before the wrapper that refers to it, and so destroyed after it.
  FakeUploaderLibrary library_;
  TUploader uploader_{library_};
  Host host_;
  TContentPublish publish_{host_};
};

TEST_F(UploadState, NoticesBecomeRowTexts) {
  TFrmUploadState window(uploader_, host_, &publish_);
  // For failures, 0x103 keeps the low byte 3, and 0x8A loses its top bit and becomes 10, so it
  // reads like code 10. Code 11 has no text of its own and leaves just the prefix.
  struct Case {
    int state;
    int64_t lParam;
    const char* text;
  } cases[] = {
      {1, 0, "准备上传"},
      {2, 37, "正在上传"},
      {3, 0, "正在取消"},
      {5, 0, "上传失败原因:URL地址不正确"},
      {5, 0x103, "上传失败原因:连接服务器失败"},  // only the low byte is the code
      {5, 4, "上传失败原因:连接服务器失败"},
      {5, 9, "上传失败原因:服务器拒绝上传文件"},
      {5, 10, "上传失败原因:上传文件权限验证失败"},
      {5, 0x8A, "上传失败原因:上传文件权限验证失败"},  // the top bit is not part of the code
      {5, 11, "上传失败原因:"},
      {0, 0, "空闲"},
  };
  for (const Case& c : cases) {
    // A fresh task each time, so that no failure count or cancel carries over.
    publish_.FItems[1]->FTaskID = static_cast<uint32_t>(uploader_.AddUploadTask("x", "u", "", ""));
    // The item was given a new task behind the window's back; the refresh makes the row follow the
    // new id before its notice comes.
    window.RefreshList();
    Notice(static_cast<int>(publish_.FItems[1]->FTaskID), c.state, c.lParam);
    EXPECT_EQ(Status(window, 1).toStdString(), c.text) << c.state << " " << c.lParam;
    EXPECT_EQ(publish_.FItems[1]->FState, c.state);
  }
  // A task no row holds changes no row.
  const QString before = Status(window, 0);
  Notice(999, 4);
  EXPECT_EQ(Status(window, 0), before);
  // The address column is where the page goes.
  EXPECT_EQ(window.lstFiles->topLevelItem(0)->text(2).toStdString(),
            "http://pages.example/up/20240101/01.pdf");
}

TEST_F(UploadState, ThreeSlotsTheFourthWaitsFreedByDoneAndIdleKeptByFailure) {
  TFrmUploadState window(uploader_, host_, &publish_);
  // Tasks 1 to 3 fill the slots in the order of their first progress notice, and task 4 finds none
  // left.
  for (int t = 1; t <= 4; ++t) Notice(t, 2, 0);
  EXPECT_EQ(Tags(window), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(window.transfers[0].label->text(), "01.pdf");
  Notice(2, 2, 55);
  EXPECT_EQ(window.transfers[1].bar->value(), 55);
  Notice(4, 2, 10);  // no slot for it yet
  EXPECT_EQ(Tags(window), (std::vector<int32_t>{1, 2, 3}));
  Notice(3, 5, 7);  // a failure the uploader retries keeps its slot
  EXPECT_EQ(Tags(window), (std::vector<int32_t>{1, 2, 3}));
  // Finishing clears the whole slot, with tag, bar and label, while the other two stay where they
  // are instead of moving up.
  Notice(1, 4);
  EXPECT_EQ(Tags(window), (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(window.transfers[0].bar->value(), 0);
  EXPECT_TRUE(window.transfers[0].label->text().isEmpty());
  // The waiting transfer takes the freed slot at its next notice.
  Notice(4, 2, 20);
  EXPECT_EQ(Tags(window), (std::vector<int32_t>{4, 2, 3}));
  EXPECT_EQ(window.transfers[0].bar->value(), 20);
  // A cancelled transfer ends with the idle notice that follows state 3, and that frees the middle
  // slot.
  Notice(2, 3);
  Notice(2, 0);
  EXPECT_EQ(Tags(window), (std::vector<int32_t>{4, 0, 3}));
  // The third failure is the last: the slot goes.
  Notice(3, 5, 7);
  // Together with the failure before task 1 finished, these two make three for task 3.
  Notice(3, 5, 7);
  EXPECT_EQ(Tags(window), (std::vector<int32_t>{4, 0, 0}));
}

// No window is open here: the wrapper alone decides when a task is over and deletes it from the
// library.
TEST_F(UploadState, TasksAreDeletedOnceTheyCanDoNothingMore) {
  Notice(1, 2, 50);
  Notice(1, 4);
  Notice(2, 5, 3);
  // Progress between failures does not reset the count: the list below still lacks task 2 after
  // two failures, and the next one deletes it.
  Notice(2, 2, 1);
  Notice(2, 5, 3);
  EXPECT_EQ(library_.calls, (std::vector<std::string>{"delete 1"}));
  Notice(2, 5, 3);
  Notice(3, 0);  // idle without a cancel is no end
  Notice(3, 3);
  Notice(3, 0);
  // A cancel asked of the wrapper counts like notice 3, so the idle that follows ends the task
  // even though no cancelling notice came.
  uploader_.CancelTask(4);
  Notice(4, 0);
  EXPECT_EQ(library_.calls,
            (std::vector<std::string>{"delete 1", "delete 2", "delete 3", "cancel 4", "delete 4"}));
  EXPECT_EQ(uploader_.TrackedTasks(), 0u);
}

TEST_F(UploadState, AllUploadedIsSaidOnceAndStatesHoldWithNoWindowOpen) {
  auto window = std::make_unique<TFrmUploadState>(uploader_, host_, &publish_);
  Notice(1, 4);
  Notice(2, 4);
  // Closing the dialog takes its window off the wrapper although the object still exists, so the
  // rows of the closed window keep their old texts.
  window->done(QDialog::Accepted);
  EXPECT_EQ(uploader_.NotifyWnd(), plat::HWND());
  // Closed: the window gets nothing, the publish follows all the same.
  Notice(3, 2, 40);
  EXPECT_EQ(Status(*window, 2).toStdString(), "准备上传");
  EXPECT_EQ(publish_.FItems[2]->FState, publishing::kItemUploading);
  window.reset();
  TFrmUploadState reopened(uploader_, host_, &publish_);
  EXPECT_EQ(Status(reopened, 0).toStdString(), "上传完成");
  EXPECT_EQ(Status(reopened, 2).toStdString(), "正在上传");
  // Three of four pages are up now, two of them reported while an earlier window was open. Nothing
  // may be said until the fourth is done.
  Notice(3, 4);
  EXPECT_TRUE(host_.messages.empty());
  Notice(4, 4);
  EXPECT_EQ(host_.messages,
            (std::vector<std::string>{"该报刊已经全部上传完毕，需要“发布”之后才能被读者浏览"}));
  // Neither a later idle of the last task nor a repeated completion of an earlier one may bring
  // the message again.
  Notice(4, 0);
  Notice(2, 4);
  EXPECT_EQ(reopened.AllUploadedSaid(), 1);
  EXPECT_EQ(host_.messages.size(), 1u);
}

TEST_F(UploadState, AStaleWindowNeverTakesTheNoticesOfANewerOne) {
  TFrmUploadState first(uploader_, host_, &publish_);
  TFrmUploadState second(uploader_, host_, &publish_);
  // The second window took over the notices when it was built. Closing the first must leave that
  // registration alone, or the open window would stop updating.
  first.done(QDialog::Rejected);
  EXPECT_EQ(uploader_.NotifyWnd(), second.NoticeWindow());
  Notice(1, 2, 30);
  EXPECT_EQ(Status(second, 0).toStdString(), "正在上传");
  EXPECT_EQ(Status(first, 0).toStdString(), "准备上传");
}

TEST_F(UploadState, CancelAndRetryActOnLiveTasksOfPagesAndAnnexes) {
  host_.annexes.push_back({"C:\\ads\\a.swf", publishing::kItemUploading, "http://pages.example/ad/a.swf",
                           static_cast<int32_t>(uploader_.AddUploadTask("a", "u", "", "")), 0,
                           nullptr});  // task 5
  host_.annexes.push_back(
      {"C:\\ads\\b.jpg", publishing::kItemUploaded, "http://pages.example/ad/b.jpg", 0, 0, nullptr});
  // Rows 0 and 1 are now uploaded and failed, rows 2 and 3 still queued, row 4 an uploading annex
  // and row 5 an uploaded one. CancelAll may therefore touch only tasks 3, 4 and 5.
  publish_.FItems[0]->FState = publishing::kItemUploaded;
  publish_.FItems[1]->FState = publishing::kItemUploadFailed;
  publish_.FState = publishing::kHeadNew;  // the head state does not matter
  TFrmUploadState window(uploader_, host_, &publish_);
  // Four pages come first, then the two annexes, so annex i is in row 4 + i.
  ASSERT_EQ(window.lstFiles->topLevelItemCount(), 6);
  EXPECT_EQ(window.lstFiles->topLevelItem(4)->text(0), "广告0");
  EXPECT_EQ(window.lstFiles->topLevelItem(4)->text(2), "http://pages.example/ad/a.swf");
  library_.calls.clear();
  window.CancelAll();
  EXPECT_EQ(library_.calls, (std::vector<std::string>{"cancel 3", "delete 3", "cancel 4", "delete 4",
                                                      "cancel 5", "delete 5"}));
  // The annex row follows the annex itself.
  Notice(5, 2, 10);
  EXPECT_EQ(host_.annexes[0].uploadState, publishing::kItemUploading);
  EXPECT_EQ(Status(window, 4).toStdString(), "正在上传");

  // Retry: only idle or failed rows; the old task goes before the new one comes.
  window.lstFiles->setCurrentItem(window.lstFiles->topLevelItem(0));
  EXPECT_FALSE(window.btnRetryOne->isEnabled());
  // A failed row can be retried but has nothing left to cancel, so the two buttons are opposites
  // here.
  window.lstFiles->setCurrentItem(window.lstFiles->topLevelItem(1));
  EXPECT_TRUE(window.btnRetryOne->isEnabled());
  EXPECT_FALSE(window.btnCancelOne->isEnabled());
  library_.calls.clear();
  window.RetrySelected();
  // The new task's path is LocalDir joined with the item's file name. Its id is 6, as the annex
  // above already took 5, and the item goes back to queued.
  EXPECT_EQ(library_.calls, (std::vector<std::string>{"cancel 2", "delete 2", "add C:\\pages\\02.pdf"}));
  EXPECT_EQ(publish_.FItems[1]->FTaskID, 6u);
  EXPECT_EQ(publish_.FItems[1]->FState, publishing::kItemQueued);
  Notice(6, 2, 5);
  EXPECT_EQ(Status(window, 1).toStdString(), "正在上传");
  // The button follows the notice without the row being selected again.
  EXPECT_TRUE(window.btnCancelOne->isEnabled());
  library_.calls.clear();
  window.CancelSelected();
  EXPECT_EQ(library_.calls, (std::vector<std::string>{"cancel 6", "delete 6"}));
}

TEST_F(UploadState, Screenshot) {
  host_.annexes.push_back(
      {"C:\\ads\\广告.swf", publishing::kItemQueued, "http://pages.example/ad/广告.swf", 0, 0, nullptr});
  TFrmUploadState window(uploader_, host_, &publish_);
  // Puts the pages in different states for the picture: two uploading at 30 and 70 percent, one
  // refused by the server and one finished, with the annex still queued.
  Notice(1, 2, 30);
  Notice(2, 2, 70);
  Notice(3, 5, 9);
  Notice(4, 4);
  window.show();
  const QImage shot = window.grab().toImage();
  std::filesystem::create_directories("screenshots");
  ASSERT_TRUE(shot.save("screenshots/upload_state.png"));
  EXPECT_EQ(shot.size(), QSize(620, 392));
  // The frame's light blue behind the controls, away from the rounded corner.
  EXPECT_EQ(shot.pixelColor(8, 380), TPublishDialogFrame::BackgroundColor());
}

}  // namespace
