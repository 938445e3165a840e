/*
 * Checks the annex record's byte format, its handle hit test and its rectangle arithmetic.
 * Expected records are built byte by byte, so a mistake shared by the reader and the writer cannot
 * hide itself. The fixed fields take 53 bytes, or 57 with the optional zoom at the end, and a
 * whole record may not exceed 1024. Zooms are in thousandths, so 1000 leaves sizes unchanged.
 */
#include "nuvel/reader/annexes/annex_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A record laid out field by field, apart from the code under test.
struct RecordBytes {
  std::vector<uint8_t> b;
  void U8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
  // Wider values go out low byte first, built from U8, which keeps only the lowest eight bits.
  void U16(uint32_t v) { U8(v), U8(v >> 8); }
  void U32(uint32_t v) { U16(v), U16(v >> 16); }
  void Text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
};

// Passing 0xFFFF for nField or mField writes the text's true length. Other values are written as
// given, so a test can make a length field disagree with the text behind it.
RecordBytes MakeRecord(const std::string& url, const std::string& name, bool withZoom, int32_t zoom = 1500,
                       uint8_t kind = 1, uint16_t nField = 0xFFFF, uint16_t mField = 0xFFFF) {
  RecordBytes r;
  r.U16(0);  // total, filled below
  r.U32(77);
  r.U8(kind);
  r.U32(1001);
  r.U32(3);
  r.U16(nField == 0xFFFF ? url.size() : nField);
  r.Text(url);
  r.U8(1);
  r.U32(0xAABBCCDD);
  r.U32(static_cast<uint32_t>(-10)), r.U32(20), r.U32(110), r.U32(220);
  r.U8(1);
  r.U32(static_cast<uint32_t>(-1));
  r.U32(5);
  r.U32(42);
  r.U16(mField == 0xFFFF ? name.size() : mField);
  r.Text(name);
  if (withZoom) r.U32(static_cast<uint32_t>(zoom));
  // The total counts the whole record, including its own two bytes, so it can be filled in only
  // after everything else has been added.
  r.b[0] = static_cast<uint8_t>(r.b.size()), r.b[1] = static_cast<uint8_t>(r.b.size() >> 8);
  return r;
}

TEST(AnnexRecord, ReadsEveryFieldAndWritesTheSameBytes) {
  RecordBytes r = MakeRecord("http://a/b.png", "\xC9\xCC\xBC\xD2", true);
  TAdverisment a;
  ASSERT_EQ(a.RecordFromBytes(r.b.data(), r.b.size()), r.b.size());
  EXPECT_EQ(a.id, 77);
  EXPECT_EQ(a.kind, 1);
  EXPECT_EQ(a.paperId, 1001);
  EXPECT_EQ(a.partId, 3);
  EXPECT_EQ(a.text, "http://a/b.png");
  EXPECT_EQ(a.FIsRemote, 1);
  EXPECT_EQ(a.carried1, 0xAABBCCDDu);
  EXPECT_EQ(a.referenceRect_, (TAnnexRect{-10, 20, 110, 220}));
  // Reading sets both rectangles to the stored one; they differ only once the view changes
  // currentRect.
  EXPECT_EQ(a.currentRect, a.referenceRect_);
  EXPECT_EQ(a.FHidden, 1);
  EXPECT_EQ(a.ownerId, -1);
  EXPECT_EQ(a.carried2, 5u);
  EXPECT_EQ(a.score, 42);
  // The name is kept as raw bytes, with no character conversion, which is why the record can be
  // written back unchanged.
  EXPECT_EQ(a.ownerName, "\xC9\xCC\xBC\xD2");
  EXPECT_EQ(a.referenceZoom, 1500);

  // The reference rectangle goes out, whatever the view did to the current one.
  a.currentRect = {1, 2, 3, 4};
  uint8_t out[kAnnexRecordMax];
  ASSERT_EQ(a.RecordToBytes(out, sizeof out), r.b.size());
  EXPECT_EQ(std::vector<uint8_t>(out, out + r.b.size()), r.b);
}

