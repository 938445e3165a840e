// The reader's side of a publish: the advertising library's calls as the library takes them,
// the local-document annexes a publish uploads and their states written back, and what it
// does without a page view, a library or an uploader.
#include "nuvel/reader/reader_publish_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nuvel/reader/annexes/annex_manager.h"
#include "nuvel/reader/tests/message_box_recorder.h"

namespace {

// Lets the annex manager be built without a server: its calls return fixed values and queries
// bring nothing back.
class NoService : public TAdverService {
 public:
  void QueryAdvers(int, int) override {}
  int UpdateAdver(const uint8_t*, size_t) override { return 0; }
  int DelAdver(int) override { return 1; }
};

// Holds copies of the texts, so they can be compared after the call has returned. s1Null tells a
// null first text from an empty one, which s1 alone cannot.
struct SubmitCall {
  int passport, paper;
  std::string s1, s2, s3, s4;
  bool s1Null;
};
// The functions bound below capture nothing and so cannot reach the fixture; they record here
// instead. The list outlives a single test, which is why SetUp clears it.
std::vector<SubmitCall>& Submits() {
  static std::vector<SubmitCall> calls;
  return calls;
}

// The annex belongs to the local document. The tests vary the text and the new and remote flags,
// which decide whether a publish has a file to upload.
TAnnexPtr LocalAnnex(int32_t part, const std::string& textGbk, uint8_t isNew, uint8_t isRemote) {
  auto a = std::make_shared<TAdverisment>();
  a->paperId = kLocalDocumentPaper;
  a->partId = part;
  a->text = textGbk;
  a->FIsNew = isNew;
  a->FIsRemote = isRemote;
  a->currentRect = {0, 0, 10, 10};
  return a;
}

class ReaderPublishHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.Log = [this](const std::string& line) { log_.push_back(line); };
    // Asked through a callback, so a test can take the manager away by clearing withManager_ after
    // the host was set up.
    host_.Annexes = [this] { return withManager_ ? &manager_ : nullptr; };
    Submits().clear();
  }
  // True when any logged line contains the part, so the tests do not depend on the full wording.
  bool Logged(const std::string& part) const {
    for (const std::string& l : log_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  NoService service_;
  // Built from service_, which therefore has to be declared before it.
  TAnnexManager manager_{service_};
  bool withManager_ = true;
  TReaderPublishHost host_;
  std::vector<std::string> log_;
};

TEST_F(ReaderPublishHostTest, AdvertisingCallsReachTheLibraryAsItTakesThem) {
  int32_t passport = 5;
  // Without the library: failures, logged, the passport as it was.
  EXPECT_EQ(host_.GetUploadPassport(1, 2, "n", "p", passport), -1);
  EXPECT_EQ(passport, 5);
  EXPECT_EQ(host_.SubmitWriteURL(1, 2, nullptr, "u", "d"), -1);
  host_.BeginWritePartURL();
  host_.AddPartURLToBuf(1, "u", "t");
  EXPECT_TRUE(Logged("GetUploadPassport_Sync"));
  EXPECT_TRUE(Logged("SubmitWriteURL"));

  TPublishAdverFunctions f;
  // Both numbers go into the result: company 3 and paper 4 give 304, so swapped arguments would
  // show as 403.
  f.GetUploadPassport_Sync = [](int company, int paper, const char*, const char*, int* out) {
    *out = company * 100 + paper;
    return 1;
  };
  f.SubmitWriteURL = [](int passport, int paper, const char* s1, const char* s2, const char* s3,
                        const char* s4) {
    // Only the first text may arrive as null; the other three are turned into strings unchecked.
    Submits().push_back({passport, paper, s1 ? s1 : "", s2, s3, s4, s1 == nullptr});
    return 1;
  };
  host_.BindAdverFunctions(f);
  EXPECT_EQ(host_.GetUploadPassport(3, 4, "n", "p", passport), 1);
  EXPECT_EQ(passport, 304);
  // The description first, the paper's address, an empty third text and the date last.
  const std::string description = "desc";
  EXPECT_EQ(host_.SubmitWriteURL(9, 31, &description, "http://h/p", "20261213"), 1);
  // A missing description has to reach the library as a null pointer, not as an empty text.
  EXPECT_EQ(host_.SubmitWriteURL(9, 31, nullptr, "http://h/p", "20261213"), 1);
  ASSERT_EQ(Submits().size(), 2u);
  const SubmitCall& c = Submits()[0];
  EXPECT_EQ(c.passport, 9);
  EXPECT_EQ(c.paper, 31);
  EXPECT_EQ(c.s1, "desc");
  EXPECT_EQ(c.s2, "http://h/p");
  EXPECT_EQ(c.s3, "");
  EXPECT_EQ(c.s4, "20261213");
  EXPECT_TRUE(Submits()[1].s1Null);
}

TEST_F(ReaderPublishHostTest, LocalFileAnnexesAreVisitedAndKeepTheirStates) {
  // A local file (GBK name), an address, a submitted one and another paper's.
  TAnnexPtr file = LocalAnnex(2, "C:\\\xB9\xE3\xB8\xE6.swf", 1, 0);  // "广告"
  TAnnexPtr address = LocalAnnex(3, "http://h/a.swf", 1, 1);
  TAnnexPtr submitted = LocalAnnex(3, "C:\\b.swf", 0, 0);
  TAnnexPtr other = LocalAnnex(1, "C:\\c.swf", 1, 0);
  other->paperId = 5;
  // Of the four, only the file is visited: the address is already remote, the submitted one is no
  // longer new and the last belongs to paper 5.
  for (const TAnnexPtr& a : {file, address, submitted, other}) ASSERT_TRUE(manager_.AddRgn(a));

  std::vector<publishing::TPublishAnnex> seen;
  host_.ForEachLocalAnnex([&](publishing::TPublishAnnex& a) {
    // Copied before the states are changed, so seen holds what the host handed out.
    seen.push_back(a);
    a.uploadState = 2;
    a.uploadTaskID = 17;
    a.remoteURL = "http://h/ads/x.swf";
  });
  ASSERT_EQ(seen.size(), 1u);
  // The annex keeps its name in GBK; the publish side receives it as UTF-8.
  EXPECT_EQ(seen[0].localFile, "C:\\广告.swf");
  EXPECT_EQ(seen[0].partID, 2);
  // What the callback set on its TPublishAnnex is written back to the annex it was made from,
  // while annexes not visited keep their values.
  EXPECT_EQ(file->FUploadState, 2);
  EXPECT_EQ(file->FUploadTaskID, 17);
  EXPECT_EQ(file->FRemoteURL, "http://h/ads/x.swf");
  EXPECT_EQ(submitted->FUploadTaskID, 0);
  // Setting the upload states does not settle the annexes; there are still new ones afterwards.
  EXPECT_TRUE(host_.HasNewLocalAnnexes());

  // Saved and loaded through the annex list.
  std::string stream;
  EXPECT_EQ(host_.SaveAnnexes(stream), publishing::AnnexSave::Saved);
  ASSERT_GE(stream.size(), 4u);
  // The list starts with its count, low byte first. The submitted annex and the one of paper 5 are
  // left out, so 2 of 4 remain.
  EXPECT_EQ(stream[0], 2) << "the local file and the address";
  EXPECT_TRUE(host_.LoadAnnexes(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()));
  // Read as such a count, these bytes announce 65535 annexes with no data behind them, so the load
  // has to fail.
  const uint8_t refused[4] = {0xFF, 0xFF, 0, 0};
  EXPECT_FALSE(host_.LoadAnnexes(refused, sizeof refused));
}

TEST_F(ReaderPublishHostTest, WithoutPageViewOrUploaderNothingIsLostOrQueued) {
  // From here the Annexes callback returns null, as it does when there is no page view.
  withManager_ = false;
  std::string stream = "kept";
  EXPECT_EQ(host_.SaveAnnexes(stream), publishing::AnnexSave::NoManager);
  const uint8_t bytes[4] = {1, 0, 0, 0};
  // Without a manager there is nowhere to load to, which counts as success. The bytes announce one
  // annex but carry none.
  EXPECT_TRUE(host_.LoadAnnexes(bytes, sizeof bytes));
  EXPECT_FALSE(host_.HasNewLocalAnnexes());
  int visits = 0;
  host_.ForEachLocalAnnex([&](publishing::TPublishAnnex&) { ++visits; });
  EXPECT_EQ(visits, 0);
  // With neither manager nor uploader these two calls simply have to return.
  host_.SubmitNewAnnexes(5);
  host_.MovePageAnnexes({{1, 2}});
  // 0 stands for no task: nothing was queued, and cancelling or deleting gives the same answer.
  EXPECT_EQ(host_.AddUploadTask("a", "b", "c", "d"), 0);
  EXPECT_EQ(host_.CancelTask(1), 0);
  EXPECT_EQ(host_.DeleteTask(1), 0);
  EXPECT_TRUE(Logged("no uploader"));

  // Boxes carry their own caption or else the reader's, and the icon asked for.
  MessageBoxRecorder boxes;
  // Used by the first and third box, which pass no caption; the second passes its own, and that
  // one wins.
  host_.BoxCaption = "cap";
  host_.MessageBox("w", publishing::MessageIcon::Warning);
  host_.MessageBox("e", publishing::MessageIcon::Error, publishing::kErrorCaption);
  host_.MessageBox("i", publishing::MessageIcon::Information);
  ASSERT_EQ(boxes.boxes.size(), 3u);
  EXPECT_EQ(boxes.boxes[0].caption, "cap");
  EXPECT_EQ(boxes.boxes[1].caption, QString::fromUtf8("错误提示"));
  EXPECT_EQ(boxes.boxes[2].caption, "cap");
  EXPECT_EQ(boxes.boxes[0].kind, MB_ICONWARNING);
  EXPECT_EQ(boxes.boxes[1].kind, MB_ICONERROR);
  EXPECT_EQ(boxes.boxes[2].kind, MB_ICONINFORMATION);
}

}  // namespace
