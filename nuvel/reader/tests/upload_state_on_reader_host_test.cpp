// The upload state window on the reader's own publish host: its rows are the annexes of the page
// canvas (a picture and a Flash file drawn on the local document), uploaded with "upload all",
// followed through the uploader's notices, retried, and gone from the canvas while the window
// is open. Under AddressSanitizer this is where a row holding a visit's temporary shows.
#include <gtest/gtest.h>

#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/forms/upload_state.h"
#include "nuvel/publishing/tests/fake_uploader_library.h"
#include "nuvel/publishing/uploader.h"
#include "nuvel/reader/annexes/annex_manager.h"
#include "nuvel/reader/reader_publish_host.h"
#include "nuvel/reader/tests/message_box_recorder.h"
#include "platform/codepage.h"
#include "testing/temp_folder.h"

namespace {

class NoAdverService : public TAdverService {
 public:
  void QueryAdvers(int, int) override {}
  int UpdateAdver(const uint8_t*, size_t) override { return 0; }
  int DelAdver(int) override { return 1; }
};

TAnnexPtr LocalFileAnnex(int32_t part, const std::string& fileGbk) {
  auto a = std::make_shared<TAdverisment>();
  a->paperId = kLocalDocumentPaper;
  a->partId = part;
  a->text = fileGbk;
  a->FIsNew = 1;
  a->FIsRemote = 0;
  a->currentRect = {0, 0, 10, 10};
  return a;
}

class UploadStateOnReaderHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.Annexes = [this] { return &manager_; };
    host_.SetUploader(&uploader_);
    TPublishAdverFunctions adverts;
    adverts.GetUploadPassport_Sync = [](int, int, const char*, const char*, int* out) {
      *out = 777;
      return 1;
    };
    host_.BindAdverFunctions(adverts);
    uploader_.CurrentPublish = [this] { return &publish_; };
    ASSERT_TRUE(uploader_.InitUploader());
    publish_.FTemplate.PdfAddr = "http://pages.example/up";
    publish_.FTemplate.strAdverURLHead = "http://pages.example/ad";
    publish_.FURLDir = "20240101";
    ads_.WriteFile("pic.jpg", "\xFF\xD8\xFF picture");
    ads_.WriteFile("广告.swf", "FWS flash");
    // A picture, a Flash file (GBK name "广告.swf"), and an address, which is no file to upload.
    for (const TAnnexPtr& a : {picture_, flash_, LocalFileAnnex(1, "http://elsewhere/x.swf")}) {
      if (a->text.starts_with("http")) a->FIsRemote = 1;
      ASSERT_TRUE(manager_.AddRgn(a));
    }
  }
  void Notice(int task, int state, int64_t lParam = 0) {
    plat::SendMessage(uploader_.Window(), publishing::UploadProgressMessage,
                      (plat::WPARAM(task) << 16) | plat::WPARAM(state), lParam);
  }
  static std::string Status(TFrmUploadState& w, int row) {
    return w.lstFiles->topLevelItem(row)->text(3).toStdString();
  }

  MessageBoxRecorder boxes_;
  NoAdverService service_;
  TAnnexManager manager_{service_};
  publishing::test::FakeUploaderLibrary library_;
  publishing::TUploader uploader_{library_};
  TReaderPublishHost host_;
  publishing::TContentPublish publish_{host_};
  morvex::test::TempFolder ads_{"annexes"};
  // Annexes name their files in the system code page.
  std::string pictureGbk_ = plat::Utf8ToGbkLossy(ads_.Path("pic.jpg").string());
  std::string flashGbk_ = plat::Utf8ToGbkLossy(ads_.Path("广告.swf").string());
  TAnnexPtr picture_ = LocalFileAnnex(1, pictureGbk_);
  TAnnexPtr flash_ = LocalFileAnnex(2, flashGbk_);
};

