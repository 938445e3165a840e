// Large peer messages over UDP: fragments, missing lists, re-sends and putting them together,
// first over an in-memory pipe, then through the shared channel on loopback.
#include "hawser/udp_reliable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

#include "hawser/udp_channel.h"
#include "platform/byte_order.h"
#include "testing/loopback_udp.h"

namespace hawser {
namespace {

using plat::GetBE16;
using plat::GetBE32;

// A peer message of `length` bytes: its length word, id `id`, then a counting pattern.
Datagram PeerMessage(uint32_t length, uint8_t id) {
  Datagram m(length);
  plat::PutBE32(m.data(), length - 4);
  m[4] = id;
  for (uint32_t i = 5; i < length; ++i) m[i] = uint8_t(i * 7 + i / 251);
  return m;
}

std::vector<Datagram> DrainAll(CUdpMessage& m) {
  std::vector<Datagram> out;
  Datagram d;
  while (m.Front(&d)) {
    out.push_back(d);
    m.PopFront();
  }
  return out;
}

Datagram Fragment(uint8_t channel, bool more, uint16_t index, uint32_t payload, uint8_t fill = 0x55) {
  Datagram d(kFragmentHeader + payload, fill);
  plat::PutBE32(d.data(), uint32_t(d.size()));
  d[4] = channel;
  d[5] = more ? 1 : 0;
  plat::PutBE16(d.data() + 6, index);
  return d;
}

TEST(UdpReliable, APieceMessageBecomesSeventeenFragments) {
  const Datagram piece = PeerMessage(16397, 7);
  CUdpMessage m(7, piece.data(), uint32_t(piece.size()));
  auto fragments = DrainAll(m);
  ASSERT_EQ(fragments.size(), 17u);
  for (size_t i = 0; i < 17; ++i) {
    SCOPED_TRACE(i);
    const Datagram& f = fragments[i];
    EXPECT_EQ(GetBE32(f.data()), f.size());
    EXPECT_EQ(f[4], 7);
    EXPECT_EQ(GetBE16(f.data() + 6), i);
    EXPECT_EQ(f.size(), i < 16 ? 1032u : 21u);
    EXPECT_EQ(f[5], i < 16 ? 1 : 0);
    EXPECT_TRUE(std::equal(f.begin() + 8, f.end(), piece.begin() + i * 1024));
  }
  // A message of whole fragments ends with a full last fragment.
  const Datagram even = PeerMessage(2048, 7);
  CUdpMessage two(7, even.data(), uint32_t(even.size()));
  auto halves = DrainAll(two);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[1].size(), 1032u);
  EXPECT_EQ(halves[1][5], 0);
}

TEST(UdpReliable, MissingListsNameLostFragmentsAndTheSenderQueuesThemOnce) {
  const Datagram piece = PeerMessage(16397, 7);
  struct Case {
    const char* name;
    int lost;                        // index lost on the way
    std::vector<uint16_t> expected;  // what the first missing-list pass asks for
  } cases[] = {
      {"fragment 5", 5, {5}},
      {"the last fragment", 16, {kAskForLast}},
      {"nothing", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUdpMessage m(7, piece.data(), uint32_t(piece.size()));
    CUdpReassembly r;
    CUdpReassembly::Added lastAdded = CUdpReassembly::Added::kIgnored;
    for (auto& f : DrainAll(m))
      if (GetBE16(f.data() + 6) != c.lost) lastAdded = r.AddFragment(f.data(), uint32_t(f.size()), 0);
    if (c.lost >= 0) {
      auto lists = r.MissingLists(1, 10000);
      ASSERT_EQ(lists.size(), 1u);
      EXPECT_EQ(lists[0], c.lost == 16 ? BuildAskForLast(7) : BuildMissingList(7, c.expected));
      // Asked twice before the re-send went out: queued once only.
      EXPECT_EQ(m.Requeue(lists[0].data() + 6, uint32_t(c.expected.size())), 1);
      EXPECT_EQ(m.Requeue(lists[0].data() + 6, uint32_t(c.expected.size())), 0);
      auto again = DrainAll(m);
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(GetBE16(again[0].data() + 6), c.lost);
      lastAdded = r.AddFragment(again[0].data(), uint32_t(again[0].size()), 2);
    }
    EXPECT_EQ(lastAdded, CUdpReassembly::Added::kAllHeld);
    EXPECT_EQ(r.MissingLists(3, 10000), std::vector<Datagram>{BuildComplete(7)});
    EXPECT_EQ(r.Assemble(7), piece);
    EXPECT_EQ(r.Channels(), 0u);
  }
}

TEST(UdpReliable, HostileFragmentsAreIgnored) {
  using Added = CUdpReassembly::Added;
  struct Case {
    const char* name;
    std::vector<Datagram> before;  // accepted first
    Datagram fragment;
    Added expected;
  };
  const Case cases[] = {
      {"header only", {}, Fragment(1, false, 0, 0), Added::kIgnored},
      {"over one datagram", {}, Fragment(1, true, 0, 1025), Added::kIgnored},
      {"short fragment that says more follow", {}, Fragment(1, true, 0, 1000), Added::kIgnored},
      {"more byte other than 0 or 1",
       {},
       [] {
         auto f = Fragment(1, true, 0, 1024);
         f[5] = 2;
         return f;
       }(),
       Added::kIgnored},
      {"index beyond the largest message", {}, Fragment(1, true, 256, 1024), Added::kIgnored},
      {"duplicate index", {Fragment(1, true, 3, 1024)}, Fragment(1, true, 3, 1024), Added::kIgnored},
      {"beyond the last", {Fragment(1, false, 2, 10)}, Fragment(1, true, 3, 1024), Added::kIgnored},
      {"a second last", {Fragment(1, false, 2, 10)}, Fragment(1, false, 1, 10), Added::kIgnored},
      {"a last below held fragments",
       {Fragment(1, true, 4, 1024)},
       Fragment(1, false, 2, 10),
       Added::kIgnored},
      {"a fifth channel",
       {Fragment(1, true, 0, 1024), Fragment(2, true, 0, 1024), Fragment(3, true, 0, 1024),
        Fragment(4, true, 0, 1024)},
       Fragment(5, true, 0, 1024),
       Added::kIgnored},
      {"a fourth channel",
       {Fragment(1, true, 0, 1024), Fragment(2, true, 0, 1024), Fragment(3, true, 0, 1024)},
       Fragment(4, true, 0, 1024),
       Added::kStored},
      {"a one-fragment message", {}, Fragment(1, false, 0, 9), Added::kAllHeld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUdpReassembly r;
    for (auto& f : c.before) ASSERT_NE(r.AddFragment(f.data(), uint32_t(f.size()), 0), Added::kIgnored);
    EXPECT_EQ(r.AddFragment(c.fragment.data(), uint32_t(c.fragment.size()), 0), c.expected);
  }
}

TEST(UdpReliable, AssemblyNeedsEveryFragmentAndAMatchingLengthWord) {
  // A length word that claims more than the fragments hold: nothing is handed on.
  CUdpReassembly r;
  auto f0 = Fragment(9, true, 0, 1024);
  plat::PutBE32(f0.data() + 8, 5000);
  auto f1 = Fragment(9, false, 1, 100);
  r.AddFragment(f0.data(), uint32_t(f0.size()), 0);
  EXPECT_TRUE(r.Assemble(9).empty());  // the last is missing: wait
  EXPECT_EQ(r.Channels(), 1u);
  r.AddFragment(f1.data(), uint32_t(f1.size()), 0);
  EXPECT_TRUE(r.Assemble(9).empty());
  EXPECT_EQ(r.Channels(), 0u);
  EXPECT_TRUE(r.Assemble(3).empty());  // no state at all

  // A state without progress goes at the next pass after the stale time; a fresh one stays.
  auto a = Fragment(1, true, 0, 1024), b = Fragment(2, true, 0, 1024);
  r.AddFragment(a.data(), uint32_t(a.size()), 1000);
  r.AddFragment(b.data(), uint32_t(b.size()), 8000);
  auto lists = r.MissingLists(9001, 8000);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], BuildAskForLast(2));
  EXPECT_EQ(r.Channels(), 1u);
}

TEST(UdpReliable, LossyPipeDeliversIdenticalMessages) {
  // Fragments and control datagrams alike lost at 0, 1 and 5 %; missing-list passes repeat
  // until the message is whole.
  for (int lossPercent : {0, 1, 5}) {
    SCOPED_TRACE(lossPercent);
    std::mt19937 rng(uint32_t(lossPercent) + 11);
    auto lost = [&] { return int(rng() % 100) < lossPercent; };
    for (uint32_t length : {1033u, 16397u, 196608u}) {
      const Datagram message = PeerMessage(length, 20);
      CUdpMessage m(20, message.data(), length);
      CUdpReassembly r;
      Datagram whole;
      for (uint32_t now = 0; now < 1000 && whole.empty(); ++now) {
        for (auto& f : DrainAll(m))
          if (!lost()) r.AddFragment(f.data(), uint32_t(f.size()), now);
        for (auto& control : r.MissingLists(now, 100000)) {
          if (lost()) continue;
          if (control.size() == 6) {  // the complete, echoed by the server
            if (!lost()) whole = r.Assemble(20);
          } else {
            m.Requeue(control.data() + 6, uint32_t(control.size() - 6) / 2);
          }
        }
      }
      EXPECT_EQ(whole, message) << length;
    }
  }
}

// The channel's half: classifier tests 5 and 6 and the pump on a real socket.
struct NullSink : IChannelOwner {
  void OnDatagram(int, uint8_t*, uint32_t, const sockaddr_in&, CUdpChannel*) override {}
  void KeepLogin(CUdpChannel*) override {}
};

std::vector<Datagram> ReceiveAll(const morvex::test::LoopbackUdp& peer) {
  std::vector<Datagram> out;
  uint8_t buf[1600];
  for (;;) {
    const int r = plat::recvfrom(peer.s, buf, sizeof buf, 0, nullptr, nullptr);
    if (r <= 0) return out;
    out.emplace_back(buf, buf + r);
  }
}

TEST(UdpChannelReliable, SendsFragmentsResendsMissingOnesAndForgetsCompletedMessages) {
  NullSink sink;
  CUdpChannel channel(nullptr, nullptr, &sink, 0);
  morvex::test::LoopbackUdp peer;
  const uint32_t address = peer.addr.sin_addr.s_addr;
  const uint16_t port = peer.addr.sin_port;

  // 1032 bytes go whole; 1033 as two fragments.
  const Datagram whole = PeerMessage(1032, 7);
  EXPECT_EQ(channel.SendTo(whole.data(), 1032, address, port), 1032);
  EXPECT_EQ(channel.PeerQueueSize(), 1u);
  const Datagram large = PeerMessage(3000, 7);
  EXPECT_EQ(channel.SendTo(large.data(), 3000, address, port), 0);
  EXPECT_EQ(channel.FragmentsWaiting(address, port), 3u);

  // One fragment per message per pass.
  EXPECT_TRUE(channel.PumpPass());
  EXPECT_EQ(ReceiveAll(peer).size(), 1u);
  while (channel.PumpPass()) {
  }
  auto fragments = ReceiveAll(peer);
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(GetBE16(fragments[1].data() + 6), 2);

  sockaddr_in from = peer.addr;
  auto classify = [&](Datagram d) { return channel.Classify(d.data(), uint32_t(d.size()), from); };
  // Refused control shapes, and a list from another address changes nothing.
  EXPECT_EQ(classify(Fragment(7, true, 0, 0)), -1);  // byte 4 not 11 with the length word
  Datagram seven = BuildMissingList(7, {1});
  seven.pop_back();
  plat::PutBE32(seven.data(), 7);
  EXPECT_EQ(classify(seven), -1);
  sockaddr_in stranger = peer.addr;
  stranger.sin_port = htons(ntohs(stranger.sin_port) ^ 1);
  Datagram missing = BuildMissingList(7, {1, 1000});
  channel.Classify(missing.data(), uint32_t(missing.size()), stranger);
  EXPECT_EQ(channel.FragmentsWaiting(address, port), 0u);

  // The missing list of the right peer queues fragment 1 again, an unknown index is ignored.
  EXPECT_EQ(classify(missing), 0);
  EXPECT_EQ(channel.FragmentsWaiting(address, port), 1u);
  channel.PumpPass();
  auto resent = ReceiveAll(peer);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(GetBE16(resent[0].data() + 6), 1);

  // The complete goes back to the peer and the link is gone.
  EXPECT_EQ(classify(BuildComplete(7)), 0);
  EXPECT_EQ(channel.PeerQueueSize(), 2u);
  EXPECT_EQ(channel.PeerLinkCount(), 0u);

  // A greeting from the address drops its unfinished messages.
  EXPECT_EQ(channel.SendTo(large.data(), 3000, address, port), 0);
  EXPECT_EQ(channel.PeerLinkCount(), 1u);
  Datagram greeting = {14};
  for (char c : std::string("Rivlo protocol")) greeting.push_back(uint8_t(c));
  greeting.resize(63, 0);
  classify(greeting);
  EXPECT_EQ(channel.PeerLinkCount(), 0u);
}

}  // namespace
}  // namespace hawser
