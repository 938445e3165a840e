// Inflate and Deflate64: zlib as the oracle for deflate, crafted streams for the corners,
// 7-Zip's Deflate64 writer for method 9.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "freshet/archive/akw_inflate.h"
#include "freshet/archive/tests/bit_writer.h"
#include "freshet/archive/tests/test_data.h"
#include "testing/command.h"
#include "testing/temp_folder.h"

using akwtest::BitWriter;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the inflater in three ways: on streams packed by zlib, on bit sequences written by hand,
// and on a Deflate64 entry written by 7-Zip. Nearly all cases go through Inflate, which feeds the
// packed bytes to akw::CInflater from a ChunkedSource and gathers the output in a CollectSink; two
// tests drive the inflater directly to look at its input count or at a failing sink. Output
// reaches the caller even when decoding fails, so tests can also check what was delivered before
// the error. The hand-written streams rely on BitWriter's two bit orders: Put for fields and extra
// bits, PutCode for Huffman codes.
Bytes ZlibDeflate(const Bytes& in, int level, int strategy) {
  z_stream z{};
  // The negative window size makes zlib write raw deflate, with no header or checksum around it,
  // which is the form CInflater reads here.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  // The buffer must hold the whole result, because deflate is called just once, with Z_FINISH, and
  // has to answer Z_STREAM_END.
  Bytes out(deflateBound(&z, uLong(in.size())) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A source handing out its bytes in pieces of a fixed size, as a volume or a file would.
class ChunkedSource : public akw::IByteSource {
 public:
  // Keeps a reference to the packed bytes, so the vector passed in must outlive the source.
  ChunkedSource(const Bytes& d, size_t piece) : d_(d), piece_(piece) {}
  size_t Read(uint8_t* buf, size_t n) override {
    // The smallest of the request, the piece size and what is left; at the end this gives 0, which
    // is how the decoder learns that the input is over.
    size_t k = std::min({n, piece_, d_.size() - pos_});
    std::copy(d_.begin() + long(pos_), d_.begin() + long(pos_ + k), buf);
    pos_ += k;
    return k;
  }

 private:
  const Bytes& d_;
  size_t piece_;
  size_t pos_ = 0;
};

class CollectSink : public akw::IByteSink {
 public:
  // The piece is stored before the failure test, so the output includes the piece that reached
  // failAfter. A failAfter of 0 means that the sink never fails.
  int Write(const uint8_t* d, size_t n) override {
    maxPiece = std::max(maxPiece, n);
    out.insert(out.end(), d, d + n);
    if (failAfter && out.size() >= failAfter) return akw::kDecodeWriteFailed;
    return akw::kDecodeOk;
  }
  Bytes out;
  size_t maxPiece = 0;
  size_t failAfter = 0;
};

// Decodes one whole stream. limit is the stated output size, piece the largest read the source
// grants and chunk the largest write the sink may see. *out is replaced whatever the result, so
// after an error it holds the bytes written until then.
int Inflate(const Bytes& in, bool d64, Bytes* out, uint64_t limit = UINT64_MAX, size_t piece = 32768,
            size_t chunk = 32768) {
  ChunkedSource src(in, piece);
  CollectSink sink;
  akw::CInflater inf(d64);
  int r = inf.Run(src, sink, limit, chunk);
  EXPECT_LE(sink.maxPiece, chunk);
  *out = std::move(sink.out);
  return r;
}

}  // namespace

// Level 0 gives stored blocks and Z_FIXED the fixed codes, so together with the default strategy
// all three block types are decoded. The empty input checks a stream that holds no data at all.
TEST(Inflate, MatchesZlibForEveryStrategyAndLevel) {
  struct Strategy {
    int level, strategy;
  } strategies[] = {{0, Z_DEFAULT_STRATEGY},
                    {1, Z_DEFAULT_STRATEGY},
                    {6, Z_DEFAULT_STRATEGY},
                    {9, Z_DEFAULT_STRATEGY},
                    {6, Z_FIXED},
                    {6, Z_HUFFMAN_ONLY},
                    {6, Z_RLE},
                    {9, Z_FILTERED}};
  const std::vector<Bytes> inputs = {Bytes{},
                                     Bytes{'a'},
                                     akwtest::TextLike(300000, 1),
                                     akwtest::RandomBytes(100000, 2),
                                     akwtest::Runs(400000, 3),
                                     akwtest::Mixed(700000, 4)};
  for (const Bytes& in : inputs) {
    for (const Strategy& s : strategies) {
      Bytes packed = ZlibDeflate(in, s.level, s.strategy);
      for (size_t piece : {size_t(1) << 15, size_t(7)}) {
        // Inputs of exactly 100000 bytes still pass, so the random data is also read 7 bytes at a
        // time, which makes codes and stored runs straddle reads.
        if (piece == 7 && in.size() > 100000) continue;  // byte-wise reads on the small ones
        Bytes out;
        ASSERT_EQ(Inflate(packed, false, &out, UINT64_MAX, piece), akw::kDecodeOk)
            << "size " << in.size() << " level " << s.level << " strategy " << s.strategy;
        ASSERT_TRUE(out == in) << "size " << in.size() << " level " << s.level << " strategy " << s.strategy
                               << " piece " << piece;
      }
    }
  }
}

TEST(Inflate, OutputPiecesHonourTheChunkAndTheLimit) {
  Bytes in = akwtest::Mixed(300000, 9);
  Bytes packed = ZlibDeflate(in, 6, Z_DEFAULT_STRATEGY);
  Bytes out;
  ASSERT_EQ(Inflate(packed, false, &out, UINT64_MAX, 32768, 1000), akw::kDecodeOk);
  EXPECT_TRUE(out == in);
  // A stated size below the stream's output ends the decode there, without error.
  ASSERT_EQ(Inflate(packed, false, &out, 123457), akw::kDecodeOk);
  // 123457 is 3 * 32768 + 25153, so the limit falls inside a piece and the last write has to be
  // cut short.
  ASSERT_EQ(out.size(), 123457u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

TEST(Inflate, LimitStopsAnExpandingStreamEarly) {
  // 64 MiB of zeros in a few kilobytes: the decode stops at the stated size.
  Bytes zeros(64u << 20, 0);
  Bytes packed = ZlibDeflate(zeros, 9, Z_DEFAULT_STRATEGY);
  ChunkedSource src(packed, 32768);
  CollectSink sink;
  akw::CInflater inf(false);
  EXPECT_EQ(inf.Run(src, sink, 5000), akw::kDecodeOk);
  EXPECT_EQ(sink.out.size(), 5000u);
  // A deflate match yields at most 258 bytes for 2 bits, or 1032 bytes per packed byte, so 64 MiB
  // needs at least 65028 packed bytes. That is more than one read of 32768, so stopping at 5000
  // must leave input unused even if the count covers whole reads.
  EXPECT_LT(inf.TotalIn(), packed.size());
}

TEST(Inflate, SinkFailureStopsTheDecode) {
  Bytes in = akwtest::Mixed(200000, 5);
  Bytes packed = ZlibDeflate(in, 6, Z_DEFAULT_STRATEGY);
  ChunkedSource src(packed, 32768);
  CollectSink sink;
  sink.failAfter = 40000;
  akw::CInflater inf(false);
  EXPECT_EQ(inf.Run(src, sink), akw::kDecodeWriteFailed);
  // The piece that crosses 40000 is kept, so the exact size depends on the write size; what
  // matters is that the sink's code comes back and the output stops short of the 200000 bytes.
  EXPECT_LT(sink.out.size(), in.size());
}

TEST(Inflate, TruncatedStreamsReportInputEnded) {
  Bytes in = akwtest::Mixed(50000, 6);
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
    Bytes packed = ZlibDeflate(in, 6, strategy);
    // The cuts hit the block header, the middle of the data and the end. Even the last byte holds
    // bits of the end-of-block code, so dropping it alone leaves the stream incomplete.
    for (size_t cut : {size_t(0), size_t(1), size_t(2), packed.size() / 3, packed.size() / 2,
                       packed.size() - 2, packed.size() - 1}) {
      Bytes part(packed.begin(), packed.begin() + long(cut)), out;
      int r = Inflate(part, false, &out);
      EXPECT_TRUE(r == akw::kDecodeInputEnded || r == akw::kDecodeBadData) << "cut " << cut << " r " << r;
      // Whatever came out before the error must be a true prefix of the input; for an empty output
      // this holds trivially.
      EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << "cut " << cut;
    }
  }
  // A stored block whose bytes stop early.
  BitWriter w;
  w.Put(1, 1);
  w.Put(0, 2);
  w.AlignByte();
  // The length is 0x0010 = 16 with the matching complement 0xFFEF, so the header is valid and only
  // the missing 14 bytes can cause the error.
  for (uint8_t b : Bytes{0x10, 0x00, 0xEF, 0xFF, 'a', 'b'}) w.PutByte(b);
  Bytes out;
  EXPECT_EQ(Inflate(w.Bytes(), false, &out), akw::kDecodeInputEnded);
}

namespace {

// Fixed-code helpers (RFC 1951 3.2.6).
void PutFixedLiteral(BitWriter& w, unsigned sym) {
  // Each range of symbols has its own code length and first code. For example 'a' (97) becomes
  // 0x30 + 97 = 0x91 in 8 bits, and 256 becomes seven zero bits. Symbols 286 and 287 are accepted
  // too, so that a test can write a code that no valid stream uses.
  if (sym < 144)
    w.PutCode(0x30 + sym, 8);
  else if (sym < 256)
    w.PutCode(0x190 + sym - 144, 9);
  else if (sym < 280)
    w.PutCode(sym - 256, 7);
  else
    w.PutCode(0xC0 + sym - 280, 8);
}

}  // namespace

TEST(Inflate, CraftedBlocks) {
  // expect is compared only when result is kDecodeOk; for the failing cases the output is not
  // looked at.
  struct Case {
    const char* name;
    Bytes stream;
    bool d64;
    int result;
    Bytes expect;
  };
  std::vector<Case> cases;
  {
    BitWriter w;  // stored "hi", final
    w.Put(1, 1);
    w.Put(0, 2);
    // PutByte moves to the next byte boundary by itself, which skips the 5 unused bits after the
    // block header. Length 2 is followed by its complement 0xFFFD.
    for (uint8_t b : Bytes{2, 0, 0xFD, 0xFF, 'h', 'i'}) w.PutByte(b);
    cases.push_back({"stored", w.Bytes(), false, akw::kDecodeOk, Bytes{'h', 'i'}});
  }
  {
    BitWriter w;  // stored with a length complement that does not match
    w.Put(1, 1);
    w.Put(0, 2);
    // The complement reads 0xFEFD instead of 0xFFFD: the low byte is right and one bit of the high
    // byte is wrong, so both bytes have to be compared.
    for (uint8_t b : Bytes{2, 0, 0xFD, 0xFE, 'h', 'i'}) w.PutByte(b);
    cases.push_back({"stored bad complement", w.Bytes(), false, akw::kDecodeBadData, {}});
  }
  {
    BitWriter w;  // an empty final fixed block
    w.Put(1, 1);
    w.Put(1, 2);
    PutFixedLiteral(w, 256);
    cases.push_back({"empty final block", w.Bytes(), false, akw::kDecodeOk, {}});
  }
  {
    BitWriter w;  // block type 3
    w.Put(1, 1);
    w.Put(3, 2);
    // These bits give the decoder something to read after the header, so the error comes from the
    // block type and not from the end of the input.
    w.Put(0, 16);
    cases.push_back({"reserved block type", w.Bytes(), false, akw::kDecodeBadData, {}});
  }
  {
    BitWriter w;  // 'a' then a copy from 2 bytes back: before the stream's first byte
    w.Put(1, 1);
    w.Put(1, 2);
    PutFixedLiteral(w, 'a');
    PutFixedLiteral(w, 257);  // length 3
    w.PutCode(1, 5);          // distance 2
    PutFixedLiteral(w, 256);
    cases.push_back({"distance too far", w.Bytes(), false, akw::kDecodeBadData, Bytes{}});
  }
  {
    BitWriter w;  // 'a', then length 4 at distance 1
    w.Put(1, 1);
    w.Put(1, 2);
    PutFixedLiteral(w, 'a');
    // Symbol 258 means length 4. With distance 1 the copy reads bytes it has just written, so it
    // must go forward byte by byte: one literal and four copies make five 'a'.
    PutFixedLiteral(w, 258);
    w.PutCode(0, 5);
    PutFixedLiteral(w, 256);
    cases.push_back({"fixed run", w.Bytes(), false, akw::kDecodeOk, Bytes(5, 'a')});
  }
  {
    BitWriter w;  // fixed length symbol 286 is never valid
    w.Put(1, 1);
    w.Put(1, 2);
    PutFixedLiteral(w, 'a');
    // The fixed table assigns this symbol a code (0xC6 in 8 bits), so it decodes as a symbol and
    // must be refused when its length is looked up, in both modes.
    PutFixedLiteral(w, 286);
    w.PutCode(0, 5);
    PutFixedLiteral(w, 256);
    cases.push_back({"length symbol 286", w.Bytes(), false, akw::kDecodeBadData, Bytes{}});
    cases.push_back({"length symbol 286 (64)", w.Bytes(), true, akw::kDecodeBadData, Bytes{}});
  }
  {
    // Dynamic block whose first code length is a repeat (16) with nothing to repeat.
    BitWriter w;
    w.Put(1, 1);
    w.Put(2, 2);
    // The two zero fields declare 257 literal/length codes and 1 distance code, the smallest
    // counts the header can express.
    w.Put(0, 5);
    w.Put(0, 5);
    w.Put(19 - 4, 4);
    // code-length code: symbol 16 and 0 with 1 bit each
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (uint8_t s : order) w.Put(s == 16 || s == 0 ? 1 : 0, 3);
    w.PutCode(1, 1);  // 16 (canonical: 0 -> code 0, 16 -> code 1)
    w.Put(0, 2);
    // Only 258 code lengths are declared, so 300 codes are more than enough and the decoder cannot
    // run out of input before it judges the repeat.
    for (int i = 0; i < 300; ++i) w.PutCode(0, 1);
    cases.push_back({"repeat without previous length", w.Bytes(), false, akw::kDecodeBadData, {}});
  }
  {
    // Deflate64: 'a' then length code 285 with extra 0xFFFF (65538 bytes) at distance 1.
    std::vector<uint8_t> lit(286, 0), dist(1, 1);
    // These lengths give 285 the code 0, 'a' the code 10 and 256 the code 11, which is a complete
    // set. The widths passed to PutCode below must match them.
    lit['a'] = 2;
    lit[256] = 2;
    lit[285] = 1;
    auto lc = akwtest::CanonicalCodes(lit);
    BitWriter w;
    w.Put(1, 1);
    w.Put(2, 2);
    akwtest::PutDynamicHeader(w, lit, dist);
    w.PutCode(lc['a'], 2);
    w.PutCode(lc[285], 1);
    // Extra bits go out least significant first, hence Put. The length is 3 + 65535 = 65538, and
    // the literal before it brings the output to 65539 bytes.
    w.Put(0xFFFF, 16);
    w.PutCode(0, 1);  // distance code 0: distance 1
    w.PutCode(lc[256], 2);
    cases.push_back({"length 285 with 16 extra bits", w.Bytes(), true, akw::kDecodeOk, Bytes(65539, 'a')});
  }
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(Inflate(c.stream, c.d64, &out), c.result) << c.name;
    if (c.result == akw::kDecodeOk) {
      EXPECT_TRUE(out == c.expect) << c.name << ": " << out.size() << " bytes";
    }
  }
}

TEST(Inflate, DistanceCodes30And31AreDeflate64Only) {
  // 50000 bytes of history, then one dynamic block declaring 32 distance codes whose match
  // uses code 31 (base 49153) and code 30 (base 32769).
  Bytes history = akwtest::RandomBytes(50000, 11);
  std::vector<uint8_t> lit(286, 0), dist(32, 0);
  // Two codes of 1 bit in each tree: 256 is 0 and 258 is 1, distance 30 is 0 and distance 31 is 1.
  lit[256] = 1;
  lit[258] = 1;  // length 4
  dist[30] = 1;
  dist[31] = 1;
  auto lc = akwtest::CanonicalCodes(lit);
  BitWriter w;
  w.Put(0, 1);
  w.Put(0, 2);
  w.AlignByte();
  Bytes first(history.begin(), history.begin() + 40000), second(history.begin() + 40000, history.end());
  // The history is sent as two stored blocks, neither of them final, so the window has to survive
  // the change of block. The header of the first is already written above; the second needs its
  // own.
  for (const Bytes* part : {&first, &second}) {
    if (part == &second) {
      w.Put(0, 1);
      w.Put(0, 2);
      w.AlignByte();
    }
    size_t n = part->size();
    // Low byte first, then the complement: 40000 is 0x9C40, sent as 40 9C BF 63.
    w.PutByte(uint8_t(n));
    w.PutByte(uint8_t(n >> 8));
    w.PutByte(uint8_t(~n));
    w.PutByte(uint8_t(~n >> 8));
    for (uint8_t b : *part) w.PutByte(b);
  }
  w.Put(1, 1);
  w.Put(2, 2);
  akwtest::PutDynamicHeader(w, lit, dist);
  w.PutCode(lc[258], 1);
  w.PutCode(1, 1);  // distance code 31
  w.Put(100, 14);   // distance 49253
  w.PutCode(lc[258], 1);
  w.PutCode(0, 1);  // distance code 30
  w.Put(5, 14);     // distance 32774
  w.PutCode(lc[256], 1);

  Bytes expect = history;
  // Mirrors the two matches. The first starts at 50000 - 49253 = 747, the second at 50004 - 32774
  // = 17230, since the first has added 4 bytes. Both reach back more than 32 KiB, so a
  // deflate-sized window could not serve them.
  for (unsigned d : {49253u, 32774u}) {
    size_t from = expect.size() - d;
    for (int i = 0; i < 4; ++i) expect.push_back(expect[from + size_t(i)]);
  }
  Bytes out;
  EXPECT_EQ(Inflate(w.Bytes(), true, &out), akw::kDecodeOk);
  EXPECT_TRUE(out == expect);
  // Under method 8 the same block declares too many distance codes.
  EXPECT_EQ(Inflate(w.Bytes(), false, &out), akw::kDecodeBadData);
  // The stored blocks come before the refused header, so their 50000 bytes have already been
  // delivered.
  EXPECT_EQ(out.size(), history.size());
}

TEST(Inflate, Deflate64From7Zip) {
  namespace fs = std::filesystem;
  const morvex::test::TempFolder folder("akw_d64");
  const fs::path& dir = folder.Root();
  // Repeats at distances near 50,000 make 7-Zip use distance codes 30 and 31, and long runs
  // the 16-bit length code.
  Bytes data = akwtest::FarRepeats(600000, 21);
  {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before 7-Zip opens it.
    std::ofstream(dir / "data.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), long(data.size()));
  }
  std::string cmd =
      "cd '" + dir.string() + "' && 7zz a -tzip -mm=Deflate64 -mx=9 -mmt=1 d64.zip data.bin >/dev/null";
  ASSERT_EQ(morvex::test::RunShell(cmd).exitCode, 0);
  Bytes zip = akwtest::ReadFile(dir / "d64.zip");
  akwtest::LocalEntry e;
  ASSERT_TRUE(akwtest::FirstLocalEntry(zip, &e));
  // Makes sure that 7-Zip really wrote Deflate64 and did not store the data or use another method.
  EXPECT_EQ(e.method, 9);
  Bytes packed(zip.begin() + long(e.dataOffset), zip.begin() + long(e.dataOffset + e.csize)), out;
  EXPECT_EQ(Inflate(packed, true, &out, e.usize), akw::kDecodeOk);
  EXPECT_TRUE(out == data);
  EXPECT_EQ(crc32_z(0, out.data(), out.size()), e.crc);
}
