/*
 * Pins down the byte layout of CCommFrame and how it behaves on bad input. The first tests build
 * frames and compare them byte for byte: a 10-byte header, then attributes that each carry a
 * 6-byte header of their own. Later ones feed in false lengths and broken compressed streams, and
 * check that a refused call leaves the frame as it was. The helpers at the top supply raw copies,
 * frames of a chosen size and compressed carriers. The trace fixture switches on the process-wide
 * log and captures standard output, so it has to undo both.
 */
#include "IMCommon/CommFrame.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "scrivener/TraceManager.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Returns a copy, so a snapshot stays valid for comparison after the frame changes or reallocates.
Bytes FrameBytes(const CCommFrame& frame) {
  uint32_t len = 0;
  const unsigned char* p = frame.GetFrameBuffer(len);
  return Bytes(p, p + len);
}

// A frame of exactly `total` bytes: the header and one record attribute filled with a pattern.
Bytes MakeCarriedFrame(uint16_t code, uint32_t serial, uint32_t total) {
  // `total` must be at least 16, the two headers together; below that the unsigned subtraction for
  // the value size would wrap.
  CCommFrame frame(code, serial);
  Bytes value(total - CCommFrame::kHeaderSize - CCommFrame::kAttrHeaderSize);
  // The pattern repeats every 256 bytes, so even a frame of half a megabyte deflates to a small
  // stream.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<unsigned char>(i * 7 + 3);
  // An ASSERT macro returns void and cannot be used in a helper that returns a value, hence EXPECT
  // here and in the helpers below.
  EXPECT_TRUE(frame.AddAttribute(300, value.data(), static_cast<uint32_t>(value.size())));
  return FrameBytes(frame);
}

Bytes Deflate(const Bytes& plain) {
  // compressBound gives the worst case. compress2 then overwrites `size` with the real length, to
  // which the buffer is cut.
  uLongf size = compressBound(plain.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), plain.size(), Z_BEST_COMPRESSION), Z_OK);
  out.resize(size);
  return out;
}

// Wraps a stream as the single kCompressData attribute of a frame with the compressed command
// code, the form UnCompress expects. The stream is not checked, so broken ones can be passed in.
std::unique_ptr<CCommFrame> CompressedFrame(const Bytes& stream, uint32_t serial = 77) {
  auto frame = std::make_unique<CCommFrame>(CCommFrame::kCompressedCmd, serial);
  EXPECT_TRUE(
      frame->AddAttribute(CCommFrame::kCompressData, stream.data(), static_cast<uint32_t>(stream.size())));
  return frame;
}

TEST(CommFrame, HeaderByteOrders) {
  CCommFrame frame(101, 1);
  // Command 101 (0x65) goes low byte first, but the serial and the length go high byte first. The
  // length counts the header itself, so an empty frame says 10.
  EXPECT_EQ(FrameBytes(frame), (Bytes{0x65, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A}));

  // Every byte differs here, so a swap within either field would show.
  CCommFrame wide(0x1234, 0xA1B2C3D4);
  EXPECT_EQ(FrameBytes(wide), (Bytes{0x34, 0x12, 0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x00, 0x00, 0x0A}));
  EXPECT_EQ(wide.GetCmdCode(), 0x1234);
  EXPECT_EQ(wide.GetFrameSerial(), 0xA1B2C3D4u);
  EXPECT_EQ(wide.GetFrameLen(), 10u);

  // Bytes 2 and 5 are the ends of the serial field; the setter must keep the big-endian order.
  wide.SetFrameSerial(0x01020304);
  EXPECT_EQ(FrameBytes(wide)[2], 0x01);
  EXPECT_EQ(FrameBytes(wide)[5], 0x04);
}

TEST(CommFrame, TextAttributeHasNoTerminator) {
  CCommFrame frame(101, 1);
  ASSERT_TRUE(frame.AddAttribute(104, "abc", 3));
  // The frame length is 0x13 = 10 + 6 + 3 and the attribute length 9 = 6 + 3, so the attribute's
  // own header is counted. Type 104 (0x68) is stored low byte first.
  EXPECT_EQ(FrameBytes(frame), (Bytes{0x65, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x13,  //
                                      0x68, 0x00, 0x00, 0x00, 0x00, 0x09, 0x61, 0x62, 0x63}));
  // Starts non-empty to show whether the getter appends or replaces.
  std::string text = "x";
  ASSERT_TRUE(frame.GetStringAttribute(104, text));
  EXPECT_EQ(text, "xabc");  // appended
  const unsigned char* value = nullptr;
  uint32_t len = 0;
  ASSERT_TRUE(frame.GetAttributeByType(104, value, len));
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(memcmp(value, "abc", 3), 0);
}

