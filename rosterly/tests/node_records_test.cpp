// The records' wire forms: what goes out comes back the same, and what comes in is refused or cut
// to its field, never past it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rosterly/Rosterly.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the bytes up to the string's own size, so NULs inside it survive; a literal with NULs must
// be passed with an explicit length.
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Each case copies into a field smaller than the 16-byte array, whose 'Z' fill shows both a
// missing terminator and a write past the field.
TEST(NodeRecords, GbkTextsAreCutAtACharacterBoundary) {
  struct Case {
    const char* what;
    std::string text;
    size_t field;
    std::string expected;
  };
  // "\xd6\xd0" is one double-byte character.
  const Case cases[] = {
      {"fits", "abc", 8, "abc"},
      {"cut to the field less its terminator", "abcdefgh", 4, "abc"},
      {"a double-byte character that would straddle the end", "ab\xd6\xd0", 4, "ab"},
      {"a double-byte character that fits", "a\xd6\xd0x", 4, "a\xd6\xd0"},
      {"ends at a NUL inside the value", std::string("ab\0cd", 5), 8, "ab"},
      {"a lead byte at the very end of the value", "ab\xd6", 8, "ab\xd6"},
  };
  for (const Case& c : cases) {
    char field[16];
    std::memset(field, 'Z', sizeof field);
    // With a field of 4, three bytes are left for text: "ab" and a double-byte character need
    // four, so the whole character is dropped, while "a" and the character fit exactly.
    rosterly::CopyGbkText(field, c.field, c.text.data(), c.text.size());
    EXPECT_EQ(std::string(field), c.expected) << c.what;
    EXPECT_EQ(field[c.field], 'Z') << c.what << ": wrote past the field";
  }
}

// Encodes a filled record, decodes it into a second one, then alters the encoded bytes one way at
// a time to see which changes are refused and which only shorten a text.
TEST(NodeRecords, AccountRecordRoundTripsAndRefusesWhatDoesNotAddUp) {
  account_info a;
  rosterly::CopyGbkText(a.e164Name, sizeof a.e164Name, "alice");
  rosterly::CopyGbkText(a.nickName, sizeof a.nickName, "\xd0\xa1\xc0\xee");
  rosterly::CopyGbkText(a.pwdAnswer, sizeof a.pwdAnswer, "blue");
  a.flagA = 1;
  a.sex = 1;
  a.flagD = 4;
  a.loginFlag = 7;
  a.loaded = 1;
  a.liaisonAddr = 0x0100007f;
  a.liaisonPort = 0x803e;
  a.peerAddr = 0x0b00007f;
  a.peerPort = 0x1234;
  const unsigned char* data = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(a.Encode(data, length));
  // 32 bytes of fixed part, then the texts without terminators: "alice" 5, the nickname 4 and
  // "blue" 4, 45 in all.
  ASSERT_EQ(length, 32u + 5 + 4 + 4);
  EXPECT_EQ(data[9], 5) << "the E164 name's length is the tenth";
  EXPECT_EQ(data[19], 7) << "the login flag is the sixth flag byte";
  // Copied out because Encode hands back a pointer into the record's buffer, not memory for the
  // caller to keep.
  const Bytes wire(data, data + length);

  account_info b;
  // Set beforehand so that the zero checked below must come from Decode and not from a fresh
  // record.
  b.loaded = 1;
  ASSERT_TRUE(b.Decode(wire.data(), wire.size()));
  EXPECT_STREQ(b.e164Name, "alice");
  EXPECT_STREQ(b.nickName, "\xd0\xa1\xc0\xee");
  EXPECT_STREQ(b.pwdAnswer, "blue");
  EXPECT_EQ(b.sex, 1);
  EXPECT_EQ(b.flagD, 4);
  EXPECT_EQ(b.loginFlag, 7);
  EXPECT_EQ(b.loaded, 0) << "the loaded flag is not sent";
  EXPECT_EQ(b.liaisonAddr, a.liaisonAddr);
  EXPECT_EQ(b.peerPort, a.peerPort);

  // A copy has a buffer of its own.
  account_info c = a;
  const unsigned char* copied = nullptr;
  ASSERT_TRUE(c.Encode(copied, length));
  EXPECT_NE(copied, data);

  struct Bad {
    const char* what;
    Bytes value;
  };
  // The lengths still announce 13 text bytes, but only 12 follow.
  const Bytes shortText(wire.begin(), wire.end() - 1);
  Bytes longName = wire;
  longName[9] = 16;
  // Eleven more characters after "alice" make the 16 announced, so the lengths add up and the
  // refusal is for the name's size alone.
  longName.insert(longName.begin() + 32 + 5, 11, 'x');
  const Bad bad[] = {
      {"shorter than the fixed part", Bytes(wire.begin(), wire.begin() + 31)},
      {"a text cut short", shortText},
      {"an E164 name of 16 characters", longName},
  };
  for (const Bad& x : bad) {
    account_info r;
    EXPECT_FALSE(r.Decode(x.value.data(), x.value.size())) << x.what;
    // A refused value must not leave a partly filled name behind.
    EXPECT_EQ(r.e164Name[0], '\0') << x.what;
  }
  // An overlong text of another field is cut.
  Bytes longBirth = wire;
  longBirth[3] = 40;
  // The birth date was empty and its text precedes the name, so its 40 characters go right after
  // the fixed part.
  longBirth.insert(longBirth.begin() + 32, 40, '9');
  account_info r;
  ASSERT_TRUE(r.Decode(longBirth.data(), longBirth.size()));
  EXPECT_EQ(std::string(r.birthDate), std::string(15, '9'));
  // The name is still found, so Decode steps over all 40 bytes sent and not just the 15 it kept.
  EXPECT_STREQ(r.e164Name, "alice");
}

