#include "hawser/segment_picker.h"

#include <gtest/gtest.h>

#include <set>

namespace hawser {
namespace {

struct Pieces {
  explicit Pieces(uint32_t n) : present(n), requested(n) {}
  PieceView View() {
    return {static_cast<uint32_t>(present.size()), [this](uint32_t i) { return present[i] != 0; },
            [this](uint32_t i) { return requested[i] != 0; }};
  }
  std::vector<uint8_t> present, requested;
};

// Each new connection marks its piece requested and its segment taken, as the task does.
std::vector<int32_t> Starts(Pieces& p, std::vector<uint8_t>& table, int connections) {
  std::vector<int32_t> starts;
  for (int i = 0; i < connections; ++i) {
    int32_t m = PickStartPiece(p.View(), table);
    starts.push_back(m);
    if (m < 0) continue;
    p.requested[m] = 1;
    if (!table.empty()) table[SegmentOf(m, p.present.size(), table.size())] = 1;
  }
  return starts;
}

TEST(SegmentPicker, EveryThirdSegmentFirst) {
  Pieces p(40);
  std::vector<uint8_t> table(15);
  EXPECT_EQ(Starts(p, table, 8), (std::vector<int32_t>{0, 9, 18, 27, 36, 3, 12, 21}));
}

TEST(SegmentPicker, WithoutTableTheFirstFreePiece) {
  Pieces p(5);
  std::vector<uint8_t> none;
  p.present[0] = 1;
  p.requested[1] = 1;
  EXPECT_EQ(PickStartPiece(p.View(), none), 2);
  for (auto& b : p.present) b = 1;
  EXPECT_EQ(PickStartPiece(p.View(), none), -1);
  Pieces empty(0);
  EXPECT_EQ(PickStartPiece(empty.View(), none), -1);
}

TEST(SegmentPicker, AtTheEndTheLongestMissingRunIsSplit) {
  struct Case {
    std::string present;  // '1' present
    int32_t start;
  } cases[] = {
      {"1100000111", 4},     // run 2..6: 2 + 5/2
      {"0001111000", 8},     // two runs of 3: the later one wins
      {"0111111111", 0},     //
      {"1111111111", -1},    //
      {"0000000000", 5},     //
      {"1010000001000", 6},  // run 3..8 (6) beats 10..12 (3): 3 + 3
  };
  for (const Case& c : cases) {
    Pieces p(c.present.size());
    for (size_t i = 0; i < c.present.size(); ++i) p.present[i] = c.present[i] == '1';
    for (auto& r : p.requested) r = 1;  // requested pieces still count as missing
    std::vector<uint8_t> table(3, 1);
    EXPECT_EQ(PickStartPiece(p.View(), table), c.start) << c.present;
  }
}

TEST(SegmentPicker, AFullSegmentPassesItsFreePieceOn) {
  Pieces p(12);
  std::vector<uint8_t> table(4);                 // 3 pieces each
  for (int i = 0; i < 5; ++i) p.present[i] = 1;  // segment 0 and part of 1 done
  int32_t m = PickStartPiece(p.View(), table);
  EXPECT_EQ(m, 5);
  EXPECT_EQ(table[0], 1);  // passed over
  EXPECT_EQ(table[1], 0);  // the caller's to set
}

}  // namespace
}  // namespace hawser