TEST(CommFrame, IntegerWidthsAreBigEndianAndReadOnlyAtTheirWidth) {
  CCommFrame frame(200, 9);
  ASSERT_TRUE(frame.AddU32Attribute(100, 5));
  Bytes bytes = FrameBytes(frame);
  // The attribute length 0x0A is the 6-byte attribute header plus 4 value bytes.
  EXPECT_EQ(Bytes(bytes.begin() + 10, bytes.end()),
            (Bytes{0x64, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x05}));

  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  // A 4-byte value is not narrowed, even though 5 would fit the smaller types.
  EXPECT_FALSE(frame.GetU8Attribute(100, u8));
  EXPECT_FALSE(frame.GetU16Attribute(100, u16));
  ASSERT_TRUE(frame.GetU32Attribute(100, u32));
  EXPECT_EQ(u32, 5u);

  // The first attribute of the type with the asked width is taken; others are passed over.
  ASSERT_TRUE(frame.AddU16Attribute(100, 0x0102));
  ASSERT_TRUE(frame.AddU8Attribute(100, 0xFE));
  ASSERT_TRUE(frame.AddU32Attribute(100, 0xDEADBEEF));
  ASSERT_TRUE(frame.GetU16Attribute(100, u16));
  EXPECT_EQ(u16, 0x0102);
  ASSERT_TRUE(frame.GetU8Attribute(100, u8));
  EXPECT_EQ(u8, 0xFE);
  // Still 5, not 0xDEADBEEF: of two attributes with the same type and width, the earlier one wins.
  ASSERT_TRUE(frame.GetU32Attribute(100, u32));
  EXPECT_EQ(u32, 5u);
  bytes = FrameBytes(frame);
  // Offset 20 follows the header and the first attribute, 10 bytes each. The 16-bit attribute
  // takes 8 bytes and the 8-bit one 7, so the last starts at 35 and ends at 45.
  EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 28),
            (Bytes{0x64, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x02}));
  EXPECT_EQ(Bytes(bytes.begin() + 28, bytes.begin() + 35), (Bytes{0x64, 0x00, 0x00, 0x00, 0x00, 0x07, 0xFE}));
  EXPECT_EQ(frame.GetFrameLen(), 45u);
}

TEST(CommFrame, LittleEndianValuesTravelAsRecords) {
  // The query session position and count are the two values written low byte first; the
  // codec carries them as 2-byte records.
  CCommFrame frame(3702, 1);
  const unsigned char position[2] = {0x34, 0x12};
  ASSERT_TRUE(frame.AddAttribute(2010, position, 2));
  const unsigned char* value = nullptr;
  uint32_t len = 0;
  ASSERT_TRUE(frame.GetAttributeByType(2010, value, len));
  ASSERT_EQ(len, 2u);
  EXPECT_EQ(value[0] | (value[1] << 8), 0x1234);
  uint16_t asBigEndian = 0;
  // The integer getter accepts the record because its width fits, but reads 34 12 high byte first.
  // A low-byte-first value therefore has to be fetched as raw bytes.
  ASSERT_TRUE(frame.GetU16Attribute(2010, asBigEndian));
  EXPECT_EQ(asBigEndian, 0x3412);
}

