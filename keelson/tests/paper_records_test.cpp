// The paper records: round trips, and values cut short or with lengths past their end.
#include <gtest/gtest.h>

#include "keelson/PaperRecords.h"

using namespace keelson;

namespace {

// The pointer looks into the string itself, so the string has to outlive the decode call that
// reads it.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The values set here differ from one another and from zero, so a round trip that drops or swaps
// two of them shows. 0x1234 has two different bytes, which makes the byte order of the head count
// visible too.
CPaper SamplePaper() {
  CPaper p;
  p.id = 4711;
  p.numbers[0] = 1;
  p.numbers[1] = 2;
  p.numbers[2] = 3;
  p.order = 7;
  p.type = 2;
  p.flags[0] = 9;
  p.flags[3] = 8;
  p.trial = 1;
  p.issueDate = 39512.0;  // 2008-03-05
  p.dates[2] = 39000.5;
  for (int i = 0; i < CPaper::kTextCount; ++i) p.texts[i] = "text" + std::to_string(i);
  p.headPartCount = 0x1234;
  return p;
}

}  // namespace

TEST(PaperRecords, BasicAndExtendedRoundTrip) {
  const CPaper sent = SamplePaper();
  std::string basic, ext;
  sent.EncodeBasic(basic);
  sent.EncodeExt(ext);
  // 58 fixed bytes, the eight texts with their lengths, the little-endian head count.
  ASSERT_EQ(basic.size(), 58u + 8 * (2 + 5) + 2);
  // The record is 116 bytes long (58 + 56 + 2), so this is byte 114, the first of the two count
  // bytes, and it holds the low half of 0x1234.
  EXPECT_EQ(static_cast<uint8_t>(basic[basic.size() - 2]), 0x34);

  CPaper got;
  ASSERT_TRUE(got.DecodeBasic(Bytes(basic), basic.size()));
  ASSERT_TRUE(got.DecodeExt(Bytes(ext), ext.size()));
  EXPECT_EQ(got.id, 4711);
  EXPECT_EQ(got.order, 7u);
  EXPECT_EQ(got.type, 2);
  EXPECT_EQ(got.trial, 1);
  EXPECT_EQ(got.flags[3], 8);
  EXPECT_DOUBLE_EQ(got.issueDate, 39512.0);
  EXPECT_DOUBLE_EQ(got.dates[2], 39000.5);
  EXPECT_EQ(got.headPartCount, 0x1234);
  EXPECT_FALSE(got.needsBasicInfo);
  // Neither record is enough for this loop: the full set of texts is back after both decodes.
  for (int i = 0; i < CPaper::kTextCount; ++i) EXPECT_EQ(got.texts[i], sent.texts[i]) << i;
}

TEST(PaperRecords, BrokenRecordsFailAndChangeNothing) {
  std::string basic;
  SamplePaper().EncodeBasic(basic);
  std::string pastEnd = basic;
  // Bytes 58 and 59 held the length 5 of "text0". Read high byte first they now give 0x7F05, which
  // is 32517, while 56 bytes are left behind them.
  pastEnd[58] = '\x7F';  // the name's length runs past the value
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {{"empty", ""},
               {"75 bytes", std::string(75, '\0')},
               {"cut before the head count", basic.substr(0, basic.size() - 1)},
               {"text past the end", pastEnd}};
  for (const auto& c : cases) {
    CPaper p;
    p.id = 5;
    EXPECT_FALSE(p.DecodeBasic(Bytes(c.value), c.value.size())) << c.name;
    // The last two values carry the id 4711 and break only after the fixed part, so a decoder that
    // stored fields while reading would have replaced the 5.
    EXPECT_EQ(p.id, 5) << c.name;
    EXPECT_TRUE(p.needsBasicInfo) << c.name;
  }
  // All-empty texts: exactly 76 bytes are enough.
  CPaper p;
  // 58 fixed bytes, eight empty texts of 2 length bytes each and the 2-byte count make 76; the 75
  // zeros in the table are one short. The temporary string lives until the call's full expression
  // ends.
  EXPECT_TRUE(p.DecodeBasic(Bytes(std::string(76, '\0')), 76));
}

