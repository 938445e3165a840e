/*
 * Exercises the per-peer record and the piece buffer directly, with no socket or task behind them.
 * The record's tests cover what it derives from a peer id, its bitfield and the buffers it caches
 * for upload. The buffer's tests cover block arithmetic, the bounds on storing and copying, and
 * the hand-out of blocks to request. Handing out a block marks it and may move a cursor, so the
 * order of calls inside those tests is part of what they check. Staleness is tested on a virtual
 * clock, which moves only when a test advances it.
 */
#include "hawser/peer_record.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/virtual_clock.h"

namespace hawser {
namespace {

using morvex::test::VirtualClockTest;

// No length travels with the pointer, so the literals passed in are 20 characters long, the size
// of a peer id.
const uint8_t* Id(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(PeerRecordTest, KindAndDisplayAddressFollowThePeerId) {
  const uint32_t addr = htonl(0x0A000001);
  CPeerRecord none(addr, htons(6881), 0, nullptr);
  // A null id becomes twenty '0' characters, not twenty zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(none.PeerId()), 20), std::string(20, '0'));
  EXPECT_EQ(none.Kind(), CPeerRecord::kOtherClient);
  EXPECT_EQ(none.DisplayAddress(), addr);
  EXPECT_EQ(none.CurrentPiece(), -1);
  EXPECT_EQ(none.CurrentBlock(), -1);

  CPeerRecord own(addr, htons(6881), 0, Id("RiV0222-abcdefghijkl"));
  EXPECT_EQ(own.Kind(), CPeerRecord::kOwnClient);
  EXPECT_EQ(own.DisplayAddress(), addr);
  CPeerRecord standard(addr, htons(6881), 0, Id("-XX0100-abcdefghijkl"));
  EXPECT_EQ(standard.Kind(), CPeerRecord::kOtherClient);

  // The hidden family: never its real address, never a zero low or high byte.
  for (int i = 0; i < 200; ++i) {
    CPeerRecord hidden(addr, htons(6881), 0, Id("RiV0000-abcdefghijkl"));
    EXPECT_EQ(hidden.Kind(), CPeerRecord::kOwnClient);
    // Seen on a little-endian host, the low byte is the first octet of the address and the bound
    // 0x1000000 demands a non-zero last octet.
    EXPECT_NE(hidden.DisplayAddress() & 0xFF, 0u);
    EXPECT_GE(hidden.DisplayAddress(), 0x1000000u);
  }
}

TEST(PeerRecordTest, BitfieldBitsAreMostSignificantFirstAndBounded) {
  CPeerRecord p(0, 0, 0, nullptr);
  EXPECT_FALSE(p.HasPiece(0));
  EXPECT_EQ(p.SetPiece(0), -1) << "no bitfield yet";
  EXPECT_FALSE(p.HasAll(1));
  // Null data is refused for a length of zero or less, but with a positive length it makes an
  // all-clear bitfield, as the three-byte case below shows.
  EXPECT_EQ(p.SetBitfield(nullptr, 0), -1);
  EXPECT_EQ(p.SetBitfield(nullptr, -3), -1);

  // Piece i sits in byte i / 8 under the mask 0x80 >> (i % 8), so these bytes hold pieces 0 and 15
  // and nothing else.
  const uint8_t bits[] = {0x80, 0x01};
  ASSERT_EQ(p.SetBitfield(bits, 2), 0);
  EXPECT_TRUE(p.HasPiece(0));
  EXPECT_FALSE(p.HasPiece(1));
  EXPECT_TRUE(p.HasPiece(15));
  // Two bytes hold pieces 0 to 15, so 16 is the first index outside.
  for (int32_t outside : {-1, 16, 1 << 30, INT32_MAX}) {
    EXPECT_FALSE(p.HasPiece(outside)) << outside;
    EXPECT_EQ(p.SetPiece(outside), -1) << outside;
    EXPECT_EQ(p.ClearPiece(outside), -1) << outside;
  }
  EXPECT_EQ(p.SetPiece(1), 0);
  EXPECT_EQ(p.ClearPiece(0), 0);
  // 0x80 gained piece 1 (0xC0) and lost piece 0, which leaves 0x40.
  EXPECT_EQ(p.Bitfield()[0], 0x40);

  ASSERT_EQ(p.SetBitfield(nullptr, 3), 0);
  EXPECT_EQ(p.BitfieldLength(), 3);
  EXPECT_EQ(p.Bitfield()[0] | p.Bitfield()[1] | p.Bitfield()[2], 0);
}

TEST(PeerRecordTest, HasAllLooksAtTheFirstPieceCountBitsOnly) {
  // Eleven pieces take one full byte and the top three bits of the next: 0xE0 covers pieces 8, 9
  // and 10, while 0xC0 stops at 9.
  struct Case {
    std::vector<uint8_t> bits;
    int32_t pieces;
    bool all;
  } cases[] = {
      {{0xFF, 0xE0}, 11, true},                       // spare bits of the last byte clear
      {{0xFF, 0xFF}, 11, true},                       // spare bits set do not matter
      {{0xFF, 0xC0}, 11, false},                      // piece 10 missing
      {{0x7F, 0xFF}, 11, false},                      // piece 0 missing
      {{0xFF}, 8, true},         {{0xFF}, 9, false},  // more pieces than the bitfield holds
      {{0xFF}, 0, false},
  };
  for (const Case& c : cases) {
    CPeerRecord p(0, 0, 0, nullptr);
    ASSERT_EQ(p.SetBitfield(c.bits.data(), static_cast<int32_t>(c.bits.size())), 0);
    EXPECT_EQ(p.HasAll(c.pieces), c.all) << c.pieces << " " << int(c.bits[0]);
    // IsSeed takes no piece count, so it is asked after HasAll and must agree with the answer just
    // given.
    EXPECT_EQ(p.IsSeed(), c.all);
  }
}

TEST(PeerRecordTest, AnUploadCacheOfTheSameSizeIsReusedUnderTheNewIndex) {
  CPeerRecord p(0, 0, 0, nullptr);
  CPieceBuffer* a = p.SetUploadCache(40000, 3);
  // Leaves a mark, so that the zero read from the 1000-byte buffer below shows that old contents
  // do not carry over to a new size.
  a->Data()[0] = 7;
  CPieceBuffer* b = p.SetUploadCache(40000, 4);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->PieceIndex(), 4);
  CPieceBuffer* c = p.SetUploadCache(1000, 5);
  EXPECT_EQ(c->PieceSize(), 1000u);
  EXPECT_EQ(c->Data()[0], 0);
  p.DropUploadCache();
  EXPECT_EQ(p.UploadCache(), nullptr);
  EXPECT_EQ(p.SetSecondCache(10, 1)->PieceIndex(), 1);
}

TEST(PieceBufferTest, BlockGeometry) {
  CPieceBuffer b(40000, 0);
  // 40000 is two blocks of 16384 and a rest of 7232.
  ASSERT_EQ(b.BlockCount(), 3u);
  EXPECT_EQ(b.BlockLength(0), 16384u);
  EXPECT_EQ(b.BlockLength(2), 7232u);
  EXPECT_EQ(b.BlockLength(3), 0u);
  EXPECT_EQ(CPieceBuffer(0, 0).BlockCount(), 0u);
  // A piece without blocks has nothing outstanding and so counts as complete.
  EXPECT_TRUE(CPieceBuffer(0, 0).IsComplete());
  EXPECT_EQ(CPieceBuffer(16384, 0).BlockCount(), 1u);

  struct Case {
    uint32_t pieceLength;
    uint64_t total;
    uint32_t piece, block, length;
  } cases[] = {
      {32768, 100000, 0, 1, 16384},
      {32768, 100000, 3, 0, 1696},          // last piece: 100000 - 98304
      {32768, 100000, 3, 1, 0},             // past the end
      {8192, 100000, 1, 0, 8192},           // pieces smaller than a block
      {40000, 100000, 0, 2, 7232},          // piece length off the block grid
      {32768, 100000, 0, 2, 0},             // past the piece
      {1u << 31, 6ull << 30, 2, 1, 16384},  // offsets beyond 32 bits
  };
  // In the last case piece 2 starts at 2 * 2^31 = 2^32, which 32-bit arithmetic would turn into 0.
  for (const Case& c : cases)
    EXPECT_EQ(CPieceBuffer::RequestLength(c.pieceLength, c.total, c.piece, c.block), c.length)
        << c.piece << "/" << c.block;
}

TEST(PieceBufferTest, OnlyWholeBlocksAtTheirBoundaryAreStored) {
  CPieceBuffer b(40000, 0);
  std::vector<uint8_t> data(16384, 0xAB);
  struct Case {
    const char* name;
    uint64_t offset, length;
    // Store answers with the end of the block within the piece, not with a running total: 32768 +
    // 7232 = 40000. A refusal gives 0.
    uint64_t result;
  } cases[] = {
      {"first block", 0, 16384, 16384},
      {"last block", 32768, 7232, 40000},
      {"off the boundary", 100, 16284, 0},
      {"short block", 16384, 100, 0},
      {"last block too long", 32768, 7233, 0},
      {"past the piece", 49152, 16, 0},
      {"offset wrapping 32 bits", (1ull << 32), 16384, 0},
      {"length wrapping 64 bits", 16384, UINT64_MAX - 16383, 0},
  };
  // The cases share one buffer: blocks 0 and 2 stay stored and block 1 is left for the checks
  // below. In the last case offset plus length is exactly 2^64, so a sum checked after the
  // addition would look like 0.
  for (const Case& c : cases) EXPECT_EQ(b.Store(c.offset, data.data(), c.length), c.result) << c.name;
  EXPECT_EQ(b.Store(16384, nullptr, 16384), 0u);
  EXPECT_EQ(b.BlockStateOf(0), CPieceBuffer::kDone);
  EXPECT_EQ(b.BlockStateOf(1), CPieceBuffer::kFree) << "a refused store marks nothing";
  EXPECT_FALSE(b.IsComplete());
  EXPECT_EQ(b.Store(16384, data.data(), 16384), 32768u);
  EXPECT_TRUE(b.IsComplete());

  uint8_t out[16] = {};
  // 39984 + 16 ends exactly at 40000; one byte further on is refused.
  EXPECT_TRUE(b.CopyOut(39984, out, 16));
  EXPECT_EQ(out[15], 0xAB);
  EXPECT_FALSE(b.CopyOut(39985, out, 16));
  EXPECT_FALSE(b.CopyOut(16, out, UINT64_MAX - 8));
  EXPECT_FALSE(b.CopyOut(0, nullptr, 1));
}

using PieceBufferClockTest = VirtualClockTest;

TEST_F(PieceBufferClockTest, ARequestedBlockTurnsStaleAfterTenSeconds) {
  CPieceBuffer b(3 * 16384, 0);
  // NextFree marks the block as requested at the current tick, which is where its ten seconds
  // start.
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(b.NextFree(), i);
  EXPECT_EQ(b.NextFree(), -1);
  clock_.Advance(9999);
  EXPECT_EQ(b.NextFreeOrStale(true), -1);
  clock_.Advance(1);
  // Without the flag a stale block is not handed out, even though all three are now 10000 ms old.
  EXPECT_EQ(b.NextFreeOrStale(false), -1);
  EXPECT_EQ(b.NextFreeOrStale(true), 0);
  EXPECT_EQ(b.NextFreeOrStale(true), 1) << "block 0 was handed out again just now";
  b.Release(2);
  EXPECT_EQ(b.NextFreeOrStale(true), 2) << "free blocks come before stale ones";
  b.Clear();
  EXPECT_EQ(b.BlockStateOf(0), CPieceBuffer::kFree);
}

TEST_F(PieceBufferClockTest, StaleAcrossTheTickWrap) {
  clock_.Advance((1ull << 32) - 1000 - 5000);  // 5 s before the 32-bit tick wraps
  CPieceBuffer b(16384, 0);
  EXPECT_EQ(b.NextFree(), 0);
  // The tick passes zero here: the request was stamped 5000 before the wrap and the clock now
  // reads 4999, so only an unsigned 32-bit difference still gives 9999.
  clock_.Advance(9999);
  EXPECT_EQ(b.NextFreeOrStale(true), -1);
  clock_.Advance(1);
  EXPECT_EQ(b.NextFreeOrStale(true), 0);
}

TEST(PieceBufferTest, NextRequestedWalksFromTheCursorAndWraps) {
  CPieceBuffer b(5 * 16384, 0);
  EXPECT_EQ(b.NextRequested(), -1);
  for (int i = 0; i < 5; ++i) b.NextFree();
  for (int32_t done : {0, 2, 4}) {
    std::vector<uint8_t> d(16384);
    b.Store(done * 16384ull, d.data(), 16384);
  }
  // Requested: 1 and 3.
  EXPECT_EQ(b.NextRequested(), 1);
  EXPECT_EQ(b.NextRequested(), 1) << "the cursor block itself is included";
  b.Release(1);
  EXPECT_EQ(b.NextRequested(), 3);
  b.Release(3);
  // NextFree takes the lowest free block, so with 1 and 3 both released it picks 1.
  b.NextFree();  // block 1 requested again, behind the cursor
  EXPECT_EQ(b.NextRequested(), 1) << "wraps to block 0";
  EXPECT_EQ(b.Cursor(), 1);
}

}  // namespace
}  // namespace hawser