TEST(CommFrame, RepeatedTypeFormsAList) {
  CCommFrame frame(303, 2);
  ASSERT_TRUE(frame.AddAttribute(104, "first", 5));
  // An attribute of another type stands between the names, so counting and indexing have to skip
  // it.
  ASSERT_TRUE(frame.AddU32Attribute(100, 0));
  ASSERT_TRUE(frame.AddAttribute(104, "second", 6));
  ASSERT_TRUE(frame.AddAttribute(104, "third", 5));

  EXPECT_EQ(frame.GetAttributeCount(104), 3);
  EXPECT_EQ(frame.GetAttributeCount(100), 1);
  EXPECT_EQ(frame.GetAttributeCount(999), 0);

  const unsigned char* value = nullptr;
  uint32_t len = 0;
  // The index counts from 0 within the given type, so 2 is the third name and 3 is past the end.
  ASSERT_TRUE(frame.GetNthAttributeByType(2, 104, value, len));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), len), "third");
  EXPECT_FALSE(frame.GetNthAttributeByType(3, 104, value, len));
  ASSERT_TRUE(frame.GetAttributeByType(104, value, len));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), len), "first");

  // The cursor walk yields the same list in order.
  std::vector<std::string> walked;
  // A fresh cursor starts at the front. Each call moves it on, and false ends the walk.
  CCommFrame::Cursor cursor;
  while (frame.NextAttributeByType(104, cursor, value, len))
    walked.emplace_back(reinterpret_cast<const char*>(value), len);
  EXPECT_EQ(walked, (std::vector<std::string>{"first", "second", "third"}));
}

// The questions go forward, back, past the end and across two interleaved types, so an answer that
// leaned on the previous question would come out wrong.
TEST(CommFrame, NthAnswersDoNotDependOnTheOrderOfQuestions) {
  CCommFrame frame(303, 2);
  for (int i = 0; i < 5; ++i) {
    const std::string name = "n" + std::to_string(i);
    ASSERT_TRUE(frame.AddAttribute(104, name.data(), static_cast<uint32_t>(name.size())));
    ASSERT_TRUE(frame.AddU32Attribute(100, static_cast<uint32_t>(i)));
  }
  auto nth = [&frame](uint16_t index, uint16_t type) -> std::string {
    const unsigned char* v = nullptr;
    uint32_t len = 0;
    if (!frame.GetNthAttributeByType(index, type, v, len)) return "-";
    // The numbers are 0-4, so the last byte of the big-endian value is the whole number.
    return type == 104 ? std::string(reinterpret_cast<const char*>(v), len) : std::to_string(v[3]);
  };
  const struct {
    uint16_t index, type;
    const char* expected;
  } questions[] = {{0, 104, "n0"}, {1, 104, "n1"}, {2, 100, "2"},  {3, 104, "n3"},
                   {1, 104, "n1"}, {4, 104, "n4"}, {5, 104, "-"},  {4, 104, "n4"},
                   {0, 100, "0"},  {4, 100, "4"},  {2, 104, "n2"}, {3, 100, "3"}};
  for (const auto& q : questions) EXPECT_EQ(nth(q.index, q.type), q.expected) << q.index << "/" << q.type;

  // A change of the frame is seen by the next question.
  EXPECT_EQ(nth(4, 104), "n4");
  ASSERT_TRUE(frame.AddAttribute(104, "n5", 2));
  EXPECT_EQ(nth(5, 104), "n5");
  // 10 for the header, 8 for "n0" with its attribute header and 10 for the first number: 28 bytes.
  frame.SetFrameLen(10 + 10 + 8);  // only the first two attributes left
  EXPECT_EQ(nth(1, 104), "-");
  EXPECT_EQ(nth(0, 100), "0");
}

TEST(CommFrame, EmptyValueIsAnAttribute) {
  CCommFrame frame(303, 2);
  // A null pointer is accepted with length 0 only; with length 3 it is refused below.
  ASSERT_TRUE(frame.AddAttribute(104, nullptr, 0));
  std::string text;
  EXPECT_TRUE(frame.GetStringAttribute(104, text));
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(frame.AddAttribute(104, nullptr, 3));
  // 10 + 6: the empty attribute is just its header, and the refused one added nothing.
  EXPECT_EQ(frame.GetFrameLen(), 16u);
}

