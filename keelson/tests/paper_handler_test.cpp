// The reply handlers on frames as the server sends them, and URL completion.
#include <gtest/gtest.h>

#include "keelson/PaperHandler.h"
#include "keelson/PaperList.h"
#include "keelson/URLQuene.h"
#include "platform/byte_order.h"
#include "testing/temp_folder.h"

using namespace keelson;

namespace {

// Feeds CPaperHandler reply frames built by hand and checks what reaches the paper list and the
// download queue. A test starts a frame with Reply, appends records made by the library's own
// encoders, passes it to HandleRsp (1 for merged, -1 for refused) and then reads list_ and queue_.
// The list gets the queue when it is built and the queue gets the list in SetUp; both are new for
// each test.
class PaperHandlerTest : public ::testing::Test {
 protected:
  // The sort map lives outside the fixture, so pairs left by an earlier test could change the
  // paper order here.
  void SetUp() override {
    ClearSortMap();
    queue_.SetPaperList(&list_);
    list_.SetFolder(folder_.Dir());
  }
  // A 32-bit attribute 100 of zero marks success. With `status` false it is left out, so that a
  // test can add one of another width.
  static std::unique_ptr<CCommFrame> Reply(uint16_t code, bool status = true) {
    auto f = std::make_unique<CCommFrame>(code, 1);
    if (status) f->AddU32Attribute(100, 0);
    return f;
  }
  static void Add(CCommFrame& f, uint16_t type, const std::string& v) {
    f.AddAttribute(type, v.data(), static_cast<uint32_t>(v.size()));
  }
  static CPaper Basic(int id, const char* name, double date) {
    CPaper p;
    p.id = id;
    p.texts[0] = name;
    p.issueDate = date;
    return p;
  }

  morvex::test::TempFolder folder_{"keelson-handler"};
  // list_ is built from queue_'s address and handler_ from list_, so these three must stay in this
  // order.
  CURLQuene queue_;
  CPaperList list_{&queue_};
  CPaperHandler handler_{list_};
};

}  // namespace

