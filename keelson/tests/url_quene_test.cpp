// The download queue: order, the quit entry, taking a part to the top, clearing down, and the
// part states as entries leave.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "keelson/PaperList.h"
#include "keelson/URLQuene.h"
#include "testing/temp_folder.h"

using namespace keelson;

namespace {

// Queue and list point at each other: the list gets the queue in its constructor, the queue gets
// the list in SetUp, once both exist.
class UrlQueneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_.SetPaperList(&list_);
    list_.SetFolder(folder_.Dir());
  }
  std::vector<std::pair<int, int>> Drain() {
    std::vector<std::pair<int, int>> out;
    // The check has to come before each pop, since PopMsg on an empty queue waits for an entry.
    while (!queue_.IsEmpty()) {
      const url_entry e = queue_.PopMsg();
      out.emplace_back(e.paperId, e.partId);
    }
    return out;
  }
  void PushFive() {
    for (int i = 1; i <= 5; ++i) queue_.Push(1, i, "u" + std::to_string(i));
  }

  // Members are destroyed in reverse order, so the list goes while the queue it points to and the
  // folder it was given still exist.
  morvex::test::TempFolder folder_{"keelson-queue"};
  CURLQuene queue_;
  CPaperList list_{&queue_};
};

using Order = std::vector<std::pair<int, int>>;

}  // namespace

TEST_F(UrlQueneTest, OrderedByPaperThenPartWithQuitInFront) {
  queue_.Push(5, 3, "a");
  queue_.Push(5, 1, "b");
  queue_.Push(4, 9, "c");
  queue_.Push(-1, 1, "unsigned: after every other paper");
  queue_.PushQuit();
  const url_entry quit = queue_.PopMsg();
  EXPECT_EQ(quit.paperId, CURLQuene::kQuitId);
  EXPECT_EQ(quit.url, "READ_QUIT");
  EXPECT_EQ(Drain(), (Order{{4, 9}, {5, 1}, {5, 3}, {-1, 1}}));
}

TEST_F(UrlQueneTest, InsertToTopTakesThePartAndMovesThoseAheadToTheEnd) {
  PushFive();
  char url[1024] = "caller";
  queue_.InSertToTop(1, 3, url, sizeof url);
  EXPECT_STREQ(url, "u3");
  // From 1 2 3 4 5, part 3 leaves through the buffer, and 1 and 2, which stood ahead of it, go
  // behind 5. They are not sorted back to the front.
  EXPECT_EQ(Drain(), (Order{{1, 4}, {1, 5}, {1, 1}, {1, 2}}));

  // A part not queued: nothing changes, also on an empty queue, which never blocks.
  queue_.InSertToTop(1, 3, url, sizeof url);
  EXPECT_STREQ(url, "u3");
  queue_.Push(2, 1, "x");
  std::strcpy(url, "mine");
  queue_.InSertToTop(9, 9, url, sizeof url);
  EXPECT_STREQ(url, "mine");
  EXPECT_EQ(queue_.Count(), 1u);
}

TEST_F(UrlQueneTest, ClearDownKeepsTheLastAndListsTheOthersAgain) {
  list_.AddPaper(1, "p", nullptr, 1, 1);
  for (int i = 1; i <= 5; ++i) list_.FindCurrent(1)->AddPart(i, kPartQueued, "", "", "");
  PushFive();
  // Parts 1 to 4 leave and return to kPartListed, so they can be told from part 5, which is still
  // waiting. A second call finds a single entry and keeps it.
  queue_.ClearDown();
  EXPECT_EQ(queue_.Count(), 1u);
  EXPECT_EQ(list_.GetPartState(1, 1), kPartListed);
  EXPECT_EQ(list_.GetPartState(1, 5), kPartQueued);
  queue_.ClearDown();
  EXPECT_EQ(queue_.Count(), 1u);
}

TEST_F(UrlQueneTest, StatesAsEntriesLeave) {
  list_.AddPaper(1, "current", nullptr, 1, 1);
  list_.AddPaper(2, "other", nullptr, 1, 2);
  for (int id : {1, 2})
    for (int i = 1; i <= 2; ++i) list_.FindCurrent(id)->AddPart(i, kPartQueued, "", "", "");
  // parts[1] is the part with id 2, as the vector counts from 0.
  list_.FindCurrent(2)->parts[1].state = kPartDone;
  queue_.SetCurrentPaper(1);
  queue_.Push(1, 1, "u11");
  queue_.Push(1, 2, "");
  queue_.Push(2, 1, "u21");
  queue_.Push(2, 2, "u22");
  // Part 9 was not added to the paper, so the checks for it look at the entry and not at a state.
  // It sorts behind part 2 and ahead of paper 2.
  queue_.Push(1, 9, std::string(1024, 'u'));

  url_entry e = queue_.PopMsg();
  EXPECT_EQ(e.url, "u11");
  EXPECT_EQ(list_.GetPartState(1, 1), kPartLoading);
  e = queue_.PopMsg();
  EXPECT_EQ(e.url, "");
  // An entry without a URL still comes out of the queue, but its part goes back to kPartListed
  // instead of kPartLoading.
  EXPECT_EQ(list_.GetPartState(1, 2), kPartListed);
  e = queue_.PopMsg();  // a URL over 1023 characters counts as missing
  EXPECT_EQ(e.partId, 9);
  EXPECT_EQ(e.url, "");
  e = queue_.PopMsg();  // another paper: dropped
  EXPECT_EQ(e.url, "");
  EXPECT_EQ(list_.GetPartState(2, 1), kPartListed);
  e = queue_.PopMsg();
  // Paper 2 is not the current one, so this entry is dropped as well, but a finished part keeps
  // its state and is not listed again.
  EXPECT_EQ(list_.GetPartState(2, 2), kPartDone);
}

TEST_F(UrlQueneTest, ABlockedPopEndsWithTheQuitEntry) {
  auto popped = std::async(std::launch::async, [this] { return queue_.PopMsg(); });
  // A timeout here means that the other thread is still inside PopMsg. The quit entry must follow,
  // because the future's destructor waits for that thread and would otherwise hang the test.
  EXPECT_EQ(popped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue_.PushQuit();
  EXPECT_EQ(popped.get().url, "READ_QUIT");
}