TEST(NodeRecords, LoginRecordAndMessageWireForms) {
  user_base_info u;
  rosterly::CopyGbkText(u.e164Name, sizeof u.e164Name, "bob");
  rosterly::CopyGbkText(u.password, sizeof u.password, "pw");
  u.flag = 2;
  const unsigned char* data = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(u.Encode(data, length));
  // Two lengths of two bytes, low byte first, then both texts and the flag: 4 + 3 + 2 + 1 = 10
  // bytes.
  EXPECT_EQ(Bytes(data, data + length), Of(std::string("\x03\x00\x02\x00"
                                                       "bobpw\x02",
                                                       10)));
  // DES padding may follow it.
  Bytes padded(data, data + length);
  // Ten bytes grow to two 8-byte DES blocks; Decode has to go by the lengths and ignore the zeros
  // after the flag.
  padded.resize(16, 0);
  user_base_info back;
  ASSERT_TRUE(back.Decode(padded.data(), padded.size()));
  EXPECT_STREQ(back.e164Name, "bob");
  EXPECT_STREQ(back.password, "pw");
  EXPECT_EQ(back.flag, 2);

  instant_msg_info m;
  rosterly::CopyGbkText(m.sender, sizeof m.sender, "alice");
  rosterly::CopyGbkText(m.receiver, sizeof m.receiver, "bob");
  rosterly::CopyGbkText(m.timeText, sizeof m.timeText, "2026-12-12 20:00:00");
  rosterly::CopyGbkText(m.extra, sizeof m.extra, "font");
  // 600 is 0x0258, which gives the two length bytes checked below, 0x02 and then 0x58.
  m.SetText(std::string(600, 'm').c_str());
  ASSERT_TRUE(m.Encode(data, length));
  // Copied before EncodeExtra reuses data and length.
  const Bytes wire(data, data + length);
  EXPECT_EQ(wire[3], 0x02) << "the text length is big-endian";
  EXPECT_EQ(wire[4], 0x58);
  ASSERT_TRUE(m.EncodeExtra(data, length));
  const Bytes extra(data, data + length);
  // Unlike the text length, these are low byte first: a total of 8 that counts the 4-byte header,
  // then 4 for "font".
  EXPECT_EQ(extra, Of(std::string("\x08\x00\x04\x00"
                                  "font",
                                  8)));

  instant_msg_info r;
  ASSERT_TRUE(r.Decode(wire.data(), wire.size()));
  ASSERT_TRUE(r.DecodeExtra(extra.data(), extra.size()));
  EXPECT_STREQ(r.sender, "alice");
  EXPECT_EQ(r.text.size(), 600u);
  EXPECT_STREQ(r.extra, "font");

  Bytes longer = wire;
  longer.push_back('x');
  Bytes longSender = wire;
  longSender[0] = 32;
  // The texts start after 5 bytes of lengths; 27 more characters before "alice" make the 32
  // announced, so only the sender's size is wrong.
  longSender.insert(longSender.begin() + 5, 27, 's');
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"one byte more than the lengths", longer},
      {"one byte less", Bytes(wire.begin(), wire.end() - 1)},
      {"a sender of 32 characters", longSender},
  };
  for (const auto& [what, value] : refused) {
    instant_msg_info x;
    EXPECT_FALSE(x.Decode(value.data(), value.size())) << what;
  }
  const std::vector<std::pair<const char*, Bytes>> badExtra = {
      {"total beyond the value", Of(std::string("\x09\x00\x04\x00"
                                                "font",
                                                8))},
      {"extra beyond the total", Of(std::string("\x06\x00\x04\x00"
                                                "font",
                                                8))},
      {"shorter than its header", Of(std::string("\x04\x00", 2))},
  };
  for (const auto& [what, value] : badExtra) {
    instant_msg_info x;
    EXPECT_FALSE(x.DecodeExtra(value.data(), value.size())) << what;
  }
  // A text over 65535 bytes has no wire form.
  instant_msg_info huge;
  // One more than a 16-bit length can hold.
  huge.SetText(std::string(65536, 'h').c_str());
  EXPECT_FALSE(huge.Encode(data, length));
}

