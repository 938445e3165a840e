/*
 * Exercises the bencode reader, the whole-input validator and the append helpers on short literal
 * texts. BencodeReader is driven value by value, so its position can be checked after success and
 * after failure, while Valid asks whether a text is exactly one well-formed value. Numbers at the
 * edge of int64_t, lengths that exceed the input and deep nesting are the main cases.
 */
#include "hawser/bencode.h"

#include <gtest/gtest.h>

#include <string>

namespace hawser {
namespace {

bool Valid(const std::string& s) {
  return BencodeValidate(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Bencode, IntegersAreExactAndBounded) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"i0e", true, 0},
      {"i-42e", true, -42},
      {"i9223372036854775807e", true, INT64_MAX},
      {"i-9223372036854775808e", true, INT64_MIN},
      {"i9223372036854775808e", false, 0},
      {"i-9223372036854775809e", false, 0},
      {"i99999999999999999999999e", false, 0},
      {"ie", false, 0},
      {"i-e", false, 0},
      {"i12", false, 0},
      {"i1x2e", false, 0},
  };
  for (const Case& c : cases) {
    const std::string s = c.text;
    BencodeReader r(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    int64_t v = 7;
    EXPECT_EQ(r.ReadInt(&v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
      EXPECT_TRUE(r.AtEnd()) << c.text;
    } else {
      EXPECT_EQ(r.Pos(), 0u) << c.text;  // nothing consumed on failure
    }
  }
}

TEST(Bencode, StringsNeverReachPastTheInput) {
  const std::string s = "4:spam3:ab";
  BencodeReader r(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  std::string_view v;
  ASSERT_TRUE(r.ReadString(&v));
  EXPECT_EQ(v, "spam");
  // This string claims three bytes and only two are left. The failed read leaves the position at
  // 6, just past "4:spam".
  EXPECT_FALSE(r.ReadString(&v));
  EXPECT_EQ(r.Pos(), 6u);
  // The second length is 2^64 + 1: wrapped to 64 bits it would become 1 and seem to match the
  // single byte x.
  for (const char* bad : {"5:spam", "18446744073709551617:x", ":x", "4spam", "-1:x"})
    EXPECT_FALSE(Valid(bad)) << bad;
  EXPECT_TRUE(Valid("0:"));
}

TEST(Bencode, ContainersNestToTheLimitOnly) {
  // Opens `depth` lists and closes them all, so nested(2) is "llee".
  auto nested = [](int depth) { return std::string(size_t(depth), 'l') + std::string(size_t(depth), 'e'); };
  EXPECT_TRUE(Valid(nested(kBencodeMaxDepth)));
  EXPECT_FALSE(Valid(nested(kBencodeMaxDepth + 1)));
  EXPECT_FALSE(Valid(nested(100000)));  // no stack exhaustion
  EXPECT_TRUE(Valid("d3:cow3:moo4:spaml1:a1:bee"));
  EXPECT_FALSE(Valid("di1e3:mooe"));  // keys are strings
  EXPECT_FALSE(Valid("d3:cowe"));     // key without value
  EXPECT_FALSE(Valid("l1:a"));        // unterminated
  EXPECT_FALSE(Valid("1:a1:b"));      // trailing bytes
  std::string out;
  BencodeAppendString(&out, "name");
  BencodeAppendInt(&out, -5);
  EXPECT_EQ(out, "4:namei-5e");
}

}  // namespace
}  // namespace hawser
