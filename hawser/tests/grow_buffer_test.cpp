/*
 * Exercises a byte queue that appends at the back and consumes from the front. The tests fix when
 * its storage grows, shrinks or moves, and require that queued bytes keep their order and that
 * refused calls leave them alone.
 */
#include "hawser/grow_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace hawser {
namespace {

TEST(GrowBufferTest, GrowsInWholeKibibytesAndAtLeastDoubles) {
  // 5000 bytes take 5120. Adding 200 doubles that to 10240, while adding 20000 needs 25000, more
  // than double, so it is rounded up to 25600.
  struct Case {
    uint64_t first, second, capacity;
  } cases[] = {{1, 0, 1024},        {1024, 0, 1024},    {1025, 0, 2048},     {1000, 100, 2048},
               {5000, 5000, 10240}, {5000, 200, 10240}, {5000, 20000, 25600}};
  for (const Case& c : cases) {
    CGrowBuffer b;
    EXPECT_EQ(b.Capacity(), 0u);
    std::vector<uint8_t> bytes(c.first + c.second, 7);
    ASSERT_TRUE(b.Append(bytes.data(), c.first));
    ASSERT_TRUE(b.Append(bytes.data(), c.second));
    EXPECT_EQ(b.Capacity(), c.capacity) << c.first << "+" << c.second;
    EXPECT_EQ(b.Size(), c.first + c.second);
  }
}

TEST(GrowBufferTest, ShrinksOnlyFromAboveHalfAMebibyteWhenLittleIsQueued) {
  std::vector<uint8_t> big(600 * 1024, 1);
  CGrowBuffer b;
  ASSERT_TRUE(b.Append(big.data(), big.size()));
  b.Consume(500 * 1024);  // 100 KiB stay
  const uint8_t ten[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_TRUE(b.Append(ten, 10));
  // The shrink happens in the append, not in Consume, and must carry the 100 KiB still queued
  // along.
  EXPECT_EQ(b.Capacity(), 256u * 1024);
  EXPECT_EQ(b.Size(), 100u * 1024 + 10);
  EXPECT_EQ(b.Data()[0], 1);
  EXPECT_EQ(b.Data()[b.Size() - 1], 9);

  CGrowBuffer c;
  ASSERT_TRUE(c.Append(big.data(), 300 * 1024));
  c.Consume(290 * 1024);
  ASSERT_TRUE(c.Append(ten, 10));
  EXPECT_EQ(c.Capacity(), 300u * 1024);
}

// A connection that sends steadily: the queue is topped up in 64 KiB appends while a flush takes
// 18 KiB at a time from the front. The bytes come out in order, and the queued bytes are moved
// at most twice per byte sent (moving them on every append was quadratic).
TEST(GrowBufferTest, SteadyStreamKeepsItsOrderWithoutMovingTheQueueOnEveryAppend) {
  CGrowBuffer b(1 << 20);
  std::vector<uint8_t> chunk(65536);
  uint64_t written = 0, read = 0, moved = 0;
  for (int round = 0; round < 2000; ++round) {
    while (b.Size() < 256 * 1024) {
      // 251 does not divide the chunk size, so a chunk lost or repeated breaks the sequence.
      for (uint8_t& c : chunk) c = uint8_t(written++ % 251);
      const uint8_t* before = b.Data();
      const uint64_t queued = b.Size();
      ASSERT_TRUE(b.Append(chunk.data(), chunk.size()));
      // A changed front pointer means the append relocated whatever was queued; an empty queue
      // costs nothing.
      if (queued > 0 && b.Data() != before) moved += queued;
    }
    const uint64_t take = 18432;
    for (uint64_t i = 0; i < take; ++i) ASSERT_EQ(b.Data()[i], uint8_t((read + i) % 251)) << read + i;
    b.Consume(take);
    read += take;
    EXPECT_LE(b.Capacity(), 1024u * 1024);
  }
  EXPECT_LE(moved, 2 * read) << "bytes moved for " << read << " bytes sent";
}

TEST(GrowBufferTest, ConsumeOfNothingOrTooMuchChangesNothing) {
  CGrowBuffer b;
  const uint8_t bytes[] = {1, 2, 3, 4};
  ASSERT_TRUE(b.Append(bytes, 4));
  b.Consume(0);
  // Asking for more than is queued is ignored whole, not cut down to the four bytes present.
  b.Consume(5);
  ASSERT_EQ(b.Size(), 4u);
  b.Consume(3);
  ASSERT_EQ(b.Size(), 1u);
  EXPECT_EQ(b.Data()[0], 4);
  b.Consume(1);
  EXPECT_TRUE(b.Empty());
}

TEST(GrowBufferTest, RefusesBytesPastItsLimit) {
  CGrowBuffer b(2048);
  std::vector<uint8_t> bytes(2048, 3);
  ASSERT_TRUE(b.Append(bytes.data(), 2000));
  // 2000 + 49 is one past the limit, and nothing is taken in part; 48 then fits exactly.
  EXPECT_FALSE(b.Append(bytes.data(), 49));
  EXPECT_EQ(b.Size(), 2000u);
  EXPECT_TRUE(b.Append(bytes.data(), 48));
  // Size plus this length would wrap round to 2047, so a limit check on the plain sum would let it
  // through.
  EXPECT_FALSE(b.Append(bytes.data(), UINT64_MAX));
}

}  // namespace
}  // namespace hawser
