// Shrink, reduce and implode: genuine PKZIP archives (with 7-Zip's Deflate64 copy and unzip as
// the oracles for their bytes), our own encoders for every reduce factor and for partial
// clears, and crafted streams for the limits.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "freshet/archive/akw_inflate.h"
#include "freshet/archive/akw_legacy.h"
#include "freshet/archive/akw_types.h"
#include "freshet/archive/tests/bit_writer.h"
#include "freshet/archive/tests/legacy_encoders.h"
#include "freshet/archive/tests/test_data.h"
#include "testing/command.h"
#include "testing/temp_folder.h"

using akwtest::BitWriter;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

namespace {

// Tries the decoders for shrink, reduce and implode on archive entries, on data packed by the test
// encoders and on hand-written bit fields. For archives, Entries lists the local entries,
// DecodeEntry sends each to the decoder for its method, and the bytes are checked against CRCs,
// the Deflate64 copy or files unpacked by other tools. The round trips and crafted streams call
// the decoders directly, with a CMemorySource over the packed bytes and a VecSink that also checks
// that no write exceeds 32768 bytes.
class VecSink : public akw::IByteSink {
 public:
  int Write(const uint8_t* d, size_t n) override {
    EXPECT_LE(n, 32768u);
    out.insert(out.end(), d, d + n);
    return akw::kDecodeOk;
  }
  Bytes out;
};

fs::path LegacyDir() { return akwtest::LegacyFixtureDir(); }

// Decodes one entry by its ZIP method number. *out is set even on failure and then holds what was
// written so far.
int DecodeEntry(const Bytes& zip, const akwtest::LocalEntry& e, Bytes* out) {
  akw::CMemorySource src(zip.data() + e.dataOffset, e.csize);
  VecSink sink;
  int r;
  switch (e.method) {
    case 0:
      // Stored bytes are copied straight from the archive, bypassing the source and the sink's
      // size check.
      sink.out.assign(zip.begin() + long(e.dataOffset), zip.begin() + long(e.dataOffset + e.csize));
      r = akw::kDecodeOk;
      break;
    case 1:
      r = akw::Unshrink(src, sink, e.usize);
      break;
    case 2:
    case 3:
    case 4:
    case 5:
      // Methods 2 to 5 are reduce with factors 1 to 4, hence the subtraction.
      r = akw::Unreduce(src, sink, e.method - 1, e.usize);
      break;
    case 6:
      // The entry's flags are needed because they select the window size and whether there is a
      // literal tree; the streams below pass 0 for a 4 KiB window without one.
      r = akw::Explode(src, sink, e.flags, e.usize);
      break;
    case 9: {
      akw::CInflater inf(true);
      r = inf.Run(src, sink, e.usize);
      break;
    }
    default:
      // Any method not listed, plain deflate (8) included, ends here, and the callers' comparison
      // with kDecodeOk reports the number.
      r = -100;
  }
  *out = std::move(sink.out);
  return r;
}

// Walks the local headers from offset 0. The next one is looked for directly behind the packed
// data, so the entries must follow each other without a gap; the walk ends as soon as LocalEntryAt
// returns false.
std::vector<akwtest::LocalEntry> Entries(const Bytes& zip) {
  std::vector<akwtest::LocalEntry> v;
  size_t off = 0;
  akwtest::LocalEntry e;
  while (akwtest::LocalEntryAt(zip, off, &e)) {
    v.push_back(e);
    off = e.dataOffset + e.csize;
  }
  return v;
}

// Returns the standard output only. The exit code is dropped, so the caller has to judge the
// result by the text.
std::string Capture(const std::string& cmd) { return morvex::test::RunShell(cmd).output; }

}  // namespace

