/*
 * Drives the annex manager against a scripted advertising client and checks what gets listed,
 * sent, saved, moved and removed. A test queues the client's answers, calls the manager, then
 * inspects the recorded calls and the annexes themselves, which it shares with the manager through
 * shared pointers. Records pass through the real byte format in both directions. Log lines are
 * captured through a process-wide sink that the fixture installs before each test and clears
 * afterwards.
 */
#include "nuvel/reader/annexes/annex_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "handbill/Handbill.h"

namespace {

// The advertising client with scripted answers; it records what it was sent.
class ScriptedService : public TAdverService {
 public:
  void QueryAdvers(int paper, int part) override { queries.push_back({paper, part}); }
  // Copies the bytes so a test can decode them after the call has returned. Answers are used up
  // front to back, one per call; once they run out the answer is 0, which the manager treats as a
  // refusal.
  int UpdateAdver(const uint8_t* record, size_t length) override {
    sent.emplace_back(record, record + length);
    const int answer = answers.empty() ? 0 : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return answer;
  }
  // The hook runs before the answer is returned, so a test can call back into the manager while
  // its delete request is still waiting.
  int DelAdver(int id) override {
    deleted.push_back(id);
    if (duringDelete) duringDelete();
    return deleteAnswer;
  }
  std::vector<std::pair<int, int>> queries;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<int> answers;
  std::vector<int> deleted;
  int deleteAnswer = 1;
  std::function<void()> duringDelete;
};

// Sets both rectangles because they serve different purposes: the reference one is written to
// records, while currentRect is the one shown in the view. The annex starts neither new nor
// registered unless the test marks it.
TAnnexPtr Annex(int32_t paper, int32_t part, int32_t id, TAnnexRect rect = {0, 0, 10, 10}) {
  auto a = std::make_shared<TAdverisment>();
  a->paperId = paper, a->partId = part, a->id = id;
  a->text = "http://host/a.png";
  a->kind = 1;
  a->SetReferenceRect(rect);
  a->currentRect = rect;
  return a;
}

// A refused record has length 0, so the result is then an empty vector.
std::vector<uint8_t> Bytes(const TAdverisment& a) {
  uint8_t buffer[kAnnexRecordMax];
  size_t n = a.RecordToBytes(buffer, sizeof buffer);
  return {buffer, buffer + n};
}

class AnnexManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to clear it; otherwise a later log line
    // would reach a destroyed object.
    SetAnnexLogSink([this](const std::string& line) { log.push_back(line); });
  }
  void TearDown() override { SetAnnexLogSink(nullptr); }
  bool Logged(const std::string& part) const {
    for (const std::string& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Must stay above manager, which goes on using it: members are built in declaration order and
  // destroyed in reverse, so the client exists for the manager's whole life.
  ScriptedService service;
  TAnnexManager manager{service};
  std::vector<std::string> log;
};

TEST_F(AnnexManagerTest, EventListsRegisteredAnnexAndHidesOlderOnes) {
  const auto first = Bytes(*Annex(5, 1, 100));
  const auto second = Bytes(*Annex(5, 1, 101));
  // The notice holds only a length and a pointer, so the bytes in first must stay alive until the
  // event has been handled.
  AdverNotifyRecord notice{static_cast<uint32_t>(first.size()), first.data()};
  manager.OnPlatformEvent(kAnnexEvent, reinterpret_cast<intptr_t>(&notice));
  manager.AddFromPlatformEvent(static_cast<uint32_t>(second.size()), second.data());
  ASSERT_EQ(manager.GetAnnexList().size(), 2u);
  EXPECT_EQ(manager.GetAnnexList()[0]->FHidden, 1);
  EXPECT_EQ(manager.GetAnnexList()[1]->FRegistered, 1);
  // Id -1 stands for no particular id. Annex 100 comes first in the list but is hidden by now, and
  // the expected result is the visible 101.
  EXPECT_EQ(manager.FindAnnex(5, 1, -1)->id, 101);

  // The same id again is a duplicate; a null or oversized notice is dropped before the copy.
  EXPECT_EQ(manager.AddFromPlatformEvent(static_cast<uint32_t>(second.size()), second.data()), nullptr);
  EXPECT_TRUE(Logged("错误 :AddRgn重复ID"));
  EXPECT_EQ(manager.AddFromPlatformEvent(1025, second.data()), nullptr);
  EXPECT_EQ(manager.AddFromPlatformEvent(60, nullptr), nullptr);
  manager.OnPlatformEvent(kAnnexEvent, 0);
  manager.OnPlatformEvent(2501, reinterpret_cast<intptr_t>(&notice));
  EXPECT_EQ(manager.GetAnnexList().size(), 2u);
}

// Id 0 means that the client has not numbered the annex yet, so it does not count as a duplicate.
// Real ids do, but only within one paper: the second (5, 2, 7) is refused while (6, 2, 7) is
// accepted, leaving 2 + 1 + 1 = 4 annexes.
TEST_F(AnnexManagerTest, TwoDrawnAnnexesOnOnePageAreBothListed) {
  EXPECT_TRUE(manager.AddRgn(Annex(5, 1, 0)));
  EXPECT_TRUE(manager.AddRgn(Annex(5, 1, 0)));
  EXPECT_EQ(manager.GetAnnexList().size(), 2u);
  EXPECT_TRUE(manager.AddRgn(Annex(5, 2, 7)));
  EXPECT_FALSE(manager.AddRgn(Annex(5, 2, 7)));
  EXPECT_TRUE(manager.AddRgn(Annex(6, 2, 7))) << "another paper";
  EXPECT_EQ(manager.GetAnnexList().size(), 4u);
}

TEST_F(AnnexManagerTest, AnnexAtTakesTheNearestCentreFirstOnTies) {
  auto centred = Annex(5, 1, 1, {0, 0, 100, 100});  // centre (50, 50)
  auto offset = Annex(5, 1, 2, {0, 0, 120, 120});   // centre (60, 60)
  auto tieA = Annex(5, 1, 3, {40, 40, 60, 60});     // centre (50, 50)
  manager.AddRgn(centred);
  centred->FHidden = 0;  // AddRgn hides the older ones; all three stay visible here
  manager.AddRgn(offset);
  manager.AddRgn(tieA);
  for (const auto& a : manager.GetAnnexList()) a->FHidden = 0;
  // Squared distances from (50, 50) are 0 for centred, 10*10 + 10*10 = 200 for offset and 0 for
  // tieA. The tie goes to the annex listed earlier, so a later one has to be strictly nearer to
  // win.
  EXPECT_EQ(manager.AnnexAt(50, 50, 1, 5), centred) << "an exact centre wins and keeps winning a tie";
  // Only offset, which reaches to 120, contains this point; the other two end at 100 and 60.
  EXPECT_EQ(manager.AnnexAt(110, 110, 1, 5), offset);
  EXPECT_EQ(manager.AnnexAt(500, 500, 1, 5), nullptr);
  EXPECT_EQ(manager.AnnexAt(50, 50, 2, 5), nullptr);
  // Squares of far coordinates do not overflow.
  auto huge = Annex(9, 9, 4, {-2000000000, -2000000000, 2000000000, 2000000000});
  manager.AddRgn(huge);
  // The point lies about 2e9 from the centre on both axes, so the squared distance is about 8e18:
  // far beyond 32 bits, but below the signed 64-bit limit of about 9.2e18.
  EXPECT_EQ(manager.AnnexAt(1999999999, -1999999999, 9, 9), huge);
}

// Tries the answers on both sides of the limit: 1 is still a refusal and 2 is the lowest id
// accepted. Acceptance changes id, paper, flags and upload state together, while a refusal leaves
// them as they were, so the annex can be submitted again.
TEST_F(AnnexManagerTest, SubmitNewAnnexesTakesOnlyIdsAboveOne) {
  struct Case {
    int answer;
    bool accepted;
  };
  const Case cases[] = {{-2, false}, {-1, false}, {0, false}, {1, false}, {2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A fresh client and manager for each answer, so an annex accepted in one case cannot affect
    // the next.
    ScriptedService svc;
    TAnnexManager m(svc);
    auto a = Annex(kLocalDocumentPaper, 3, 0);
    a->FIsNew = 1;
    a->FIsRemote = 0;
    a->text = "/home/u/local.png";
    a->FRemoteURL = "http://host/up.png";
    m.AddRgn(a);
    svc.answers = {c.answer};
    m.SubmitNewAnnexes(4242);
    ASSERT_EQ(svc.sent.size(), 1u);
    TAdverisment sent;
    ASSERT_GT(sent.RecordFromBytes(svc.sent[0].data(), svc.sent[0].size()), 0u);
    EXPECT_EQ(sent.text, "http://host/up.png") << "the uploaded address, never the local path";
    EXPECT_EQ(sent.paperId, 4242);
    // The uploaded address and the new paper number go into what is sent; the annex keeps its
    // local path even after acceptance.
    EXPECT_EQ(a->text, "/home/u/local.png");
    EXPECT_EQ(a->FIsNew, c.accepted ? 0 : 1);
    EXPECT_EQ(a->FRegistered, c.accepted ? 1 : 0);
    EXPECT_EQ(a->id, c.accepted ? c.answer : 0);
    EXPECT_EQ(a->paperId, c.accepted ? 4242 : kLocalDocumentPaper) << "a failed annex stays with its publish";
    EXPECT_EQ(a->FUploadState, c.accepted ? 7 : 0);
  }
}

TEST_F(AnnexManagerTest, ALocalFileNotYetUploadedIsNotSubmitted) {
  auto a = Annex(kLocalDocumentPaper, 3, 0);
  a->FIsNew = 1;
  a->FIsRemote = 0;
  a->text = "/home/u/local.png";
  manager.AddRgn(a);
  // The client would accept with id 50, so an annex that is still new shows that it was held back,
  // not refused. No uploaded address was set for it.
  service.answers = {50};
  manager.SubmitNewAnnexes(4242);
  EXPECT_TRUE(service.sent.empty());
  EXPECT_EQ(a->FIsNew, 1);
  EXPECT_EQ(a->paperId, kLocalDocumentPaper);
}

// Of the three annexes only drawn is both new and on a real paper. The first round is refused and
// leaves it new, so the second round sends it again: two sends in all, and the local document's
// annex stays new throughout.
TEST_F(AnnexManagerTest, SubmitChangedAnnexesSendsOnlyNewAnnexesOfRealPapers) {
  auto drawn = Annex(5, 1, 0);
  drawn->FIsNew = 1;
  auto local = Annex(kLocalDocumentPaper, 1, 0);
  local->FIsNew = 1;
  auto registered = Annex(6, 1, 9);
  manager.AddRgn(drawn);
  manager.AddRgn(local);
  manager.AddRgn(registered);
  service.answers = {-1};
  manager.SubmitChangedAnnexes();
  EXPECT_EQ(drawn->FIsNew, 1);
  service.answers = {77};
  manager.SubmitChangedAnnexes();
  EXPECT_EQ(service.sent.size(), 2u);
  EXPECT_EQ(drawn->id, 77);
  EXPECT_EQ(drawn->FIsNew, 0);
  EXPECT_EQ(local->FIsNew, 1);
}

TEST_F(AnnexManagerTest, StreamRoundTripKeepsUnsubmittedLocalAnnexes) {
  auto local = Annex(kLocalDocumentPaper, 2, 0, {1, 2, 3, 4});
  local->FIsNew = 1;
  auto drawn = Annex(5, 1, 0);
  drawn->FIsNew = 1;
  manager.AddRgn(local);
  manager.AddRgn(drawn);
  manager.AddRgn(Annex(kLocalDocumentPaper, 4, 12));  // submitted: not saved again
  std::string stream;
  ASSERT_TRUE(manager.SaveToStream(stream));
  // The stream is a four-byte count followed by the records. Only local is in it: drawn belongs to
  // paper 5, and the annex with id 12 is not new.
  EXPECT_EQ(stream.size(), 4 + Bytes(*local).size());

  ScriptedService svc;
  TAnnexManager reopened(svc);
  reopened.AddRgn(Annex(kLocalDocumentPaper, 9, 0));  // an earlier publish's annex goes
  reopened.AddRgn(Annex(5, 5, 5));                    // a server annex stays
  stream += std::string(10240, '\0');                 // padding after the records is ignored
  ASSERT_TRUE(reopened.LoadFromBuffer(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()));
  // Loading replaces the local document's annexes and leaves other papers alone, so the server
  // annex is now at index 0 and the loaded one at index 1.
  ASSERT_EQ(reopened.GetAnnexList().size(), 2u);
  const TAnnexPtr back = reopened.GetAnnexList()[1];
  EXPECT_EQ(back->referenceRect_, (TAnnexRect{1, 2, 3, 4}));
  EXPECT_EQ(back->partId, 2);
  EXPECT_EQ(back->FIsNew, 1) << "a reopened publish saves its unsubmitted annexes again";
  std::string again;
  reopened.SaveToStream(again);
  // Only the leading part is compared, because stream still carries the padding added above.
  EXPECT_EQ(again, stream.substr(0, again.size()));
}

TEST_F(AnnexManagerTest, LoadFromBufferRefusesBadStreamsAndKeepsWhatIsListed) {
  std::vector<uint8_t> record = Bytes(*Annex(kLocalDocumentPaper, 1, 0));
  // Builds a stream whose stated count may differ from the number of records really present, then
  // drops cut bytes from its end. The count is stored low byte first.
  auto stream = [&](uint32_t count, size_t records, size_t cut) {
    std::vector<uint8_t> s{static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                           static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
    for (size_t i = 0; i < records; ++i) s.insert(s.end(), record.begin(), record.end());
    s.resize(s.size() - cut);
    return s;
  };
  std::vector<uint8_t> lying = stream(1, 1, 0);
  // Bytes 4 and 5 follow the count and hold the first record's own total, low byte first: 0x03FF
  // is 1023. That is under the 1024 limit, so the record is refused for running past the data, not
  // for its size.
  lying[4] = 0xFF, lying[5] = 0x03;  // total 1023, more than is left
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    bool ok;
    size_t listed;
  };
  const std::vector<Case> cases = {
      {"1024 records", stream(1024, 1024, 0), true, 1024},
      {"1025 records", stream(1025, 1025, 0), false, 1},
      {"truncated", stream(2, 2, 1), false, 1},
      {"count larger than the records", stream(3, 2, 0), false, 1},
      {"total past the end", lying, false, 1},
      {"shorter than the count", std::vector<uint8_t>{1, 0}, false, 1},
      {"empty", stream(0, 0, 0), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedService svc;
    TAnnexManager m(svc);
    // Shows whether the list was touched: a refused stream leaves this one annex, a good one
    // replaces it, and an empty one succeeds and leaves 0. With a count of 3 over 2 records, two
    // good records are read before the failure, so nothing may be listed until the whole stream
    // has passed.
    m.AddRgn(Annex(kLocalDocumentPaper, 7, 0));
    EXPECT_EQ(m.LoadFromBuffer(c.data.data(), c.data.size()), c.ok);
    EXPECT_EQ(m.GetAnnexList().size(), c.listed);
  }
}

TEST_F(AnnexManagerTest, RemovalAsksTheClientOnceForRegisteredAnnexes) {
  auto registered = Annex(5, 1, 40);
  registered->MarkRegistered();
  auto drawn = Annex(5, 2, 0);
  manager.AddRgn(registered);
  manager.AddRgn(drawn);

  service.deleteAnswer = 0;
  EXPECT_FALSE(manager.RemoveRgn(registered));
  EXPECT_EQ(manager.GetAnnexList().size(), 2u) << "refused by the client: stays";

  // A second Delete arriving while the first waits (the wait pumps the queue) does nothing.
  service.deleteAnswer = 1;
  // Starts as true so that the test also fails if the hook never runs.
  bool nestedResult = true;
  service.duringDelete = [&] { nestedResult = manager.RemoveRgn(registered); };
  EXPECT_TRUE(manager.RemoveRgn(registered));
  EXPECT_FALSE(nestedResult);
  // One request for the refused attempt and one for the accepted one; the nested call added none.
  EXPECT_EQ(service.deleted, (std::vector<int>{40, 40}));
  // The hook refers to a local variable of this test, while the client outlives the test body.
  service.duringDelete = nullptr;

  EXPECT_TRUE(manager.RemoveRgn(drawn));
  EXPECT_EQ(service.deleted.size(), 2u) << "an unregistered annex is removed without asking";
  EXPECT_TRUE(manager.GetAnnexList().empty());
  // The annex is no longer listed, so a repeated removal fails and logs its id, 0.
  EXPECT_FALSE(manager.RemoveRgn(drawn));
  EXPECT_TRUE(Logged("错误 :RemoveRgn ID不存在0"));
}

TEST_F(AnnexManagerTest, QueryAllAnnexesAsksForEveryPage) {
  manager.QueryAllAnnexes();
  // Here -2 stands for every paper and every part, so a single query covers them all.
  EXPECT_EQ(service.queries, (std::vector<std::pair<int, int>>{{-2, -2}}));
}

TEST_F(AnnexManagerTest, LocalAnnexesFollowTheirRenumberedPages) {
  // Pages 1, 2 and 3 of the local document; page 2 deleted, 3 moved before 1.
  auto drawn = [&](int32_t part, uint8_t isNew, int32_t x) {
    // Rectangles are 10 wide and start at least 20 apart, so a probe at x + 5 falls inside one
    // annex at most.
    TAnnexPtr a = Annex(kLocalDocumentPaper, part, 0, {x, x, x + 10, x + 10});
    a->FIsNew = isNew;
    EXPECT_TRUE(manager.AddRgn(a));
    return a;
  };
  TAnnexPtr onFirst = drawn(1, 1, 0), onSecond = drawn(2, 1, 20), keptOnSecond = drawn(2, 0, 40),
            onThird = drawn(3, 1, 60), onFourth = drawn(4, 1, 80);
  TAnnexPtr paper = Annex(5, 1, 77);
  ASSERT_TRUE(manager.AddRgn(paper));
  // Each pair is old page, new page, with 0 for a deleted page. The pairs apply all at once to the
  // old numbers: done one after another, an annex on page 1 would go to 2 and then be deleted by
  // {2, 0}.
  manager.MoveLocalAnnexes({{1, 2}, {2, 0}, {3, 1}});
  EXPECT_EQ(onFirst->partId, 2);
  EXPECT_EQ(onThird->partId, 1);
  EXPECT_EQ(onFourth->partId, 4) << "a page not renumbered keeps its annexes";
  EXPECT_EQ(paper->partId, 1) << "a paper's annexes are not the local document's";
  EXPECT_EQ(manager.IndexOfAnnex(onSecond.get()), -1) << "a new annex of a deleted page goes with it";
  EXPECT_EQ(keptOnSecond->partId, 2) << "one stored elsewhere stays";
  // The page lists follow: each annex is found on its new page only.
  EXPECT_EQ(manager.AnnexAt(5, 5, 2, kLocalDocumentPaper), onFirst);
  EXPECT_EQ(manager.AnnexAt(65, 65, 1, kLocalDocumentPaper), onThird);
  EXPECT_EQ(manager.AnnexAt(5, 5, 1, kLocalDocumentPaper), nullptr);
  EXPECT_EQ(manager.AnnexAt(25, 25, 2, kLocalDocumentPaper), nullptr);
  EXPECT_EQ(manager.AnnexAt(5, 5, 1, 5), paper);
}

}  // namespace