TEST(CommFrame, WrapCopyAndReserve) {
  CCommFrame built(500, 3);
  ASSERT_TRUE(built.AddU32Attribute(100, 7));
  Bytes bytes = FrameBytes(built);

  // `bytes` must outlive this frame until it takes its own copy.
  CCommFrame wrapped(bytes.data(), false);  // reads the receive buffer in place
  EXPECT_FALSE(wrapped.IsAdopted());
  // A wrapped frame has no spare room: its capacity is just the length of the frame.
  EXPECT_EQ(wrapped.GetCapacity(), bytes.size());
  uint32_t v = 0;
  ASSERT_TRUE(wrapped.GetU32Attribute(100, v));
  EXPECT_EQ(v, 7u);

  // Growing a wrapped frame takes a copy of its own; the receive buffer stays as it was.
  ASSERT_TRUE(wrapped.AddU8Attribute(2002, 1));
  EXPECT_TRUE(wrapped.IsAdopted());
  // `built` was not touched, so equality shows that nothing was written into `bytes`.
  EXPECT_EQ(FrameBytes(built), bytes);
  EXPECT_EQ(wrapped.GetAttributeCount(2002), 1);

  CCommFrame copy(wrapped);
  // A copy owns its buffer and holds the same bytes.
  EXPECT_EQ(FrameBytes(copy), FrameBytes(wrapped));
  EXPECT_TRUE(copy.IsAdopted());

  ASSERT_TRUE(copy.Reserve(4096));
  EXPECT_EQ(copy.GetCapacity(), 4096u);
  // The contents must survive the move to a larger buffer.
  EXPECT_EQ(FrameBytes(copy), FrameBytes(wrapped));
  EXPECT_TRUE(copy.Reserve(100));  // never shrinks
  EXPECT_EQ(copy.GetCapacity(), 4096u);
}

TEST(CommFrame, FromBytesTakesOnlyWholeFrames) {
  CCommFrame built(500, 3);
  ASSERT_TRUE(built.AddAttribute(104, "abc", 3));
  Bytes bytes = FrameBytes(built);

  // FromBytes hands over a new frame that the caller has to delete.
  std::unique_ptr<CCommFrame> ok(CCommFrame::FromBytes(bytes.data(), bytes.size()));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(FrameBytes(*ok), bytes);

  // The size passed in must equal the length in the header: here it is one byte less, and below
  // one byte more.
  EXPECT_EQ(CCommFrame::FromBytes(bytes.data(), bytes.size() - 1), nullptr);
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(CCommFrame::FromBytes(longer.data(), longer.size()), nullptr);
  // One byte less than a header, so there is no complete length field to read.
  EXPECT_EQ(CCommFrame::FromBytes(bytes.data(), 9), nullptr);
  EXPECT_EQ(CCommFrame::FromBytes(nullptr, 10), nullptr);
}