TEST(LegacyFixtures, EveryMethodGivesTheDeflate64Bytes) {
  // deflate64.zip holds the same files; 7-Zip's reading of it is the reference.
  Bytes d64 = akwtest::ReadFile(LegacyDir() / "deflate64.zip");
  ASSERT_FALSE(d64.empty()) << LegacyDir();
  std::map<uint32_t, Bytes> byCrc;
  for (const auto& e : Entries(d64)) {
    if (e.usize == 0) continue;  // folders
    Bytes out;
    ASSERT_EQ(DecodeEntry(d64, e, &out), akw::kDecodeOk) << e.name;
    ASSERT_EQ(crc32_z(0, out.data(), out.size()), e.crc) << e.name;
    // Contents are keyed by CRC, so the other archives can be matched by their bytes, whatever the
    // entries are called.
    byCrc[e.crc] = out;
  }
  std::string reference = Capture("7zz x -so '" + (LegacyDir() / "deflate64.zip").string() + "' 2>/dev/null");
  size_t total = 0;
  for (auto& [crc, b] : byCrc) total += b.size();
  // With -so all files arrive as one run of bytes, so only the total length is compared here; the
  // contents are covered by the CRC check above.
  EXPECT_EQ(reference.size(), total);
  ASSERT_EQ(byCrc.size(), 3u);

  std::map<int, int> methodsSeen;
  for (const char* name : {"shrink.zip", "reduce1.zip", "reduce2.zip", "implode.zip"}) {
    Bytes zip = akwtest::ReadFile(LegacyDir() / name);
    ASSERT_FALSE(zip.empty()) << name;
    auto entries = Entries(zip);
    EXPECT_GE(entries.size(), 3u) << name;
    for (const auto& e : entries) {
      if (e.usize == 0) continue;  // folders
      Bytes out;
      EXPECT_EQ(DecodeEntry(zip, e, &out), akw::kDecodeOk) << name << " " << e.name;
      EXPECT_EQ(crc32_z(0, out.data(), out.size()), e.crc) << name << " " << e.name;
      // Has to come before the lookup below, because operator[] would add an empty entry for an
      // unknown CRC.
      ASSERT_TRUE(byCrc.count(e.crc)) << name << " " << e.name;
      EXPECT_TRUE(out == byCrc[e.crc]) << name << " " << e.name;
      ++methodsSeen[e.method];
    }
  }
  // Shows that each of these methods really occurred; otherwise the loop above could pass on
  // stored entries alone. Factors 3 and 4 (methods 4 and 5) are left to the round trips.
  for (int m : {1, 2, 3, 6}) EXPECT_GT(methodsSeen[m], 0) << "method " << m;
}

TEST(LegacyFixtures, UnzipAndUnarAgreeOnShrinkAndImplode) {
  // Collects contents without names. The order of a directory walk is unspecified, so the results
  // are compared as sets of contents.
  auto filesBelow = [](const fs::path& dir) {
    std::vector<Bytes> v;
    for (auto& f : fs::recursive_directory_iterator(dir))
      if (f.is_regular_file()) v.push_back(akwtest::ReadFile(f.path()));
    return v;
  };
  for (const char* name : {"shrink.zip", "implode.zip"}) {
    fs::path zipPath = LegacyDir() / name;
    Bytes zip = akwtest::ReadFile(zipPath);
    std::vector<Bytes> ours;
    for (const auto& e : Entries(zip)) {
      // Folders are told by the trailing slash and not by size zero, so an empty file stays in the
      // list and the count can match the files unzip writes.
      if (e.name.empty() || e.name.back() == '/') continue;
      Bytes out;
      EXPECT_EQ(DecodeEntry(zip, e, &out), akw::kDecodeOk) << name << " " << e.name;
      ours.push_back(out);
    }
    auto isOurs = [&](const Bytes& b) { return std::find(ours.begin(), ours.end(), b) != ours.end(); };
    const morvex::test::TempFolder oracle("akw_oracle");
    const fs::path dir = oracle.Path("out");
    std::string cmd = "unzip -qq -o '" + zipPath.string() + "' -d '" + dir.string() + "' >/dev/null";
    ASSERT_EQ(morvex::test::RunShell(cmd).exitCode, 0) << name;
    auto viaUnzip = filesBelow(dir);
    EXPECT_EQ(viaUnzip.size(), ours.size()) << name;
    for (const Bytes& b : viaUnzip)
      EXPECT_TRUE(isOurs(b)) << name << ": unzip wrote " << b.size() << " bytes we did not";
    // Removes unzip's files, so that what is found below can only come from unar.
    fs::remove_all(dir);
    // unar fails on some of these entries (partial clears, the end of an imploded text);
    // whatever it does write in full must agree.
    cmd = "unar -q -f -o '" + dir.string() + "' '" + zipPath.string() + "' >/dev/null 2>&1";
    (void)morvex::test::RunShell(cmd);
    int agreed = 0;
    for (const Bytes& b : filesBelow(dir)) {
      // A file that matches none of our sizes is taken as incomplete and skipped; one with a
      // matching size must have matching bytes.
      bool sized =
          std::any_of(ours.begin(), ours.end(), [&](const Bytes& o) { return o.size() == b.size(); });
      if (!sized) continue;
      EXPECT_TRUE(isOurs(b)) << name << ": unar wrote " << b.size() << " bytes we did not";
      ++agreed;
    }
    // Without this the comparison would pass even if every file had been skipped.
    EXPECT_GE(agreed, 1) << name;
  }
}

