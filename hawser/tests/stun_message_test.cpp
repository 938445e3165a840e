// STUN answers attribute by attribute: good and bad lengths, address families, optional and
// required unknown types, padding, and the request the probe writes.
#include "hawser/stun_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/byte_order.h"

namespace hawser::stun {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds one attribute as type, length and value. The length field holds the size of the value
// alone, so padding zeros are never counted in it. Passing pad as false lets a test put the next
// attribute straight after an odd-sized value, a layout the parser is also expected to accept.
Bytes Attribute(uint16_t type, Bytes value, bool pad) {
  Bytes a(4);
  plat::PutBE16(a.data(), type);
  plat::PutBE16(a.data() + 2, uint16_t(value.size()));
  a.insert(a.end(), value.begin(), value.end());
  // The size tested includes the 4-byte header, which does not change the remainder. A 5-byte
  // value makes 9 bytes and grows to 12; an empty value stays at 4 and gets no padding.
  if (pad)
    while (a.size() % 4) a.push_back(0);
  return a;
}

// The 8-byte address layout: a zero byte, the family, then port and address in network order.
// Family 1 is IPv4 and 2 is IPv6. The family is a parameter so that refused ones can be built as
// easily as the accepted one.
Bytes AddressValue(uint8_t family, uint16_t port, uint32_t address) {
  Bytes v(8);
  v[1] = family;
  plat::PutBE16(v.data() + 2, port);
  plat::PutBE32(v.data() + 4, address);
  return v;
}

// Puts a binding success header in front of the attributes. The id bytes run from 1 to 16, so a
// test can tell from its first and last byte that the whole id was read from the right offset.
Bytes Answer(const std::vector<Bytes>& attributes) {
  Bytes m(kHeaderSize);
  plat::PutBE16(m.data(), 0x0101);
  for (int i = 0; i < 16; ++i) m[4 + i] = uint8_t(i + 1);
  for (auto& a : attributes) m.insert(m.end(), a.begin(), a.end());
  // Written last because it needs the finished body, padding included. Header length and message
  // size therefore agree for whatever attributes are passed, and a refusal has to come from the
  // attributes themselves.
  plat::PutBE16(m.data() + 2, uint16_t(m.size() - kHeaderSize));
  return m;
}

// Checks the bytes at fixed offsets first, then feeds them to the parser, so builder and parser
// cannot drift together into a layout of their own. The 28 bytes are a 20-byte header, a 4-byte
// attribute header and a 4-byte value.
TEST(StunMessage, TheRequestIsTheHeaderAndOneChangeRequest) {
  uint8_t id[16];
  for (int i = 0; i < 16; ++i) id[i] = uint8_t(0xA0 + i);
  const Bytes r = BuildBindingRequest(id, kChangeAddress);
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(plat::GetBE16(r.data()), 1);
  EXPECT_EQ(plat::GetBE16(r.data() + 2), 8);
  EXPECT_EQ(std::memcmp(r.data() + 4, id, 16), 0);
  // One read covers two fields: attribute type 3 in the upper half and value length 4 in the lower
  // half.
  EXPECT_EQ(plat::GetBE32(r.data() + 20), 0x00030004u);
  EXPECT_EQ(plat::GetBE32(r.data() + 24), 4u);
  Message m;
  ASSERT_TRUE(ParseMessage(r.data(), r.size(), &m));
  EXPECT_TRUE(m.hasChangeRequest);
  EXPECT_EQ(m.changeRequest, kChangeAddress);
}

// Each row changes one thing about a message that is otherwise well formed. Where the mapped
// address follows another attribute, the parser has to step over that one correctly to reach it.
// With the 5-byte reason left unpadded, the mapped address starts at offset 29 instead of 32, and
// both layouts must read.
TEST(StunMessage, AttributesWithGoodAndBadShapes) {
  const Bytes mapped = Attribute(0x0001, AddressValue(1, 40000, 0xC6336407), true);
  // Error class 4 and number 20, which together mean 420, and a one-letter reason. The total of 5
  // bytes is chosen because it is not a multiple of 4.
  const Bytes reason5 = {0, 0, 4, 20, 'x'};
  struct Case {
    const char* name;
    Bytes message;
    bool ok;
  } cases[] = {
      {"mapped address", Answer({mapped}), true},
      {"address of 7 bytes", Answer({Attribute(0x0001, Bytes(7), false)}), false},
      {"family 2", Answer({Attribute(0x0005, AddressValue(2, 1, 1), true)}), false},
      {"family 9", Answer({Attribute(0x0004, AddressValue(9, 1, 1), true)}), false},
      {"secondary address", Answer({Attribute(0x0050, AddressValue(1, 1, 1), true)}), true},
      {"change request of 5 bytes", Answer({Attribute(0x0003, Bytes(5), true)}), false},
      {"user name of 8", Answer({Attribute(0x0006, Bytes(8, 'u'), true)}), true},
      {"user name of 6", Answer({Attribute(0x0006, Bytes(6, 'u'), true)}), false},
      {"server name of 256", Answer({Attribute(0x0022, Bytes(256, 's'), true)}), false},
      {"integrity of 20", Answer({Attribute(0x0008, Bytes(20), true)}), true},
      {"integrity of 16", Answer({Attribute(0x0008, Bytes(16), true)}), false},
      {"error code of 3", Answer({Attribute(0x0009, Bytes(3), true)}), false},
      {"error code with a padded reason", Answer({Attribute(0x0009, reason5, true), mapped}), true},
      {"error code with an unpadded reason", Answer({Attribute(0x0009, reason5, false), mapped}), true},
      {"error code of 262", Answer({Attribute(0x0009, Bytes(262), true)}), false},
      {"unknown attributes of 4", Answer({Attribute(0x000A, Bytes(4), true)}), true},
      {"unknown attributes of 6", Answer({Attribute(0x000A, Bytes(6), true)}), false},
      {"xor-only", Answer({Attribute(0x0021, {}, true), mapped}), true},
      {"optional unknown 0x8001", Answer({Attribute(0x8001, Bytes(3, 1), true), mapped}), true},
      {"required unknown 0x0030", Answer({Attribute(0x0030, Bytes(4), true), mapped}), false},
      {"attribute past the end", Answer({Bytes{0, 1, 0, 12, 0, 1}}), false},
      {"half an attribute header", Answer({Bytes{0, 1}}), false},
      {"no attributes", Answer({}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    EXPECT_EQ(ParseMessage(c.message.data(), c.message.size(), &m), c.ok);
    // The header is known whatever the attributes did.
    EXPECT_EQ(m.id[0], 1);
    EXPECT_EQ(m.id[15], 16);
    // A refused message must not offer an address to the caller. The row with type 0x0030 matters
    // most here, since a perfectly good mapped address follows the attribute that causes the
    // refusal.
    if (!c.ok) {
      EXPECT_FALSE(m.mapped.present);
    }
  }
  Message m;
  const Bytes good = Answer({mapped});
  ASSERT_TRUE(ParseMessage(good.data(), good.size(), &m));
  // Port and address come back as the numbers given to AddressValue, so the parser has already
  // turned them from network order into host order.
  EXPECT_EQ(m.mapped.port, 40000);
  EXPECT_EQ(m.mapped.address, 0xC6336407u);
}

// Answer gives 32 bytes here with a length field of 12. Passing 19 cuts into the header, and the
// extra zero makes 33 bytes against the 32 announced. In the large message the field is 2027,
// which does match its size, so the refusal has to come from reading the body.
TEST(StunMessage, LengthFieldAndSizeMustAgree) {
  Bytes m = Answer({Attribute(0x0001, AddressValue(1, 1, 1), true)});
  Message out;
  EXPECT_FALSE(ParseMessage(m.data(), 19, &out));
  m.push_back(0);
  EXPECT_FALSE(ParseMessage(m.data(), m.size(), &out));
  Bytes big(2047, 0);
  plat::PutBE16(big.data() + 2, 2047 - 20);
  EXPECT_FALSE(ParseMessage(big.data(), big.size(), &out));  // an attribute of type 0 is required
  EXPECT_FALSE(ParseMessage(nullptr, 0, &out));
}

// A refused answer leaves in the log what was wrong with it, down to the attribute.
TEST(StunMessage, ARefusedMessageSaysWhy) {
  using Lines = std::vector<std::string>;
  Bytes shortBody = Answer({Attribute(0x0001, AddressValue(1, 1, 1), true)});
  shortBody.push_back(0);
  Bytes cutHeader = Answer({Attribute(0x0001, AddressValue(1, 1, 1), true)});
  // Two bytes are cut from a 32-byte message while its length field still says 12. The expected
  // text prints that field next to the full size of 30, header included.
  cutHeader.resize(30);
  // The expected lines stand in the order they are reported: the detail found inside the attribute
  // first, then the attribute's name. Faults found before an attribute's value is read give a
  // single line.
  const struct {
    const char* name;
    Bytes message;
    Lines why;
  } cases[] = {
      {"less than a header", Bytes(19), {"Bad message"}},
      {"length field and size apart",
       cutHeader,
       {"Message header length doesn't match message size: 12 - 30"}},
      {"a byte past the length", shortBody, {"Message header length doesn't match message size: 12 - 33"}},
      {"address of 7 bytes",
       Answer({Attribute(0x0001, Bytes(7), false)}),
       {"hdrLen wrong for Address", "problem parsing MappedAddress"}},
      {"IPv6 changed address",
       Answer({Attribute(0x0005, AddressValue(2, 1, 1), true)}),
       {"ipv6 not supported", "problem parsing ChangedAddress"}},
      {"family 9 source address",
       Answer({Attribute(0x0004, AddressValue(9, 1, 1), true)}),
       {"bad address family: 9", "problem parsing SourceAddress"}},
      {"secondary address",
       Answer({Attribute(0x0050, AddressValue(0, 1, 1), true)}),
       {"bad address family: 0", "problem parsing secondaryAddress"}},
      {"change request of 8 bytes",
       Answer({Attribute(0x0003, Bytes(8), true)}),
       {"hdr length = 8 expecting 4", "Incorrect size for ChangeRequest", "problem parsing ChangeRequest"}},
      {"user name of 6",
       Answer({Attribute(0x0006, Bytes(6, 'u'), false)}),
       {"Bad length string 6", "problem parsing Username"}},
      {"server name of 256",
       Answer({Attribute(0x0022, Bytes(256, 's'), true)}),
       {"String is too large", "problem parsing ServerName"}},
      {"integrity of 16",
       Answer({Attribute(0x0008, Bytes(16), true)}),
       {"MessageIntegrity must be 20 bytes", "problem parsing MessageIntegrity"}},
      {"error code of 264",
       Answer({Attribute(0x0009, Bytes(264), true)}),
       {"head on Error too large", "problem parsing ErrorCode"}},
      {"unknown attributes of 6",
       Answer({Attribute(0x000A, Bytes(6), false)}),
       {"problem parsing UnknownAttribute"}},
      {"required unknown 0x0030", Answer({Attribute(0x0030, Bytes(4), true)}), {"Unknown attribute: 48"}},
      {"attribute past the end",
       Answer({Bytes{0, 1, 0, 12, 0, 1}}),
       {"claims attribute is larger than size of message (attribute type=1)"}},
      // Read with padding, the second attribute would start a byte late and claim 1792 bytes:
      // what is said is what the reading that got as far or further found.
      {"a bad attribute after an unpadded one",
       Answer({Attribute(0x8001, Bytes(3, 1), false), Attribute(0x0001, Bytes(7), false)}),
       {"hdrLen wrong for Address", "problem parsing MappedAddress"}},
      {"a bad attribute after a padded one",
       Answer({Attribute(0x8001, Bytes(3, 1), true), Attribute(0x0001, AddressValue(1, 1, 1), true),
               Attribute(0x0008, Bytes(4), true)}),
       {"MessageIntegrity must be 20 bytes", "problem parsing MessageIntegrity"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    Lines why;
    EXPECT_FALSE(ParseMessage(c.message.data(), c.message.size(), &m, &why));
    // Compares the whole list, so an extra line, a missing one or a changed order fails as well as
    // a changed word.
    EXPECT_EQ(why, c.why);
  }
  // Every address attribute is named by its own word.
  const std::pair<uint16_t, const char*> addresses[] = {
      {0x0001, "MappedAddress"},    {0x0002, "ResponseAddress"}, {0x0004, "SourceAddress"},
      {0x0005, "ChangedAddress"},   {0x000B, "ReflectedFrom"},   {0x0020, "XorMappedAddress"},
      {0x0050, "secondaryAddress"},
  };
  for (const auto& [type, word] : addresses) {
    // Four bytes are too short for the 8-byte address value, so every type in the table fails on
    // the same length check and only the name in the second line differs.
    const Bytes bad = Answer({Attribute(type, Bytes(4), true)});
    Message m;
    Lines why;
    EXPECT_FALSE(ParseMessage(bad.data(), bad.size(), &m, &why));
    EXPECT_EQ(why, (Lines{"hdrLen wrong for Address", std::string("problem parsing ") + word}));
  }
  // A message that reads says nothing.
  Message m;
  Lines why;
  // The last attribute has a 3-byte value without padding, so the message is 39 bytes and rounding
  // that value up to 4 would reach one byte past the end. It must still be accepted, with no line
  // left over from any attempt at reading it.
  const Bytes good =
      Answer({Attribute(0x0001, AddressValue(1, 1, 1), true), Attribute(0x8001, Bytes(3), false)});
  EXPECT_TRUE(ParseMessage(good.data(), good.size(), &m, &why));
  EXPECT_TRUE(why.empty());
}

}  // namespace
}  // namespace hawser::stun
