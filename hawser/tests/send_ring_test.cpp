#include "hawser/send_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace hawser {
namespace {

// Bytes numbered in the order they were queued, so any byte out of place shows.
struct Numbered {
  uint64_t written = 0, read = 0;
  std::vector<uint8_t> Next(uint64_t n) {
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = uint8_t(written++ % 251);
    return v;
  }
  // Takes up to n bytes from the front as a flush does, checking each; returns how many.
  uint64_t Take(CSendRing& r, uint64_t n) {
    uint64_t taken = 0;
    while (taken < n && !r.Empty()) {
      const auto front = r.Front();
      const uint64_t k = std::min<uint64_t>(front.size(), n - taken);
      for (uint64_t i = 0; i < k; ++i) {
        if (front[i] != uint8_t((read + i) % 251)) {
          ADD_FAILURE() << "byte " << read + i << " is " << int(front[i]);
          return taken;
        }
      }
      r.Consume(k);
      read += k;
      taken += k;
    }
    return taken;
  }
};

// A connection that sends steadily: 64 KiB appends keep 256 KiB queued while a flush takes
// 18 KiB at a time. Once the room has grown, no append moves the queued bytes.
TEST(SendRingTest, SteadyStreamComesOutInOrderWithoutMovingTheQueue) {
  CSendRing r(1 << 20);
  Numbered n;
  int moves = 0;
  // 400 rounds send about 7 MiB: the queue goes round its room more than a dozen times.
  for (int round = 0; round < 400; ++round) {
    while (r.Size() < 256 * 1024) {
      const uint64_t capacity = r.Capacity();
      const uint8_t* front = r.Empty() ? nullptr : r.Front().data();
      const auto chunk = n.Next(65536);
      ASSERT_TRUE(r.Append(chunk.data(), chunk.size()));
      if (r.Capacity() == capacity && front && r.Front().data() != front) ++moves;
      if (round > 0) {
        ASSERT_EQ(r.Capacity(), 512u * 1024);  // grown once, then kept
      }
    }
    ASSERT_EQ(n.Take(r, 18432), 18432u);
  }
  EXPECT_EQ(moves, 0);
  const uint64_t left = n.written - n.read;
  EXPECT_EQ(n.Take(r, UINT64_MAX), left);
  EXPECT_TRUE(r.Empty());
}

TEST(SendRingTest, FrontEndsAtTheWrapAndGrowingOrShrinkingKeepsTheOrder) {
  struct Case {
    const char* what;
    uint64_t limit, first, consume, second, third, capacity;
  } cases[] = {
      // 1000 queued, 900 sent: 500 more wrap past the end of the 1 KiB room.
      {"wraps", 1024, 1000, 900, 500, 0, 1024},
      // A wrapped queue grows into a room of its own, in order.
      {"grows while wrapped", 4096, 1000, 900, 100, 2000, 3072},
      // A burst left 600 KiB of room; with 100 KiB queued the room goes back to 256 KiB.
      {"shrinks", 1 << 20, 600 * 1024, 500 * 1024, 10, 0, 256 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSendRing r(c.limit);
    Numbered n;
    auto a = n.Next(c.first);
    ASSERT_TRUE(r.Append(a.data(), a.size()));
    ASSERT_EQ(n.Take(r, c.consume), c.consume);
    a = n.Next(c.second);
    ASSERT_TRUE(r.Append(a.data(), a.size()));
    if (c.third) {
      a = n.Next(c.third);
      ASSERT_TRUE(r.Append(a.data(), a.size()));
    }
    EXPECT_EQ(r.Capacity(), c.capacity);
    EXPECT_EQ(r.Size(), c.first - c.consume + c.second + c.third);
    EXPECT_EQ(n.Take(r, UINT64_MAX), c.first - c.consume + c.second + c.third);
    EXPECT_TRUE(r.Empty());
  }
}

TEST(SendRingTest, RefusesBytesPastItsLimitAndConsumeOfTooMuch) {
  CSendRing r(2048);
  std::vector<uint8_t> bytes(4096, 1);
  ASSERT_TRUE(r.Append(bytes.data(), 2000));
  EXPECT_FALSE(r.Append(bytes.data(), 49));
  EXPECT_EQ(r.Size(), 2000u);
  EXPECT_TRUE(r.Append(bytes.data(), 48));
  EXPECT_FALSE(r.Append(bytes.data(), UINT64_MAX));
  r.Consume(2049);
  r.Consume(0);
  EXPECT_EQ(r.Size(), 2048u);
}

}  // namespace
}  // namespace hawser