TEST_F(UploadStateOnReaderHost, RowsFollowTheAnnexesThroughUploadNoticesAndRetry) {
  ASSERT_EQ(publish_.UploadAll(), publishing::TContentPublish::UploadStart::Started);
  EXPECT_EQ(library_.calls, (std::vector<std::string>{"add " + pictureGbk_, "add " + flashGbk_}));
  EXPECT_EQ(picture_->FUploadTaskID, 1);
  EXPECT_EQ(flash_->FUploadTaskID, 2);

  TFrmUploadState window(uploader_, host_, &publish_);
  ASSERT_EQ(window.lstFiles->topLevelItemCount(), 2);
  EXPECT_EQ(window.lstFiles->topLevelItem(1)->text(1).toStdString(), ads_.Path("广告.swf").string());
  EXPECT_EQ(window.lstFiles->topLevelItem(1)->text(2).toStdString(), "http://pages.example/ad/广告.swf");

  // The Flash file on its way: its row, its transfer slot and its record.
  Notice(2, publishing::kItemUploading, 40);
  EXPECT_EQ(Status(window, 1), "正在上传");
  EXPECT_EQ(window.transfers[0].label->text().toStdString(), "广告.swf");
  EXPECT_EQ(window.transfers[0].bar->value(), 40);
  EXPECT_EQ(flash_->FUploadState, publishing::kItemUploading);

  // The picture fails; its row may be retried, and the retry is a new task on the same record.
  Notice(1, publishing::kItemUploadFailed, 4);
  EXPECT_EQ(Status(window, 0), "上传失败原因:连接服务器失败");
  EXPECT_EQ(picture_->FUploadState, publishing::kItemUploadFailed);
  window.lstFiles->setCurrentItem(window.lstFiles->topLevelItem(0));
  EXPECT_TRUE(window.btnRetryOne->isEnabled());
  library_.calls.clear();
  window.RetrySelected();
  EXPECT_EQ(library_.calls, (std::vector<std::string>{"cancel 1", "delete 1", "add " + pictureGbk_}));
  EXPECT_EQ(picture_->FUploadTaskID, 3);
  EXPECT_EQ(picture_->FUploadState, publishing::kItemQueued);
  EXPECT_EQ(Status(window, 0), "准备上传");
  EXPECT_FALSE(window.btnRetryOne->isEnabled());

  // Both arrive: said once, and the records hold it.
  Notice(3, publishing::kItemUploading, 60);
  EXPECT_EQ(Status(window, 0), "正在上传");
  EXPECT_TRUE(window.btnCancelOne->isEnabled());
  Notice(3, publishing::kItemUploaded);
  Notice(2, publishing::kItemUploaded);
  EXPECT_EQ(Status(window, 0), "上传完成");
  EXPECT_EQ(Status(window, 1), "上传完成");
  EXPECT_EQ(picture_->FUploadState, publishing::kItemUploaded);
  EXPECT_EQ(flash_->FUploadState, publishing::kItemUploaded);
  const auto said = boxes_.Take();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].toStdString(), "该报刊已经全部上传完毕，需要“发布”之后才能被读者浏览");
}

// An annex taken off the canvas while the window shows it: its row neither reads nor writes
// anything any more, and the notices of its task change nothing.
TEST_F(UploadStateOnReaderHost, AnAnnexGoneFromTheCanvasLeavesItsRowInert) {
  ASSERT_EQ(publish_.UploadAll(), publishing::TContentPublish::UploadStart::Started);
  TFrmUploadState window(uploader_, host_, &publish_);
  ASSERT_EQ(window.lstFiles->topLevelItemCount(), 2);
  Notice(2, publishing::kItemUploadFailed, 4);
  ASSERT_TRUE(manager_.RemoveRgn(flash_));
  window.lstFiles->setCurrentItem(window.lstFiles->topLevelItem(1));
  EXPECT_FALSE(window.btnRetryOne->isEnabled());
  EXPECT_FALSE(window.btnCancelOne->isEnabled());
  library_.calls.clear();
  window.RetrySelected();
  window.CancelSelected();
  EXPECT_TRUE(library_.calls.empty());
  window.RefreshList();
  EXPECT_EQ(window.lstFiles->topLevelItemCount(), 1);
  Notice(2, publishing::kItemUploaded);
  EXPECT_EQ(Status(window, 0), "准备上传");
}

}  // namespace