// The join has exactly one slash, whichever side brings it. A URL with its own scheme, in capitals
// too, or with an empty prefix stays as it is.
TEST(PaperUrl, Completion) {
  struct Case {
    const char* url;
    const char* prefix;
    const char* full;
  } cases[] = {
      {"pages/p1.pdf", "http://h/paper", "http://h/paper/pages/p1.pdf"},
      {"/pages/p1.pdf", "http://h/paper/", "http://h/paper/pages/p1.pdf"},
      {"/pages/p1.pdf", "http://h/paper", "http://h/paper/pages/p1.pdf"},
      {"pages/p1.pdf", "http://h/paper/", "http://h/paper/pages/p1.pdf"},
      {"HTTP://X/a.pdf", "http://h/", "HTTP://X/a.pdf"},
      {"a.pdf", "", "a.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(CPaperHandler::CompleteUrl(c.url, c.prefix), c.full) << c.url;
}

TEST_F(PaperHandlerTest, PaperListMergesIdsAndBasicInfo) {
  auto reply = Reply(1303);
  std::string ids, basic;
  // Type 2 leads in the reply, but the list sorts by type first: 11, 10, 20. Only 10 has a basic
  // record, so 11 still needs one.
  EncodeIdList({{2, {20}}, {1, {11, 10}}}, ids);
  Add(*reply, 1100, ids);
  Basic(10, "Ten", 39512).EncodeBasic(basic);
  Add(*reply, 1108, basic);
  EXPECT_EQ(handler_.HandleRsp(nullptr, reply.get(), 0), 1);
  ASSERT_EQ(list_.GetPaperCount(), 3);
  EXPECT_EQ(list_.GetPaperIDByIndex(0), 11);  // order 1 within type 1
  EXPECT_EQ(list_.GetPaperIDByIndex(2), 20);
  EXPECT_EQ(list_.FindCurrent(10)->texts[0], "Ten");
  EXPECT_FALSE(list_.FindCurrent(10)->needsBasicInfo);
  EXPECT_TRUE(list_.FindCurrent(11)->needsBasicInfo);
}

TEST_F(PaperHandlerTest, InvalidRepliesFail) {
  std::string tooMany;
  EncodeIdList({{1, std::vector<int32_t>(kMaxIdCount + 1, 3)}}, tooMany);
  auto overLimit = Reply(1303);
  Add(*overLimit, 1100, tooMany);
  // This status is zero too, but one byte wide, which does not count as success.
  auto byteStatus = Reply(1303, false);
  byteStatus->AddU8Attribute(100, 0);
  auto refused = std::make_unique<CCommFrame>(1307, 1);
  refused->AddU32Attribute(100, 3);
  auto noUrls = Reply(1307);
  noUrls->AddU32Attribute(1106, 5);
  auto otherCode = Reply(1399);
  for (const CCommFrame* f :
       {overLimit.get(), byteStatus.get(), refused.get(), noUrls.get(), otherCode.get()})
    EXPECT_EQ(handler_.HandleRsp(nullptr, f, 0), -1) << f->GetCmdCode();
  EXPECT_EQ(list_.GetPaperCount(), 0);
}

TEST_F(PaperHandlerTest, PartListOfACurrentPaperIsCompletedAndQueued) {
  list_.AddPaper(5, "Five", nullptr, 1, 1);
  auto reply = Reply(1307);
  reply->AddU32Attribute(1106, 5);
  CPaper ext;
  ext.texts[6] = "http://h/five";
  ext.texts[8] = "about";
  std::string extValue, parts;
  ext.EncodeExt(extValue);
  Add(*reply, 1109, extValue);
  // Part 2 is sent before part 1 but stored after it, as parts[1], with its relative URL joined to
  // texts[6] of the extension record.
  std::vector<paper_part> list(2);
  list[0].id = 2;
  list[0].url = "p2.pdf";
  list[1].id = 1;
  list[1].url = "http://other/p1.pdf";
  EncodePartList(list, parts);
  Add(*reply, 1105, parts);
  EXPECT_EQ(handler_.HandleRsp(nullptr, reply.get(), 0), 1);
  const CPaper& p = *list_.FindCurrent(5);
  EXPECT_EQ(p.texts[8], "about");
  EXPECT_EQ(p.partListState, 2);
  EXPECT_EQ(p.headPartCount, 2);
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[1].url, "http://h/five/p2.pdf");
  EXPECT_EQ(p.parts[0].state, kPartQueued);
  EXPECT_EQ(queue_.CurrentPaper(), 5);
  EXPECT_EQ(queue_.Count(), 2u);
}

TEST_F(PaperHandlerTest, PastIssuesAndTheirParts) {
  list_.AddPaper(5, "Five", nullptr, 1, 1);
  CPaper issue;
  issue.id = 50005;
  issue.ownerId = 5;
  issue.issueDate = 39500;
  issue.texts[6] = "http://h/old/";
  std::string his;
  issue.EncodeHistory(his);
  auto list = Reply(1305);
  Add(*list, 1113, his);
  // A record cut to 19 bytes does not fail the reply; the history just holds the one whole issue.
  Add(*list, 1113, his.substr(0, 19));  // skipped
  EXPECT_EQ(handler_.HandleRsp(nullptr, list.get(), 0), 1);
  ASSERT_EQ(list_.FindCurrent(5)->history.size(), 1u);

  auto parts = Reply(1307);
  parts->AddU32Attribute(1106, 5);
  parts->AddU32Attribute(1107, 50005);
  Add(*parts, 1113, his);
  std::vector<paper_part> pages(1);
  pages[0].id = 1;
  pages[0].url = "/p1.pdf";
  std::string value;
  EncodePartList(pages, value);
  Add(*parts, 1105, value);
  int historyId = -1;
  // The last argument carries the address of an int that receives the past issue's id; calls that
  // want none pass 0.
  EXPECT_EQ(handler_.HandleRsp(nullptr, parts.get(), reinterpret_cast<unsigned long>(&historyId)), 1);
  EXPECT_EQ(historyId, 50005);
  auto stored = list_.Find(50005);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->parts.size(), 1u);
  EXPECT_EQ(stored->parts[0].url, "http://h/old/p1.pdf");
  EXPECT_TRUE(queue_.IsEmpty());  // past issues are never queued
}

TEST_F(PaperHandlerTest, BasicInfoReplyMergesOrAppends) {
  list_.AddPaper(5, "Five", "2008-03-04", 1, 1);
  list_.FindCurrent(5)->AddPart(1, kPartDone, "", "", "");
  auto reply = Reply(1311);
  std::string a, b, ext;
  Basic(5, "Five new", 39512).EncodeBasic(a);
  Basic(6, "Six", 39512).EncodeBasic(b);
  CPaper e;
  e.texts[6] = "http://h/";
  e.EncodeExt(ext);
  // e.id is never set, so the record's place counts: right behind paper 5's basic record, it fills
  // texts[6] of paper 5.
  Add(*reply, 1108, a);
  Add(*reply, 1109, ext);
  Add(*reply, 1108, b);
  EXPECT_EQ(handler_.HandleRsp(nullptr, reply.get(), 0), 1);
  const CPaper& five = *list_.FindCurrent(5);
  EXPECT_EQ(five.texts[0], "Five new");
  EXPECT_EQ(five.texts[6], "http://h/");
  EXPECT_TRUE(five.parts.empty());  // another issue date: the parts were of the old issue
  ASSERT_TRUE(list_.FindCurrent(6));
  EXPECT_EQ(list_.GetPaperIDByIndex(1), 6);
}