// Frames whose attribute lengths lie: every walk ends at the bad attribute, inside the frame.
TEST(CommFrame, MalformedAttributeEndsTheWalk) {
  struct Case {
    const char* name;
    Bytes attributes;
    int goodBefore;  // well-formed attributes of type 104 ahead of the bad one
  } cases[] = {
      {"length below the attribute header", {0x68, 0, 0, 0, 0, 0x05, 'a'}, 0},
      {"zero length", {0x68, 0, 0, 0, 0, 0x00, 'a', 'b'}, 0},
      {"length past the frame", {0x68, 0, 0, 0, 0, 0x40, 'a', 'b'}, 0},
      {"huge length", {0x68, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, 0},
      {"truncated attribute header", {0x68, 0, 0, 0}, 0},
      {"good then short", {0x68, 0, 0, 0, 0, 0x07, 'x', 0x68, 0, 0, 0, 0, 0x02}, 1},
      {"good then past the end", {0x68, 0, 0, 0, 0, 0x07, 'x', 0x68, 0, 0, 0, 0, 0x09, 'y'}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly sized heap buffer, so that AddressSanitizer sees any read past the frame.
    const size_t total = CCommFrame::kHeaderSize + c.attributes.size();
    std::unique_ptr<unsigned char[]> raw(new unsigned char[total]);
    // Code 0x012F with an honest total, so only the attribute lengths are false. The largest case
    // makes 24 bytes, which fits the single length byte.
    const unsigned char header[10] = {0x2F, 0x01, 0, 0, 0, 1, 0, 0, 0, static_cast<unsigned char>(total)};
    memcpy(raw.get(), header, 10);
    memcpy(raw.get() + 10, c.attributes.data(), c.attributes.size());
    // The frame only reads `raw`, which keeps ownership of the buffer.
    CCommFrame frame(raw.get(), false);

    EXPECT_EQ(frame.GetAttributeCount(104), c.goodBefore);
    const unsigned char* value = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(frame.GetAttributeByType(104, value, len), c.goodBefore > 0);
    // The index equal to the number of good attributes asks for the malformed one itself.
    EXPECT_FALSE(frame.GetNthAttributeByType(static_cast<uint16_t>(c.goodBefore), 104, value, len));
    uint32_t u32 = 0;
    // The good attributes hold one byte, so none has the width of a 32-bit value and the search
    // runs on into the bad one.
    EXPECT_FALSE(frame.GetU32Attribute(104, u32));
  }
}

TEST(CommFrame, LengthFieldBeyondTheBufferIsNotFollowed) {
  // A header that claims more than was allocated: the walk stops at what the frame holds.
  CCommFrame frame(500, 3);
  ASSERT_TRUE(frame.AddU32Attribute(100, 1));
  // The frame really holds 20 bytes: the header and one 10-byte attribute.
  frame.SetFrameLen(1000);
  uint32_t v = 0;
  // What lies inside the real data can still be found.
  EXPECT_TRUE(frame.GetU32Attribute(100, v));
  EXPECT_EQ(frame.GetAttributeCount(104), 0);
  EXPECT_FALSE(frame.AddU8Attribute(2002, 1));  // nothing appended past the real end
}

TEST(CommFrameUnCompress, RestoresTheCarriedFrame) {
  CCommFrame inner(1307, 4242);
  ASSERT_TRUE(inner.AddU32Attribute(100, 0));
  ASSERT_TRUE(inner.AddAttribute(104, "reader", 6));
  const Bytes plain = FrameBytes(inner);

  auto frame = CompressedFrame(Deflate(plain), 4242);
  // The carrier's contents are replaced by the inflated frame, so from here on the command code,
  // serial and attributes are those of `inner`.
  ASSERT_TRUE(frame->UnCompress());
  EXPECT_EQ(FrameBytes(*frame), plain);
  EXPECT_EQ(frame->GetCmdCode(), 1307);
  EXPECT_EQ(frame->GetFrameSerial(), 4242u);
  // The new buffer has exactly the inflated size.
  EXPECT_EQ(frame->GetCapacity(), plain.size());
  std::string text;
  EXPECT_TRUE(frame->GetStringAttribute(104, text));
  EXPECT_EQ(text, "reader");
}

TEST(CommFrameUnCompress, SizeLimit) {
  // A frame of exactly the limit, 524288 bytes, must still be accepted; the second half adds a
  // single byte and must fail.
  const Bytes atLimit = MakeCarriedFrame(1307, 1, CCommFrame::kMaxInflatedSize);
  auto accepted = CompressedFrame(Deflate(atLimit));
  ASSERT_TRUE(accepted->UnCompress());
  EXPECT_EQ(accepted->GetFrameLen(), 524288u);
  EXPECT_EQ(FrameBytes(*accepted), atLimit);

  const Bytes overLimit = MakeCarriedFrame(1307, 1, CCommFrame::kMaxInflatedSize + 1);
  auto refused = CompressedFrame(Deflate(overLimit));
  // Taken before the attempt, to prove that a refusal leaves the compressed frame intact.
  const Bytes before = FrameBytes(*refused);
  EXPECT_FALSE(refused->UnCompress());
  EXPECT_EQ(FrameBytes(*refused), before);
}

TEST(CommFrameUnCompress, RefusesWhatIsNotAWholeFrame) {
  CCommFrame inner(1307, 5);
  ASSERT_TRUE(inner.AddU32Attribute(100, 0));
  const Bytes plain = FrameBytes(inner);

  Bytes corrupt = Deflate(plain);
  // Damages one byte in the middle of the stream and leaves its length alone.
  corrupt[corrupt.size() / 2] ^= 0x55;
  Bytes truncated = Deflate(plain);
  // A zlib stream ends with a 4-byte checksum, so cutting three bytes leaves it incomplete.
  truncated.resize(truncated.size() - 3);
  Bytes lengthTooLong = plain;
  // Byte 9 is the low byte of the frame length: 20 becomes 24 here and 19 below, while the stream
  // still inflates to 20 bytes.
  lengthTooLong[9] += 4;  // header claims more than the stream carries
  Bytes lengthTooShort = plain;
  lengthTooShort[9] -= 1;
  // Compressed properly below, so the refusal comes from the inflated size, not from a bad stream.
  const Bytes shortFrame = {0x01, 0x02, 0x03, 0x04, 0x05};

  const struct {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"corrupt stream", corrupt},
      {"truncated stream", truncated},
      {"empty stream", {}},
      {"header length above the inflated size", Deflate(lengthTooLong)},
      {"header length below the inflated size", Deflate(lengthTooShort)},
      {"fewer bytes than a header", Deflate(shortFrame)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new frame for each case, so one refusal cannot influence the next.
    auto frame = CompressedFrame(c.stream);
    const Bytes before = FrameBytes(*frame);
    EXPECT_FALSE(frame->UnCompress());
    EXPECT_EQ(FrameBytes(*frame), before);
  }
}

// What UnCompress says in the log, at level 3 (the log echoes to standard output).
class UnCompressTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trace manager is shared by the whole process, so these settings reach beyond this
    // fixture until TearDown switches tracing off.
    CTraceManager::Instance()->SetTrace(1);
    CTraceManager::Instance()->SetTraceLevel(3);
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    // googletest allows one capture of standard output at a time; one left open would break the
    // next test that starts its own.
    if (!captured_) testing::internal::GetCapturedStdout();
    CTraceManager::Instance()->SetTrace(0);
  }
  // Ends the capture, so a test can call it once, after all the output it wants to see.
  std::string Traced() {
    captured_ = true;
    return testing::internal::GetCapturedStdout();
  }
  bool captured_ = false;
};