TEST(Shrink, RoundTripsWithPartialClearsAndWidening) {
  struct Case {
    const char* name;
    Bytes data;
    int clearEvery;
  } cases[] = {
      {"text, no clear", akwtest::TextLike(200000, 1), 0},
      {"mixed, clears", akwtest::Mixed(300000, 2), 900},
      {"random, frequent clears", akwtest::RandomBytes(60000, 3), 50},
      {"one byte", Bytes{'x'}, 0},
      {"run (not-yet-defined codes)", Bytes(5000, 'a'), 0},
  };
  for (const Case& c : cases) {
    // In the run of 'a' the encoder sends 97, 257, 258 and so on for 1, 2, 3 bytes. Each new code
    // is sent just before the decoder can have defined it, so the decoder must build it from the
    // previous string plus that string's first byte.
    Bytes packed = akwtest::Shrink(c.data, c.clearEvery);
    akw::CMemorySource src(packed.data(), packed.size());
    VecSink sink;
    EXPECT_EQ(akw::Unshrink(src, sink, c.data.size()), akw::kDecodeOk) << c.name;
    EXPECT_TRUE(sink.out == c.data) << c.name << ": " << sink.out.size() << " of " << c.data.size();
  }
}

TEST(Shrink, FreedCodesAreReusedFromTheLowestUp) {
  // "ab" defines 257, "abc" 258 ... then a partial clear frees the leaves; the next new code
  // must be 257 again, which the encoder (mirroring that rule) relies on for the round trip.
  Bytes data;
  // Yields 80 bytes from the letters a to g in a pattern that repeats after 70, small enough for
  // codes to build on one another between the frequent clears.
  for (int i = 0; i < 40; ++i) {
    data.push_back(uint8_t('a' + i % 7));
    data.push_back(uint8_t('a' + (i * 3) % 5));
  }
  Bytes packed = akwtest::Shrink(data, 5);
  akw::CMemorySource src(packed.data(), packed.size());
  VecSink sink;
  // No size is stated, so the end of the input ends the data. The padding bits after the last
  // code, fewer than a whole code, must be neither output nor an error.
  EXPECT_EQ(akw::Unshrink(src, sink), akw::kDecodeOk);
  EXPECT_TRUE(sink.out == data);
}

// Code 256 introduces a control code: 1 widens the codes by a bit, 2 clears, and 7 means nothing.
// In the last case four widenings lead from 9 to 13 bits, which is allowed, and the fifth must be
// refused. Each field is written in the width that applies at that point.
TEST(Shrink, BadStreams) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, unsigned>> fields;  // value, width
    int result;
  } cases[] = {
      {"empty", {}, akw::errBadBlock},
      {"first code not a byte", {{300, 9}}, akw::errBadBlock},
      {"unknown control code", {{'a', 9}, {256, 9}, {7, 9}}, akw::errBadBlock},
      {"widening past 13 bits",
       {{'a', 9},
        {256, 9},
        {1, 9},
        {256, 10},
        {1, 10},
        {256, 11},
        {1, 11},
        {256, 12},
        {1, 12},
        {256, 13},
        {1, 13}},
       akw::errBadBlock},
  };
  for (const Case& c : cases) {
    BitWriter w;
    for (auto [v, n] : c.fields) w.Put(v, n);
    akw::CMemorySource src(w.Bytes().data(), w.Bytes().size());
    VecSink sink;
    EXPECT_EQ(akw::Unshrink(src, sink), c.result) << c.name;
  }
}

TEST(Reduce, RoundTripsEveryFactor) {
  Bytes data = akwtest::Mixed(40000, 5);
  // The positions run from 0 to 199 * 97 = 19303, inside the 40000 bytes. A literal 144 has to be
  // sent as 144 followed by 0, since 144 alone starts a copy.
  for (int i = 0; i < 200; ++i) data[size_t(i) * 97] = 144;  // the escape byte as data
  for (int factor = 1; factor <= 4; ++factor) {
    Bytes packed = akwtest::Reduce(data, factor);
    akw::CMemorySource src(packed.data(), packed.size());
    VecSink sink;
    EXPECT_EQ(akw::Unreduce(src, sink, factor, data.size()), akw::kDecodeOk) << factor;
    EXPECT_TRUE(sink.out == data) << "factor " << factor;
    // The stated size ends the output, whatever the stream holds.
    akw::CMemorySource src2(packed.data(), packed.size());
    VecSink sink2;
    // Reaching the stated size counts as success although packed data is left over, whereas
    // running out of input before that size, as below, is an error.
    EXPECT_EQ(akw::Unreduce(src2, sink2, factor, 1000), akw::kDecodeOk);
    EXPECT_EQ(sink2.out.size(), 1000u);
    // Cut short: the input ends before the stated size.
    akw::CMemorySource src3(packed.data(), packed.size() / 2);
    VecSink sink3;
    EXPECT_EQ(akw::Unreduce(src3, sink3, factor, data.size()), akw::kDecodeInputEnded);
  }
}

