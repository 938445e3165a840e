/*
 * Checks how mirror and hash replies are read from raw bytes, and how the mirror list is then put
 * to use: new addresses are merged in, the number of mirrors sets a segment count, and a segment
 * count decides how far a short list is filled up with repeats. The functions work on plain
 * buffers and lists, so no connection is needed.
 */
#include "hawser/mirror_list.h"

#include <gtest/gtest.h>

#include <string>

namespace hawser {
namespace {

std::vector<uint8_t> Reply(uint8_t result, uint8_t end, const std::vector<std::string>& entries) {
  std::vector<uint8_t> m(9, 0);
  m[6] = result;
  m[7] = end;
  for (const std::string& e : entries) {
    char len[8];
    snprintf(len, sizeof len, "%03zu", e.size());
    m.insert(m.end(), len, len + 3);
    m.insert(m.end(), e.begin(), e.end());
  }
  return m;
}

TEST(MirrorList, RepliesAreReadWithinTheirLength) {
  auto m = Reply(0, 255, {"http://a.test/f", "ftp://b.test/f|http://ref"});
  MirrorReply r = ReadMirrorReply(m.data(), m.size());
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(r.endMark, 255);
  EXPECT_EQ(r.entries, (std::vector<std::string>{"http://a.test/f", "ftp://b.test/f|http://ref"}));

  // The last entry claims more than the message holds: it is left out.
  m.resize(m.size() - 1);
  EXPECT_EQ(ReadMirrorReply(m.data(), m.size()).entries.size(), 1u);
  // Not digits.
  auto bad = Reply(0, 255, {});
  bad.insert(bad.end(), {'1', 'x', '0'});
  EXPECT_TRUE(ReadMirrorReply(bad.data(), bad.size()).entries.empty());
  // Eight bytes cannot hold the header, so the whole reply is invalid; a bad entry only leaves the
  // list empty.
  EXPECT_FALSE(ReadMirrorReply(bad.data(), 8).valid);

  std::vector<std::string> many;
  for (int i = 0; i < 90; ++i) many.push_back("http://m" + std::to_string(i) + ".test/f");
  auto big = Reply(0, 255, many);
  EXPECT_EQ(ReadMirrorReply(big.data(), big.size()).entries.size(), kMirrorListCap);
}

// Addresses are compared without regard to case or to the part after the bar. The T entry is the
// task's own address, a is already listed, and B repeats the b added just before it; b and c
// remain.
TEST(MirrorList, MergeSkipsTheTaskUrlAndKnownEntries) {
  std::vector<std::string> list = {"http://a.test/f.zip|http://ref"};
  size_t added = MergeMirrors(list,
                              {"HTTP://T.test/f.zip", "http://a.test/f.zip", "http://b.test/f.zip|r",
                               "http://B.test/f.zip", "ftp://c.test/f.zip"},
                              "http://t.test/f.zip");
  EXPECT_EQ(added, 2u);
  EXPECT_EQ(list, (std::vector<std::string>{"http://a.test/f.zip|http://ref", "http://b.test/f.zip|r",
                                            "ftp://c.test/f.zip"}));
}

TEST(MirrorList, SegmentsAndFilling) {
  struct Case {
    size_t mirrors;
    uint32_t pieces, segments;
  } cases[] = {{4, 40, 12}, {4, 10, 10}, {2, 40, 5}, {3, 0, 9}, {79, 1000, 237}, {80, 1000, 5}, {0, 2, 2}};
  // From 3 to 79 mirrors give three segments each, other counts give 5, and a piece count other
  // than 0 caps the result: 4 mirrors make 12, but only 10 with 10 pieces.
  for (const Case& c : cases)
    EXPECT_EQ(SegmentCountForMirrors(c.mirrors, c.pieces), c.segments) << c.mirrors << " " << c.pieces;

  std::vector<std::string> list = {"http://a/f"};
  // The list is brought to 12 / 3 - 1 = 3 entries by repeating the mirror it has.
  FillMirrors(list, 12, "http://t/f", "");
  EXPECT_EQ(list, (std::vector<std::string>{"http://a/f", "http://a/f", "http://a/f"}));
  list.clear();
  FillMirrors(list, 9, "http://t/f", "http://ref");
  EXPECT_EQ(list, (std::vector<std::string>{"http://t/f|http://ref", "http://t/f|http://ref"}));
  list.clear();
  // With neither a mirror nor a referrer there is nothing to repeat, so the list stays empty.
  FillMirrors(list, 12, "http://t/f", "");
  EXPECT_TRUE(list.empty());
  list = {"x"};
  FillMirrors(list, 5, "http://t/f", "r");  // 5 / 3 - 1 = 0: nothing
  EXPECT_EQ(list.size(), 1u);
}

TEST(MirrorList, HashReplies) {
  std::vector<uint8_t> m(47, 0);
  m[26] = 0;
  for (int i = 0; i < 20; ++i) m[27 + i] = static_cast<uint8_t>(i + 1);
  HashReply r = ReadHashReply(m.data(), m.size(), 26);
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(r.hash[19], 20);
  // The result byte at 26 and 20 hash bytes need 47 bytes in all. A result other than 0, as below,
  // is valid without a hash.
  EXPECT_FALSE(ReadHashReply(m.data(), 46, 26).valid);  // the hash is cut
  m[26] = 3;
  r = ReadHashReply(m.data(), 27, 26);
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.result, 3);
}

}  // namespace
}  // namespace hawser
