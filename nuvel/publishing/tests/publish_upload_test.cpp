// Uploading and publishing a publish against a scripted reader side.
#include <gtest/gtest.h>

#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/tests/fake_publish_host.h"
#include "platform/codepage.h"
#include "testing/temp_folder.h"

using namespace publishing;
using publishing::test::FakePublishHost;

namespace {

// Each test starts from a publish of three pages made through a saved template. host_ is declared
// before publish_ because publish_ is built from it and has to be destroyed first.
class PublishUpload : public ::testing::Test {
 protected:
  // The page files are written out of order and next to a picture, so that sorting and filtering
  // show. A failed ASSERT in here keeps the test body from running.
  void SetUp() override {
    pages_.WriteFile("02.pdf", "%PDF");
    pages_.WriteFile("01.pdf", "%PDF");
    pages_.WriteFile("03.PDF", "%PDF");
    pages_.WriteFile("cover.jpg", "jpeg");
    std::string text;
    TContentTemplate t;
    t.LocalDir = pages_.Root().string();
    t.CompanyID = 5;
    t.PaperID = 6;
    t.E164Name = "e";
    t.Password = "p";
    t.PdfAddr = "http://h/up/";
    t.PutContentUserName = "u";
    t.PutPassword = "q";
    t.strAdverURLHead = "http://h/adverts/";
    t.strPaperURL = "http://h/paper";
    std::string error;
    ASSERT_TRUE(t.SaveToFile(pages_.Path("t.ept").string(), error));
    ASSERT_EQ(publish_.NewFromTemplate(pages_.Path("t.ept").string(), "20240101", error),
              TContentTemplate::LoadResult::Ok);
  }

  // Sets the states directly, without tasks or notices; annexes keep theirs.
  void AllUploaded() {
    for (auto& item : publish_.FItems) item->FState = kItemUploaded;
  }

  morvex::test::TempFolder pages_{"publish-pages"};
  FakePublishHost host_;
  TContentPublish publish_{host_};
};

}  // namespace

TEST_F(PublishUpload, NewPublishTakesThePagesInNameOrder) {
  ASSERT_EQ(publish_.FItems.size(), 3u);
  EXPECT_EQ(publish_.FItems[0]->FFileName, "01.pdf");
  EXPECT_EQ(publish_.FItems[2]->FFileName, "03.PDF");
  // Part numbers count from 1, so the page at index 2 is part 3.
  EXPECT_EQ(publish_.FItems[2]->FPartID, 3);
  EXPECT_EQ(publish_.FURLDir, "20240101");
  // The high bit plays no part in the lookup: 0x84 reads as state 4. A state without a text gives
  // nullopt.
  EXPECT_EQ(PublishItemStateText(0x80 | 4), "上传完成");
  EXPECT_EQ(PublishItemStateText(9), std::nullopt);
}

TEST_F(PublishUpload, UploadAllQueuesEachWaitingPageOnce) {
  // With the middle page done, pages 1 and 3 get tasks 1 and 2.
  publish_.FItems[1]->FState = kItemUploaded;
  ASSERT_EQ(publish_.UploadAll(), TContentPublish::UploadStart::Started);
  EXPECT_EQ(publish_.FPassport, 777);
  EXPECT_EQ(publish_.FState, kHeadUploading);
  ASSERT_EQ(host_.uploads.size(), 2u);
  // The upload library takes the page as the system names files, in GBK.
  EXPECT_EQ(host_.uploads[0].local, plat::Utf8ToGbkLossy(pages_.Root().string()) + "\\01.pdf");
  EXPECT_EQ(host_.uploads[0].url, "http://h/up/20240101/01.pdf");
  // The upload logs in with the template's PutContentUserName, not its E164Name "e".
  EXPECT_EQ(host_.uploads[0].user, "u");
  EXPECT_EQ(publish_.FItems[0]->FTaskID, 1u);
  EXPECT_EQ(publish_.FItems[2]->FRemotePath, "http://h/up/20240101/03.PDF");

  // A second press while they run queues nothing new; a failed one goes again.
  uint8_t old = 0;
  // Task 1 belongs to 01.pdf and task 2 to 03.PDF; old receives the state held before the change.
  // No page has task -1, so that call reports false.
  ASSERT_TRUE(publish_.SetItemStateByTask(1, kItemUploading, old));
  EXPECT_EQ(old, kItemQueued);
  ASSERT_TRUE(publish_.SetItemStateByTask(2, kItemUploadFailed, old));
  EXPECT_FALSE(publish_.SetItemStateByTask(-1, kItemUploaded, old));
  ASSERT_EQ(publish_.UploadAll(), TContentPublish::UploadStart::Started);
  // Only the failed page went again, as task 3.
  ASSERT_EQ(host_.uploads.size(), 3u);
  EXPECT_EQ(host_.uploads[2].url, "http://h/up/20240101/03.PDF");

  // A single retry after a reload (no remote path kept) still has an address.
  publish_.FItems[2]->FRemotePath.clear();
  // UploadItem works the address out anew, and the page takes task 4.
  publish_.UploadItem(*publish_.FItems[2]);
  EXPECT_EQ(host_.uploads.back().url, "http://h/up/20240101/03.PDF");

  // Page 1 still has task 1, while page 3 has moved from 2 through 3 to 4, so the replaced tasks
  // are not cancelled.
  publish_.CancelAll();
  EXPECT_EQ(host_.cancelled, (std::vector<int>{1, 4}));  // the last task of each page
  EXPECT_EQ(host_.deleted, host_.cancelled);
}