TEST(PaperRecords, ExtendedInfoStopsAtTheEndAndRefusesATextPastIt) {
  CPaper p;
  p.texts[8] = "kept";
  // The size is given because the value starts with a NUL, which would end a plain C string at
  // once. The bytes are a length of 3, high byte first, and its text.
  const std::string onlyPrefix = std::string("\0\3abc", 5);
  ASSERT_TRUE(p.DecodeExt(Bytes(onlyPrefix), onlyPrefix.size()));
  EXPECT_EQ(p.texts[6], "abc");
  EXPECT_EQ(p.texts[8], "kept");

  // The second text claims 0x50, so 80 bytes, with two left.
  const std::string pastEnd = std::string("\0\3abc\0\x50xy", 9);
  CPaper q;
  EXPECT_FALSE(q.DecodeExt(Bytes(pastEnd), pastEnd.size()));
  // The first text was whole, yet it is not kept either: a refused record leaves no part of itself
  // behind.
  EXPECT_EQ(q.texts[6], "");
}

TEST(PaperRecords, PartListAndPastIssue) {
  std::vector<paper_part> parts(2);
  parts[0].id = 3;
  parts[0].url = "pages/p3.pdf";
  parts[0].changeName = "change";
  parts[1].id = -7;
  parts[1].fourthText = "four";
  std::string list;
  EncodePartList(parts, list);
  std::vector<paper_part> got;
  ASSERT_TRUE(DecodePartList(Bytes(list), list.size(), got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].url, "pages/p3.pdf");
  EXPECT_EQ(got[0].changeName, "change");
  EXPECT_EQ(got[1].id, -7);
  EXPECT_EQ(got[1].fourthText, "four");

  // A count beyond the records, a record cut short, a count of records that are not there.
  for (size_t cut : {list.size() - 1, size_t{41}, size_t{2}}) {
    std::vector<paper_part> none;
    EXPECT_FALSE(DecodePartList(Bytes(list), cut, none)) << cut;
  }
  std::string lying = list;
  // Byte 1 is the low byte of the count, so the list now announces three records while the bytes
  // still hold two.
  lying[1] = 3;
  EXPECT_FALSE(DecodePartList(Bytes(lying), lying.size(), got));

  CPaper issue;
  issue.id = 50007;
  issue.ownerId = 12;
  issue.issueDate = 39500.0;
  issue.texts[6] = "http://h/";
  std::string his;
  issue.EncodeHistory(his);
  CPaper back;
  ASSERT_TRUE(back.DecodeHistory(Bytes(his), his.size()));
  EXPECT_EQ(back.id, 50007);
  EXPECT_EQ(back.ownerId, 12);
  // The issue's date travels as issueDate but arrives in dates[1] of the decoded paper.
  EXPECT_DOUBLE_EQ(back.dates[1], 39500.0);
  EXPECT_EQ(back.texts[6], "http://h/");
  EXPECT_FALSE(back.DecodeHistory(Bytes(his), 19));
  EXPECT_FALSE(back.DecodeHistory(Bytes(his), his.size() - 1));
}

TEST(PaperRecords, IdListGroupsSortedAndCountLimited) {
  std::vector<PaperIdGroup> groups = {{3, {30, 31}}, {1, {10}}};
  std::string value;
  EncodeIdList(groups, value);
  std::vector<PaperIdGroup> got;
  ASSERT_TRUE(DecodeIdList(Bytes(value), value.size(), got));
  ASSERT_EQ(got.size(), 2u);
  // Type 3 was passed in first; the groups come back in ascending order of type.
  EXPECT_EQ(got[0].type, 1);
  EXPECT_EQ(got[1].ids, (std::vector<int32_t>{30, 31}));

  std::vector<PaperIdGroup> big = {{1, std::vector<int32_t>(kMaxIdCount, 5)}};
  std::string ok;
  EncodeIdList(big, ok);
  EXPECT_TRUE(DecodeIdList(Bytes(ok), ok.size(), got));
  // A group of exactly kMaxIdCount ids has just passed. One more still goes through the encoder
  // call, and it is the decoder's refusal that is checked.
  big[0].ids.push_back(6);
  std::string tooMany;
  EncodeIdList(big, tooMany);
  EXPECT_FALSE(DecodeIdList(Bytes(tooMany), tooMany.size(), got));
  EXPECT_FALSE(DecodeIdList(Bytes(value), 4, got));
  EXPECT_FALSE(DecodeIdList(Bytes(value), value.size() - 1, got));
}