TEST(Reduce, BadFollowerSets) {
  {
    BitWriter w;  // byte 255 claims 40 followers
    // The sets are stored from byte 255 down to 0. The 6-bit count could express 40, but a set
    // holds at most 32; the 40 bytes do follow, so the count alone is at fault.
    w.Put(40, 6);
    for (int i = 0; i < 40; ++i) w.Put(1, 8);
    akw::CMemorySource src(w.Bytes().data(), w.Bytes().size());
    VecSink sink;
    EXPECT_EQ(akw::Unreduce(src, sink, 2, 100), akw::kDecodeBadData);
  }
  {
    BitWriter w;  // byte 0 has 3 followers; then index 3 (beyond the set)
    for (int x = 255; x >= 1; --x) w.Put(0, 6);
    w.Put(3, 6);
    w.Put('a', 8);
    w.Put('b', 8);
    w.Put('c', 8);
    w.Put(0, 1);
    // Decoding starts with 0 as the previous byte, so this set is used at once. Three followers
    // need a 2-bit index, which can also express 3, one past the last valid index. The 0 bit
    // before it announces an index instead of a plain byte.
    w.Put(3, 2);
    akw::CMemorySource src(w.Bytes().data(), w.Bytes().size());
    VecSink sink;
    EXPECT_EQ(akw::Unreduce(src, sink, 1, 100), akw::kDecodeBadData);
  }
}

TEST(Explode, LongLengthAndCopiesFromBeforeTheStart) {
  // No literal tree, 4 KiB window: lengths are code + 2, distances (high code << 6) + low + 1.
  BitWriter w;
  for (int tree = 0; tree < 2; ++tree) {  // length then distance tree: 64 codes of 6 bits
    // The first byte is the number of tree bytes minus one. In 0xF5 the high half gives 15 + 1 =
    // 16 codes and the low half 5 + 1 = 6 bits, so four such bytes describe 64 codes of 6 bits,
    // exactly a full tree.
    w.Put(3, 8);
    for (int i = 0; i < 4; ++i) w.Put(0xF5, 8);
  }
  // A 1 bit announces a literal, which without a literal tree is 8 plain bits; a 0 bit announces a
  // copy.
  w.Put(1, 1);
  w.Put('A', 8);
  // Copy from 3 back: two bytes from before the start, then the 'A'...
  w.Put(0, 1);
  w.Put(2, 6);              // low distance bits: distance 3
  w.PutCode(~0u & 63, 6);   // high distance code 0 (codes arrive inverted)
  w.PutCode(~63u & 63, 6);  // length code 63: 8 more bits
  w.Put(10, 8);             // length 63 + 2 + 10 = 75
  // Positions 1 and 2 copy from positions -2 and -1, which must read as zero, and position 3
  // copies the 'A'. From there the three bytes repeat until 1 + 75 = 76 bytes are out.
  Bytes expect = {'A', 0, 0};
  while (expect.size() < 76) expect.push_back(expect[expect.size() - 3]);
  akw::CMemorySource src(w.Bytes().data(), w.Bytes().size());
  VecSink sink;
  EXPECT_EQ(akw::Explode(src, sink, 0, expect.size()), akw::kDecodeOk);
  EXPECT_TRUE(sink.out == expect);
}

TEST(Explode, BadTreesAndTruncation) {
  {
    BitWriter w;  // length tree totals 48 codes instead of 64
    w.Put(2, 8);
    for (int i = 0; i < 3; ++i) w.Put(0xF5, 8);
    akw::CMemorySource src(w.Bytes().data(), w.Bytes().size());
    VecSink sink;
    EXPECT_EQ(akw::Explode(src, sink, 0, 10), akw::kDecodeBadData);
  }
  {
    BitWriter w;  // 64 codes, but all of 5 bits: over-subscribed
    w.Put(3, 8);
    // Each byte now describes 16 codes of 5 bits. Only 32 codes of that length can exist, so 64
    // ask for twice the available space even though their number is right.
    for (int i = 0; i < 4; ++i) w.Put(0xF4, 8);
    akw::CMemorySource src(w.Bytes().data(), w.Bytes().size());
    VecSink sink;
    EXPECT_EQ(akw::Explode(src, sink, 0, 10), akw::kDecodeBadData);
  }
  {
    BitWriter w;  // good trees, then the data stops
    for (int tree = 0; tree < 2; ++tree) {
      w.Put(3, 8);
      for (int i = 0; i < 4; ++i) w.Put(0xF5, 8);
    }
    w.Put(1, 1);
    w.Put('A', 8);
    akw::CMemorySource src(w.Bytes().data(), w.Bytes().size());
    VecSink sink;
    // Literal flag and byte take 9 bits, leaving 7 zero bits of padding. They read as a copy flag
    // and the 6 low distance bits, so the input ends at the distance code, and the 'A' decoded
    // before that must still reach the sink.
    EXPECT_EQ(akw::Explode(src, sink, 0, 10), akw::kDecodeInputEnded);
    EXPECT_EQ(sink.out, Bytes{'A'});
  }
}