TEST_F(PublishUpload, ARefusedPassportQueuesNothingAndKeepsTheOldOne) {
  // A refused request must neither overwrite this earlier passport nor move the head on from
  // kHeadNew.
  publish_.FPassport = 41;
  host_.passportResult = -2;
  EXPECT_EQ(publish_.UploadAll(), TContentPublish::UploadStart::PassportRefused);
  EXPECT_EQ(publish_.FPassport, 41);
  EXPECT_EQ(publish_.FState, kHeadNew);
  EXPECT_TRUE(host_.uploads.empty());
}

TEST_F(PublishUpload, AddressesTheUploaderCannotTakeAreSaidOnce) {
  for (const char* address : {"ftp://h/up", "xhttpx"}) {
    // Cleared for each address, so the comparison below also proves one message per call, not one
    // for each of the three pages.
    host_.messages.clear();
    publish_.FTemplate.PdfAddr = address;
    EXPECT_EQ(publish_.UploadAll(), TContentPublish::UploadStart::BadAddress);
    EXPECT_EQ(host_.messages, (std::vector<std::string>{"URL地址不正确"}));
  }
  EXPECT_TRUE(host_.uploads.empty());
  // The address is checked before a passport is asked for, so a bad one costs no request.
  EXPECT_EQ(host_.passportCalls, 0);
}

TEST_F(PublishUpload, TextsWithoutGbkFormFailTheirPageOnly) {
  // An emoji has no GBK form, so this page fails without getting a task while the other two are
  // queued.
  publish_.FItems[0]->FFileName = "\U0001F600.pdf";
  ASSERT_EQ(publish_.UploadAll(), TContentPublish::UploadStart::Started);
  EXPECT_EQ(publish_.FItems[0]->FState, kItemUploadFailed);
  EXPECT_EQ(publish_.FItems[0]->FTaskID, 0u);
  EXPECT_EQ(host_.uploads.size(), 2u);
  EXPECT_FALSE(host_.log.empty());
}

TEST_F(PublishUpload, AnnexFilesGoWithThePagesAndCountForPublishing) {
  // One annex that can be sent, one that is also a page of this publish, and one whose file does
  // not exist.
  host_.annexes = {{pages_.Path("cover.jpg").string(), 0, "", 0, 0, nullptr},
                   {pages_.Path("01.pdf").string(), 0, "", 0, 0, nullptr},
                   {pages_.Path("missing.swf").string(), 0, "", 0, 0, nullptr}};
  ASSERT_EQ(publish_.UploadAll(), TContentPublish::UploadStart::Started);
  ASSERT_EQ(host_.uploads.size(), 4u);
  // Annexes go straight under strAdverURLHead, without the date folder. The pages take tasks 1 to
  // 3, so this one gets 4.
  EXPECT_EQ(host_.uploads[3].url, "http://h/adverts/cover.jpg");
  EXPECT_EQ(host_.annexes[0].remoteURL, "http://h/adverts/cover.jpg");
  EXPECT_EQ(host_.annexes[0].uploadTaskID, 4);
  // Neither a page file nor a missing file is uploaded as an annex.
  EXPECT_EQ(host_.annexes[1].uploadState, kItemUploadFailed);
  EXPECT_EQ(host_.annexes[2].uploadState, kItemUploadFailed);

  AllUploaded();
  // Every page is done by now; the unfinished annexes alone hold the publish back.
  EXPECT_FALSE(publish_.PublishToReaders());
  EXPECT_EQ(host_.messages.back(), "该报刊未全部完整上传，请上传完整后再发布给读者。");
  // A failed page is not uploaded either.
  for (auto& a : host_.annexes) a.uploadState = kItemUploaded;
  publish_.FItems[1]->FState = kItemUploadFailed;
  EXPECT_FALSE(publish_.PublishToReaders());
  publish_.FItems[1]->FState = kItemUploaded;
  EXPECT_TRUE(publish_.PublishToReaders());
  // The annexes are submitted once, under PaperID 6.
  EXPECT_EQ(host_.annexSubmits, (std::vector<int32_t>{6}));
}