TEST_F(UnCompressTrace, EachRefusalIsTraced) {
  // The compressed command code with no kCompressData attribute.
  CCommFrame noData(CCommFrame::kCompressedCmd, 5);
  EXPECT_FALSE(noData.UnCompress());
  auto tooBig = CompressedFrame(Deflate(MakeCarriedFrame(1307, 1, CCommFrame::kMaxInflatedSize + 1)));
  EXPECT_FALSE(tooBig->UnCompress());
  // Even an oversized stream gives the ownership message here, so ownership is tested before the
  // data is inflated.
  Bytes received = FrameBytes(*tooBig);
  CCommFrame inPlace(received.data(), false);
  EXPECT_FALSE(inPlace.UnCompress());
  CCommFrame other(1307, 5);
  EXPECT_FALSE(other.UnCompress());  // not a compressed frame: refused without a word
  // The whole output is compared, which fixes the wording and order of the messages and proves
  // that the last refusal printed nothing.
  EXPECT_EQ(Traced(),
            "CCommFrame uncompress not found COMPRESS_DATA Failed\n\r\n"
            "CCommFrame uncompress Failed\n\r\n"
            "CCommFrame::UnCompress CallInvalid  when adopt =  false cann't call UnCompress\r\n");
}

TEST(CommFrameUnCompress, OnlyOwnedCompressedFramesWithTheirAttribute) {
  CCommFrame plainFrame(1307, 5);
  ASSERT_TRUE(plainFrame.AddU32Attribute(100, 0));
  // The command code alone decides here: an ordinary frame is refused and keeps its contents.
  EXPECT_FALSE(plainFrame.UnCompress());
  EXPECT_EQ(plainFrame.GetCmdCode(), 1307);

  CCommFrame noData(CCommFrame::kCompressedCmd, 5);
  // Some other attribute does not stand in for the missing compressed data.
  ASSERT_TRUE(noData.AddU32Attribute(100, 0));
  EXPECT_FALSE(noData.UnCompress());

  // A frame reading a receive buffer in place may not replace that buffer.
  auto owned = CompressedFrame(Deflate(FrameBytes(plainFrame)));
  Bytes received = FrameBytes(*owned);
  CCommFrame inPlace(received.data(), false);
  EXPECT_FALSE(inPlace.UnCompress());
  EXPECT_EQ(inPlace.GetCmdCode(), CCommFrame::kCompressedCmd);
  // The receive buffer must be unchanged as well, since the frame reads straight from it.
  EXPECT_EQ(FrameBytes(inPlace), received);
}

}  // namespace