TEST(AnnexRecord, LengthsAndLimits) {
  const std::string url511(511, 'u');
  struct Case {
    const char* what;
    RecordBytes record;
    size_t length;  // given by the caller
    size_t consumed;
    int32_t zoom;
  };
  // This record is 53 + 5 + 1 = 59 bytes, and its variants with a zoom are 63. With the zoom cut
  // short, 62 bytes are given and 59 consumed: the partial zoom is left unread and counts as 0, as
  // do zero and negative zooms.
  RecordBytes noZoom = MakeRecord("x.swf", "n", false);
  RecordBytes zeroZoom = MakeRecord("x.swf", "n", true, 0);
  RecordBytes negativeZoom = MakeRecord("x.swf", "n", true, -5);
  RecordBytes fits = MakeRecord(url511, std::string(456, 'm'), true);  // 57 + 967 = 1024
  // One name byte more than the record above makes 57 + 511 + 457 = 1025, just over the limit.
  RecordBytes tooLong = MakeRecord(url511, std::string(457, 'm'), true);
  RecordBytes nPastLength = MakeRecord("abc", "", true, 1000, 1, 900);
  RecordBytes n512 = MakeRecord(std::string(512, 'u'), "", false);
  RecordBytes kind2 = MakeRecord("abc", "", true, 1000, 2);
  // Claims three name bytes where two exist. The zoom is left out because its first byte would
  // otherwise be taken as the third.
  RecordBytes mPastLength = MakeRecord("abc", "zz", false, 1000, 1, 0xFFFF, 3);
  const std::vector<Case> cases = {
      {"no zoom", noZoom, noZoom.b.size(), noZoom.b.size(), 0},
      {"zoom 0", zeroZoom, zeroZoom.b.size(), zeroZoom.b.size(), 0},
      {"negative zoom", negativeZoom, negativeZoom.b.size(), negativeZoom.b.size(), 0},
      {"zoom cut short", zeroZoom, zeroZoom.b.size() - 1, zeroZoom.b.size() - 4, 0},
      {"511 and 456", fits, fits.b.size(), 1024, 1500},
      {"511 and 457", tooLong, tooLong.b.size(), 0, 0},
      {"n past the length", nPastLength, nPastLength.b.size(), 0, 0},
      {"n over 511", n512, n512.b.size(), 0, 0},
      {"m past the length", mPastLength, mPastLength.b.size(), 0, 0},
      {"kind 2", kind2, kind2.b.size(), 0, 0},
      {"shorter than the fixed part", noZoom, 52, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TAdverisment a;
    // A recognisable value, so a refused record can be shown to leave the annex untouched.
    a.id = 9;
    EXPECT_EQ(a.RecordFromBytes(c.record.b.data(), c.length), c.consumed);
    if (c.consumed != 0) {
      EXPECT_EQ(a.referenceZoom, c.zoom);
    } else {
      EXPECT_EQ(a.id, 9) << "a refused record changes nothing";
    }
  }
}

// The writer includes the zoom, so the fixed part is 57 bytes here: 57 + 511 + 456 fills the
// buffer exactly, and one more name byte is refused with 0.
TEST(AnnexRecord, WritingRefusesWhatDoesNotFit) {
  TAdverisment a;
  a.text.assign(511, 'u');
  a.ownerName.assign(456, 'm');
  uint8_t out[kAnnexRecordMax];
  EXPECT_EQ(a.RecordToBytes(out, sizeof out), 1024u);
  a.ownerName.push_back('m');
  EXPECT_EQ(a.RecordToBytes(out, sizeof out), 0u);
  // With a short name the record would be only 57 + 512 + 1 = 570 bytes, so the refusal comes from
  // the address limit of 511 alone.
  a.ownerName = "m";
  a.text.assign(512, 'u');
  EXPECT_EQ(a.RecordToBytes(out, sizeof out), 0u);
  a.text = "u";
  // The record needs 57 + 1 + 1 = 59 bytes.
  EXPECT_EQ(a.RecordToBytes(out, 50), 0u) << "never past the caller's buffer";
}

TEST(AnnexRecord, HitTestHandles) {
  TAdverisment a;
  struct Case {
    TAnnexRect rect;
    int32_t x, y;
    bool hit;
    THandleCode code;
  };
  const TAnnexRect r{100, 200, 300, 400};
  // The top midpoint is at x = 101, so (100, 200) is within reach of both the corner and the
  // midpoint. Top is expected, so midpoints take precedence over corners.
  const TAnnexRect narrow{100, 200, 102, 400};  // 2 px wide: corners are within 1 px of the midpoints
  // Handles sit on the corners and edge midpoints and reach 1 px each way: (99, 401) still hits
  // the bottom left one, while (98, 200) is 2 px off and misses. (300, 250) is on the right edge
  // away from any handle and is not inside either, so that edge is exclusive.
  const Case cases[] = {
      {r, 100, 200, true, THandleCode::TopLeft},     {r, 99, 401, true, THandleCode::BottomLeft},
      {r, 301, 199, true, THandleCode::TopRight},    {r, 300, 400, true, THandleCode::BottomRight},
      {r, 100, 300, true, THandleCode::Left},        {r, 301, 299, true, THandleCode::Right},
      {r, 200, 201, true, THandleCode::Top},         {r, 199, 399, true, THandleCode::Bottom},
      {r, 150, 250, true, THandleCode::Inside},      {r, 98, 200, false, THandleCode::Inside},
      {r, 300, 250, false, THandleCode::Inside},     {narrow, 100, 200, true, THandleCode::Top},
      {narrow, 102, 400, true, THandleCode::Bottom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    a.currentRect = c.rect;
    THandleCode code = THandleCode::Inside;
    EXPECT_EQ(a.HitTestHandles(c.x, c.y, code), c.hit);
    if (c.hit) {
      EXPECT_EQ(code, c.code);
    }
  }
}

TEST(AnnexRecord, ScaleRectIsSignedAndClamped) {
  TAdverisment a;
  struct Case {
    TAnnexRect current;
    // The offsets are given top before left, the reverse of the order in TAnnexRect.
    int32_t f, newTop, newLeft, oldTop, oldLeft;
    TAnnexRect expected;
  };
  // Each edge becomes (edge - old origin) * f / 1000 + new origin. In the third case (100 - 150) *
  // 500 / 1000 is -25. In the fourth, 100000000 * 50 is 5000000000, which is clamped to the
  // largest 32-bit value instead of wrapping.
  const Case cases[] = {
      {{10, 20, 30, 60}, 2000, 0, 0, 0, 0, {20, 40, 60, 120}},
      // Left of and above the old origin: stays there instead of jumping ~65,000 px.
      {{-10, -20, 30, 60}, 1000, 5, 7, 0, 0, {-3, -15, 37, 65}},
      {{100, 100, 200, 200}, 500, 0, 0, 150, 150, {-25, -25, 25, 25}},
      {{0, 0, 100000000, 100000000}, 50000, 0, 0, 0, 0, {0, 0, 2147483647, 2147483647}},
      {{-100000000, -100000000, 0, 0}, 50000, 0, 0, 0, 0, {-2147483647 - 1, -2147483647 - 1, 0, 0}},
  };
  for (const Case& c : cases) {
    a.currentRect = c.current;
    TAnnexRect out;
    a.ScaleRect(c.f, c.f, out, c.newTop, c.newLeft, c.oldTop, c.oldLeft);
    EXPECT_EQ(out, c.expected) << c.current.left << "," << c.current.top << " f " << c.f;
  }
}

TEST(AnnexRecord, FitToView) {
  TAdverisment a;
  a.SetReferenceRect({100, 50, 300, 150});
  a.referenceZoom = 1000;
  a.FitToView(true, TFitZooms{1500, 800, 40});
  // Fit-width uses the first zoom and no offset: 100 * 1500 / 1000 = 150 and 50 * 1500 / 1000 =
  // 75.
  EXPECT_EQ(a.currentRect, (TAnnexRect{150, 75, 450, 225}));
  a.FitToView(false, TFitZooms{1500, 500, 40});
  // The other mode uses the second zoom and shifts horizontally by the third value: 100 * 500 /
  // 1000 + 40 = 90. It starts again from the reference rectangle; scaling the previous result
  // would give 150 / 2 + 40 = 115.
  EXPECT_EQ(a.currentRect, (TAnnexRect{90, 25, 190, 75}));
  // No reference zoom: the current fit-width zoom is taken as the reference.
  TAdverisment b;
  b.SetReferenceRect({1, 2, 3, 4});
  b.FitToView(true, TFitZooms{1234, 0, 0});
  // The adopted zoom is stored, so the scale is 1234 / 1234 and the rectangle stays as it was.
  EXPECT_EQ(b.referenceZoom, 1234);
  EXPECT_EQ(b.currentRect, (TAnnexRect{1, 2, 3, 4}));
}

TEST(AnnexRecord, NormalisedRect) {
  EXPECT_EQ(NormalisedRect({30, 40, 10, 20}), (TAnnexRect{10, 20, 30, 40}));
  // An empty rectangle is widened to one pixel each way, so the result has a non-zero size.
  EXPECT_EQ(NormalisedRect({5, 5, 5, 5}), (TAnnexRect{5, 5, 6, 6}));
}

}  // namespace