TEST_F(PublishUpload, PublishSendsEachPageAndTheDescriptionUntilItSucceeds) {
  publish_.FPaperDescription = "本期";
  publish_.FItems[1]->FTitle = "要闻";
  AllUploaded();
  publish_.FState = kHeadUploading;
  // A refused submit marks the head and the pages as failed, and from that state the next call may
  // try again.
  host_.submitResult = -1;
  EXPECT_FALSE(publish_.PublishToReaders());
  EXPECT_EQ(publish_.FState, kHeadPublishFailed);
  EXPECT_EQ(publish_.FItems[0]->FState, kItemPublishFailed);
  EXPECT_EQ(host_.messages.back(), "内容发布失败");
  EXPECT_TRUE(host_.submittedDescription);
  EXPECT_TRUE(host_.annexSubmits.empty());  // annexes wait for the issue

  host_.submitResult = 1;
  EXPECT_TRUE(publish_.PublishToReaders());
  ASSERT_EQ(host_.parts.size(), 3u);
  EXPECT_EQ(host_.parts[1].part, 2);
  // The part carries only the date folder and the name, not the full upload address.
  EXPECT_EQ(host_.parts[1].url, "20240101/02.pdf");
  EXPECT_EQ(host_.parts[1].title, "\xD2\xAA\xCE\xC5");  // GBK
  EXPECT_TRUE(host_.submittedDescription);              // the retry sends it too
  EXPECT_EQ(host_.description, "\xB1\xBE\xC6\xDA");
  EXPECT_EQ(publish_.FState, kHeadPublished);
  EXPECT_EQ(*PublishItemStateText(publish_.FItems[2]->FState), "向读者发布成功");
  EXPECT_EQ(host_.messages.back(), "内容发布成功");

  // Published: said so; annexes drawn since still go.
  host_.newAnnexes = true;
  // False, since no issue goes out this time: submits stays at 2, one failure and one success,
  // while the annex submits go from 1 to 2.
  EXPECT_FALSE(publish_.PublishToReaders());
  EXPECT_EQ(host_.messages.back(), "该报刊已发布完成");
  EXPECT_EQ(host_.annexSubmits.size(), 2u);
  EXPECT_EQ(host_.submits, 2);
}

TEST_F(PublishUpload, APublishLoadedWithoutPassportFetchesOne) {
  AllUploaded();
  // No upload ran here, so publishing has to obtain the passport itself.
  ASSERT_EQ(publish_.FPassport, 0);
  EXPECT_TRUE(publish_.PublishToReaders());
  EXPECT_EQ(host_.passportCalls, 1);
  EXPECT_EQ(host_.submittedPassport, 777);
  EXPECT_FALSE(host_.submittedDescription);  // an empty description is not sent

  // A passport answer of 0 counts as a refusal too: nothing is submitted, and the count stays at
  // the 1 from the publish above.
  TContentPublish refused(host_);
  refused.FState = kHeadReady;
  host_.passportResult = 0;
  EXPECT_FALSE(refused.PublishToReaders());
  EXPECT_EQ(host_.submits, 1);
}

TEST_F(PublishUpload, DeleteItemRenumbers) {
  // The pages behind the deleted one move up, 02.pdf from part 2 to part 1, so the numbers keep no
  // gap. An item the list does not hold is ignored.
  publish_.DeleteItem(publish_.FItems[0].get());
  TPublishItem stranger;
  publish_.DeleteItem(&stranger);
  ASSERT_EQ(publish_.FItems.size(), 2u);
  EXPECT_EQ(publish_.FItems[0]->FFileName, "02.pdf");
  EXPECT_EQ(publish_.FItems[0]->FPartID, 1);
  EXPECT_EQ(publish_.FItems[1]->FPartID, 2);
}