TEST(NodeRecords, OemRecordTakesOnlyTextsThatFit) {
  // Builds a record whose total is right; lie is added to each text's announced length without
  // changing its bytes, so a test can make the texts alone inconsistent.
  auto record = [](const std::vector<std::string>& texts, int lie = 0) {
    Bytes b = {0, 0, 77, 0, 0, 0};
    for (const auto& t : texts) {
      b.push_back(static_cast<unsigned char>(t.size() + lie));
      b.push_back(0);
      b.insert(b.end(), t.begin(), t.end());
    }
    // Fills only the low byte of the total, enough for records under 256 bytes.
    b[0] = static_cast<unsigned char>(b.size());
    return b;
  };
  tagOEMInfo oem;
  // 6 bytes of header, five 2-byte lengths and 135 bytes of text make 151.
  Bytes ok = record({"a", "b", "http://x", std::string(120, 'd'), "Title"});
  ok[1] = static_cast<unsigned char>(ok.size() >> 8);
  ok[0] = static_cast<unsigned char>(ok.size() & 0xFF);
  ASSERT_TRUE(oem.Decode(ok.data(), ok.size()));
  EXPECT_EQ(oem.oemCode, 77u);
  EXPECT_STREQ(oem.siteAddress, "http://x");
  // Cut to 99 characters, yet the title after it is read whole: the walk moves on by the length
  // sent.
  EXPECT_EQ(std::string(oem.text4), std::string(99, 'd'));
  EXPECT_STREQ(oem.productTitle, "Title");

  tagOEMInfo cut;
  // Each one-character text claims 6 bytes. After the first length only 4 of the record's 12 bytes
  // remain, so the text is left empty, but the record is still accepted.
  Bytes lying = record({"a", "b"}, 5);
  ASSERT_TRUE(cut.Decode(lying.data(), lying.size()));
  EXPECT_STREQ(cut.text1, "") << "a text longer than what remains is not taken";
  Bytes wrongTotal = record({"a"});
  // Announces 10 bytes where 9 are given; a wrong total refuses the whole record, unlike a wrong
  // text length.
  wrongTotal[0] += 1;
  EXPECT_FALSE(tagOEMInfo().Decode(wrongTotal.data(), wrongTotal.size()));
  EXPECT_EQ(Encode_All(), 0);
  EXPECT_EQ(Decode_All(), 0);
}

}  // namespace
