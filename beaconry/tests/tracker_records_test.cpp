// The tracker's records alone: what a peer record must hold to be taken, and the report's layout.
#include <gtest/gtest.h>

#include <string>

#include "beaconry/Beaconry.h"
#include "beaconry/BeaconryClient.h"
#include "beaconry/TrackerRecords.h"

namespace {

using beaconry::DecodePeerRecord;

// Checks the record decoder, the record encoder and the reply handler against bytes put together
// by hand. Field and Address build those bytes without the client's encoder, so an error there
// cannot hide itself. The decoder and encoder tests work on values alone, while the reply test
// goes through the CBeaconry instance, whose cache outlives the test; its key and reader name are
// used nowhere else here.
std::string Field(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }
// An address is itself a field holding two decimal texts: Address("1", "2") is the bytes 4, 1,
// '1', 1, '2'.
std::string Address(const std::string& addr, const std::string& port) {
  return Field(Field(addr) + Field(port));
}

std::optional<beaconry::PeerRecord> Decode(const std::string& bytes) {
  return DecodePeerRecord(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(PeerRecord, TakesOnlyWhatFitsItsLengths) {
  struct Case {
    const char* what;
    std::string bytes;
    bool taken;
  };
  const std::string good = Field("bob") + Address("16777343", "32830");
  // The numeric limits are tested from both sides: 4294967295 is taken and 4294967296 is not. The
  // 21 digits are all zeros, so their value would fit and only their count can refuse them. The
  // cut name announces 3 characters and brings 2.
  const Case cases[] = {
      {"one address", good, true},
      {"fifteen characters", Field("fifteen-chars-x") + Address("1", "2"), true},
      {"sixteen characters", Field("sixteen-chars-xx") + Address("1", "2"), false},
      {"cut inside the name", good.substr(0, 3), false},
      {"cut inside the address", good.substr(0, good.size() - 1), false},
      {"address over 32 bits", Field("bob") + Address("4294967296", "1"), false},
      {"largest address", Field("bob") + Address("4294967295", "65535"), true},
      {"port over 16 bits", Field("bob") + Address("1", "65536"), false},
      {"21 digits", Field("bob") + Address(std::string(21, '0'), "1"), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.bytes).has_value(), c.taken) << c.what;
  }
  auto r = Decode(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "bob");
  EXPECT_EQ(r->first.addr, 16777343u);
  EXPECT_EQ(r->first.port, 32830);
  EXPECT_FALSE(r->second);
}

TEST(PeerRecord, SecondAddressWhenItDecodes) {
  const std::string base = Field("bob") + Address("1", "2");
  auto both = Decode(base + Address("3", "4"));
  ASSERT_TRUE(both && both->second);
  EXPECT_EQ(both->second->addr, 3u);
  EXPECT_EQ(both->second->port, 4);
  // A broken second address leaves the reader with its first.
  auto broken = Decode(base + Address("3", "4").substr(0, 3));
  ASSERT_TRUE(broken);
  // The cut address announces 4 bytes and brings 2, so it is dropped without costing the record
  // its first address.
  EXPECT_FALSE(broken->second);
}

TEST(ReaderRecord, LayoutAndNameCut) {
  beaconry::ReaderRecord r;
  r.value1 = 1;
  // Four different bytes make the order visible: they must appear as 4, 3, 2, 1.
  r.value2 = 0x01020304;
  r.value3 = 0xFFFFFFFF;
  r.userId = 77;
  r.mapAddr = address_info(16777343, 32830);
  r.name = "reader-with-a-long-name";
  r.value4 = 9;
  r.mediaAddr = address_info(0, 5);
  const std::string bytes = r.Encode();
  const std::string map = Field("16777343") + Field("32830");
  const std::string media = Field("0") + Field("5");
  // The explicit 16 is needed because the literal contains zero bytes, at the first of which the
  // string would otherwise end. 0x4D is the user id 77.
  const std::string expected = std::string("\1\0\0\0\4\3\2\1\xFF\xFF\xFF\xFF\x4D\0\0\0", 16) + Field(map) +
                               Field("reader-with-a-l") + "\x09" + Field(media);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 20 + map.size() + 15 + media.size());
}

// The reply handler fills the cache the look-up reads; a reader without a liaison address gets
// zeros there, and a failed reply leaves the list as it was.
TEST(TrackerReply, LiaisonAddressOfAReaderWithoutOne) {
  // The reply carries only a status and records; the key they belong to stands in the request, so
  // the handler is given both.
  CCommFrame request(1403, 9);
  request.AddU16Attribute(beaconry::kQueryKind, 0);
  request.AddU32Attribute(beaconry::kQueryKey, 4242);
  CCommFrame reply(1404, 9);
  reply.AddU32Attribute(beaconry::kStatus, 0);
  const std::string record = Field("lonely") + Address("33554442", "41000");
  reply.AddAttribute(beaconry::kPeerRecord, record.data(), static_cast<uint32_t>(record.size()));
  EXPECT_EQ(CBeaconry::Instance()->HandleRsp(&request, &reply, 0), 1);

  // Starting from 9 shows that the zeros are written, not just left over.
  unsigned long ip = 9, ip2 = 9;
  unsigned short port = 9, port2 = 9;
  EXPECT_EQ(QueryTrackerLiaisonAddr("lonely", &ip, &port, &ip2, &port2), 1);
  EXPECT_EQ(ip, 0u);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(ip2, 33554442u);
  EXPECT_EQ(port2, 41000);

  CCommFrame refused(1404, 9);
  refused.AddU32Attribute(beaconry::kStatus, 3);
  EXPECT_EQ(CBeaconry::Instance()->HandleRsp(&request, &refused, 0), 1);
  // The refused reply holds no records, so had it replaced the list, this reader would no longer
  // be found.
  EXPECT_EQ(QueryTrackerLiaisonAddr("lonely", &ip, &port, nullptr, nullptr), 1);
}

}  // namespace
