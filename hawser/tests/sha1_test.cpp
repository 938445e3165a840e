/*
 * Checks SHA-1 against fixed digests, against itself with the input cut into pieces, and against
 * the sha1sum program. The parameterized cases run once with the portable path forced and once
 * without. Digests are compared as lowercase hex text, so a mismatch prints readably.
 */
#include "hawser/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hawser/tests/files_fixture.h"

namespace hawser {
namespace {

std::string DigestHex(const uint8_t d[20]) {
  static const char* hx = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 20; ++i) {
    // High nibble first: 0xA9 becomes "a9".
    s += hx[d[i] >> 4];
    s += hx[d[i] & 15];
  }
  return s;
}

std::string Sha1Hex(const std::string& s) {
  uint8_t d[20];
  Sha1(s.data(), s.size(), d);
  return DigestHex(d);
}

// Runs every case on both the instruction path and the portable one.
class Sha1Both : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Sha1ForcePortable(GetParam()); }
  // The switch outlives a test, so it is put back for the tests that follow.
  void TearDown() override { Sha1ForcePortable(false); }
};

TEST_P(Sha1Both, FipsVectors) {
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(Sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_P(Sha1Both, SplitInputMatchesOneShotAcrossPaddingBoundaries) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(300);
  for (auto& b : buf) b = uint8_t(rng());
  // Lengths around 55/56/64 exercise the padding spill into a second block.
  for (size_t len : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
    uint8_t one[20], parts[20];
    Sha1(buf.data(), len, one);
    Sha1Context ctx;
    size_t pos = 0, step = 1;
    while (pos < len) {
      size_t n = std::min(step, len - pos);
      ASSERT_EQ(ctx.Input(buf.data() + pos, n), 0);
      pos += n;
      // Piece sizes run 1, 4, 13, 40, 50, 9 and so on. The + 1 keeps a step from being 0, which
      // would loop forever.
      step = step * 3 % 71 + 1;
    }
    ASSERT_EQ(ctx.Result(parts), 0);
    EXPECT_EQ(DigestHex(one), DigestHex(parts)) << len;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha1Both, ::testing::Values(false, true));

TEST(Sha1, ContextResultCodes) {
  Sha1Context ctx;
  uint8_t d[20], d2[20];
  // The refused null calls must leave the context usable: the digest of "abc" below still has to
  // come out right.
  EXPECT_EQ(ctx.Input(nullptr, 5), Sha1Context::kNullArgument);
  EXPECT_EQ(ctx.Result(nullptr), Sha1Context::kNullArgument);
  ASSERT_EQ(ctx.Input("abc", 3), 0);
  ASSERT_EQ(ctx.Result(d), 0);
  // Once the result is taken, input is refused until Reset.
  EXPECT_EQ(ctx.Input("x", 1), Sha1Context::kStateError);
  ctx.Reset();
  ASSERT_EQ(ctx.Input("abc", 3), 0);
  ASSERT_EQ(ctx.Result(d2), 0);
  EXPECT_EQ(DigestHex(d), DigestHex(d2));
  EXPECT_EQ(DigestHex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, AgreesWithSha1sum) {
  test::TempDir dir;
  std::mt19937 rng(11);
  // 1048576 + 333 bytes, so the last 64-byte block holds only 13.
  std::string data(1 << 20 | 333, '\0');
  for (auto& c : data) c = char(rng());
  const std::string path = dir.path() + "/blob.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // sha1sum reads it.
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  const std::string out = morvex::test::RunCommand({"sha1sum", path}).output;
  ASSERT_GE(out.size(), 40u);
  EXPECT_EQ(Sha1Hex(data), out.substr(0, 40));
}

}  // namespace
}  // namespace hawser
