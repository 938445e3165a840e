// The rendezvous messages byte by byte, and the shared channel's sorting of what arrives.
#include "hawser/rendezvous_messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hawser/udp_channel.h"
#include "platform/byte_order.h"

namespace hawser {
namespace {

// Twenty id bytes and the terminating zero, which C++ requires an array initialised from a literal
// to have room for.
const uint8_t kId[21] = "RiV0222-messagetest0";

// Unscramble works in place, so the tests decode a copy and keep the built message as it was.
std::vector<uint8_t> Copy(const std::vector<uint8_t>& m) { return m; }

TEST(RendezvousMessages, ScramblingRotatesTheBodyAndAppendsTheTail) {
  rdv::LoginFields f{1, 2, inet_addr("10.0.0.5"), htons(6881)};
  // The first two numbers end up in the body as q, and the last one supplies the tail.
  auto m = rdv::BuildSecureLogin(kId, f, 0x4001, 0x7FFF, 0x5A3C);
  // A head of 6, the id of 20, two single bytes, address 4, port 2, q 4 and its check word 2 make
  // 40; the tail adds 4.
  ASSERT_EQ(m.size(), 44u);
  // The low twelve bits are the length, 0x02C = 44, and 0x1000 marks the body as scrambled. The
  // head itself stays readable.
  EXPECT_EQ(plat::GetBE16(m.data()), 0x102C);
  EXPECT_EQ(plat::GetBE16(m.data() + 2), rdv::kSecureLogin);
  EXPECT_EQ(std::vector<uint8_t>(m.end() - 4, m.end()),
            (std::vector<uint8_t>{0x5A, 0x3C, 0x5A ^ 0x3C, 0x5A}));
  // Rotating bytes 6..43 of the received copy left by 3 restores bytes 6..39.
  auto back = Copy(m);
  rdv::Unscramble(back.data(), back.size());
  EXPECT_EQ(std::memcmp(back.data() + 6, kId, 20), 0);
  EXPECT_EQ(back[26], 1);
  EXPECT_EQ(back[27], 2);
  uint32_t local;
  // Copied without conversion, because the address travels in network order just as inet_addr
  // returns it.
  std::memcpy(&local, back.data() + 28, 4);
  EXPECT_EQ(local, inet_addr("10.0.0.5"));
  EXPECT_EQ(plat::GetBE16(back.data() + 32), 6881);
  // q = r1 << 16 | r2 and its check word.
  const uint32_t q = plat::GetBE32(back.data() + 34);
  EXPECT_EQ(q, 0x40017FFFu);
  // For this q the check bytes are 0xFF & 0x40 = 0x40 and 0x7F ^ 0x01 = 0x7E.
  EXPECT_EQ(back[38], (q & 0xFF) & (q >> 24));
  EXPECT_EQ(back[39], ((q >> 8) ^ (q >> 16)) & 0xFF);

  // With a body of one byte the rotation can be followed by hand: 0x81 turned left by 5 is 0x30,
  // and the 3 of Unscramble complete the eight bits and bring 0x81 back.
  uint8_t one[7] = {0, 7, 0, 1, 0, 0, 0x81};
  rdv::RotateBody(one, 7, 5);
  EXPECT_EQ(one[6], 0x30);
  rdv::Unscramble(one, 7);
  EXPECT_EQ(one[6], 0x81);
}

TEST(RendezvousMessages, LayoutsAndByteOrders) {
  uint8_t hash[20];
  std::memset(hash, 0xAB, 20);
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    uint16_t word0, type;
    // Bytes 4 and 5 are compared one by one because the order differs by message: task number
    // 0x0102 goes out as 1, 2 in the peer query but as 2, 1 in the task event.
    uint8_t word2[2];
  };
  const Case cases[] = {
      {"plain login", rdv::BuildLogin(kId, {1, 0, 0, 0}), 34, rdv::kLogin, {0, 0}},
      {"logout", rdv::BuildLogout(kId, 0x4000), 0x1000 + 30, rdv::kLogout, {0, 0}},
      {"keep-alive", rdv::BuildKeepAlive(kId, 0x4000), 0x1000 + 30, rdv::kKeepAlive, {0, 0}},
      {"peer query",
       rdv::BuildPeerQuery(0x0102, kId, 9, 3, hash, 0x4000),
       0x1000 + 52,
       rdv::kPeerQuery,
       {1, 2}},
      {"task event",
       rdv::BuildTaskEvent(0x0102, kId, 1, 4, hash, 0x01020304, 5, 0x4000),
       0x1000 + 68,
       rdv::kTaskEvent,
       {2, 1}},
      {"share list", rdv::BuildShareList(7, kId, {hash, hash}, 0x4000), 0x1000 + 71, rdv::kShareList, {0, 7}},
      {"punch", rdv::BuildPunch(9), 6, rdv::kPunch, {0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.msg.size(), 6u);
    EXPECT_EQ(plat::GetBE16(c.msg.data()), c.word0);
    EXPECT_EQ(plat::GetBE16(c.msg.data() + 2), c.type);
    EXPECT_EQ(c.msg[4], c.word2[0]);
    EXPECT_EQ(c.msg[5], c.word2[1]);
    // Holds for plain and scrambled messages alike, since the mask removes the 0x1000 mark.
    EXPECT_EQ(c.msg.size(), size_t(c.word0 & 0x0FFF));
  }
  // Taken by position, so a new row placed ahead of the peer query or the task event would shift
  // these indices.
  auto query = Copy(cases[3].msg);
  rdv::Unscramble(query.data(), query.size());
  EXPECT_EQ(query[26], 9);
  EXPECT_EQ(query[27], 3);
  EXPECT_EQ(std::memcmp(query.data() + 28, hash, 20), 0);
  auto event = Copy(cases[4].msg);
  rdv::Unscramble(event.data(), event.size());
  EXPECT_EQ(event[27], 4);
  // These two numbers are little-endian, unlike the length and type in the head.
  EXPECT_EQ(plat::GetLE32(event.data() + 52), 0x01020304u);
  EXPECT_EQ(plat::GetLE32(event.data() + 60), 5u);
}

TEST(RendezvousMessages, RepliesShorterThanTheirLastFieldAreRefused) {
  std::vector<uint8_t> reply(35, 0);
  // Byte 26 is the result, and it decides how long the reply must be: 35 bytes for a login that
  // succeeded, 33 for a redirect and 27 for the others.
  reply[26] = rdv::kLoginOk;
  rdv::LoginReply r;
  EXPECT_TRUE(rdv::ReadLoginReply(reply.data(), 35, &r));
  EXPECT_FALSE(rdv::ReadLoginReply(reply.data(), 34, &r));  // interval cut
  reply[26] = rdv::kLoginRedirect;
  EXPECT_TRUE(rdv::ReadLoginReply(reply.data(), 33, &r));
  EXPECT_FALSE(rdv::ReadLoginReply(reply.data(), 32, &r));
  reply[26] = 7;  // other results carry nothing more
  EXPECT_TRUE(rdv::ReadLoginReply(reply.data(), 27, &r));
  EXPECT_FALSE(rdv::ReadLoginReply(reply.data(), 26, &r));

  std::vector<uint8_t> order(55, 0);
  rdv::ConnectOrder o;
  EXPECT_TRUE(rdv::ReadConnectOrder(order.data(), 55, &o));
  EXPECT_FALSE(rdv::ReadConnectOrder(order.data(), 54, &o));

  // Peer lists: only whole 33-byte entries after the 3-byte head.
  std::vector<uint8_t> list(9 + 2 * 33 + 20, 0);
  // The head lies at bytes 6 to 8 and its middle byte is the `next` value checked below. The 20
  // bytes behind the two entries are too few for a third and are left out without failing the
  // list.
  list[7] = 0xFF;
  uint8_t result = 1, next = 0;
  std::vector<rdv::PeerListEntry> entries;
  ASSERT_TRUE(rdv::ReadPeerList(list.data(), list.size(), &result, &next, &entries));
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(next, 0xFF);
  EXPECT_FALSE(rdv::ReadPeerList(list.data(), 8, &result, &next, &entries));
}

// Records what the channel hands on.
struct Sink : IChannelOwner {
  // Code and length are enough to tell how a datagram was sorted.
  std::vector<std::pair<int, size_t>> got;
  void OnDatagram(int code, uint8_t*, uint32_t length, const sockaddr_in&, CUdpChannel*) override {
    got.push_back({code, length});
  }
  void KeepLogin(CUdpChannel*) override {}
};

TEST(UdpChannel, SortsDatagramsByTheirShape) {
  Sink sink;
  // Classify is given its bytes directly, so the channel needs no peer record here.
  CUdpChannel channel(nullptr, nullptr, &sink, 0);
  sockaddr_in from{};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int code;  // -2: nothing handed on
  };
  std::vector<uint8_t> greeting = {14};
  for (char c : std::string("Rivlo protocol")) greeting.push_back(uint8_t(c));
  greeting.resize(63, 0);
  std::vector<uint8_t> otherName = greeting;
  // Changes one letter of the name; first byte and size still match, so the name alone turns it
  // away.
  otherName[5] = 'X';
  // Two shapes are told apart by where the length stands. The rendezvous one has the full size in
  // its first 16 bits and the code in the next: 0, 6, 0, 12 is six bytes with code 12. A peer
  // message has a 32-bit length that leaves out itself: 5 + 4 = 9 bytes, with id 2 as its code.
  const Case cases[] = {
      {"own greeting", greeting, 100},
      {"greeting of another protocol", otherName, -2},
      {"four bytes", {0, 4, 0, 12}, -2},
      {"rendezvous shape", {0, 6, 0, 12, 0, 1}, 12},
      {"scrambled mark", {0x10, 6, 0x10, 0x03, 0, 1}, -2},
      {"peer message", {0, 0, 0, 5, 2, 0, 0, 0, 0}, 2},
      {"reliable control", {0, 0, 0, 6, 11, 7}, -2},
      {"fragment on a channel", {0, 0, 0, 9, 7, 0, 0, 0, 1}, -2},
      {"nothing matches", {1, 2, 3, 4, 5, 6, 7}, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.got.clear();
    // Classify takes a writable buffer, so it gets a copy of the constant case.
    std::vector<uint8_t> b = c.bytes;
    channel.Classify(b.data(), uint32_t(b.size()), from);
    if (c.code == -2) {
      EXPECT_TRUE(sink.got.empty());
    } else {
      ASSERT_EQ(sink.got.size(), 1u);
      EXPECT_EQ(sink.got[0].first, c.code);
      EXPECT_EQ(sink.got[0].second, b.size());
    }
  }
}

TEST(UdpChannel, QueuesOnlyWholeDatagramsToRealAddresses) {
  Sink sink;
  CUdpChannel channel(std::make_unique<CPeerRecord>(inet_addr("127.0.0.1"), htons(8080), 0, nullptr), nullptr,
                      &sink, 0);
  std::vector<uint8_t> m(kLargestWholeMessage + 1, 1);
  EXPECT_EQ(channel.SendTo(m.data(), kLargestWholeMessage, inet_addr("127.0.0.2"), htons(7000)),
            int(kLargestWholeMessage));
  // Longer ones take the reliable scheme instead of a queue.
  EXPECT_EQ(channel.SendTo(m.data(), kLargestWholeMessage + 1, inet_addr("127.0.0.2"), htons(7000)), 0);
  // A zero address or a zero port is refused, each on its own.
  EXPECT_EQ(channel.SendTo(m.data(), 6, 0, htons(7000)), -1);
  EXPECT_EQ(channel.SendTo(m.data(), 6, inet_addr("127.0.0.2"), 0), -1);
  EXPECT_EQ(channel.SendProbeTo(inet_addr("127.0.0.1"), htons(8080)), 6);  // the server's queue
  // Only the first SendTo left an entry here: the long message bypassed the queue, the two refused
  // ones added nothing, and the probe went to the server's.
  EXPECT_EQ(channel.PeerQueueSize(), 1u);
  EXPECT_EQ(channel.ServerQueueSize(), 1u);
  EXPECT_EQ(channel.Send(m.data(), kMaxDatagram + 1, 1), -1);
}

}  // namespace
}  // namespace hawser
