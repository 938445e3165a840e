// The id index of the current papers against a reference map: colliding runs, removals from
// the middle of a run, wrap-around at the table's end and growth.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "keelson/PaperIndex.h"

using namespace keelson;

namespace {

TEST(PaperIndex, AgreesWithAMapThroughPutsErasesAndGrowth) {
  std::mt19937 random(7);
  // Few distinct ids in a small table give long runs, wrap-around and many shifts on removal;
  // negative and large ids too.
  std::uniform_int_distribution<int> pick(0, 199);
  const auto idOf = [](int n) { return n % 3 == 0 ? -n : n * 100003; };
  PaperIndex index;
  std::map<int32_t, PaperIndex::PaperPtr> reference;
  for (int step = 0; step < 20000; ++step) {
    const int32_t id = idOf(pick(random));
    if (random() % 3 == 0) {
      index.Erase(id);
      reference.erase(id);
    } else {
      auto paper = std::make_shared<CPaper>();
      paper->id = id;
      index.Put(id, paper);
      reference[id] = paper;
    }
    ASSERT_EQ(index.Size(), reference.size());
    if (step % 97 == 0)
      for (int n = 0; n < 200; ++n) {
        const auto it = reference.find(idOf(n));
        ASSERT_EQ(index.Find(idOf(n)), it == reference.end() ? nullptr : it->second.get()) << idOf(n);
      }
  }
  index.Clear();
  EXPECT_EQ(index.Find(idOf(1)), nullptr);
  index.Erase(idOf(1));
  EXPECT_EQ(index.Size(), 0u);
}

TEST(PaperIndex, AReplacedPaperIsTheOneFound) {
  PaperIndex index;
  auto first = std::make_shared<CPaper>(), second = std::make_shared<CPaper>();
  index.Put(5, first);
  index.Put(5, second);
  EXPECT_EQ(index.Size(), 1u);
  EXPECT_EQ(index.FindShared(5), second);
  index.Put(6, nullptr);  // nothing entered for a null paper
  EXPECT_EQ(index.Size(), 1u);
}

}  // namespace
