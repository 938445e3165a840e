// The per-peer UDP link: how it starts by NAT types, what it makes of each datagram shape,
// its re-send schedule, and a large message from the shared channel put together on loopback.
#include "hawser/udp_socket.h"

#include <gtest/gtest.h>

#include "hawser/engine_utils.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/tests/connection_fixture.h"
#include "platform/byte_order.h"
#include "testing/loopback_udp.h"
#include "testing/poll_until.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

using test::RecordingTask;

// The order of the two types matters: own 3 with peer 6 gives a probe and an introduction, own 6
// with peer 3 an introduction and a greeting. In these rows a result of -1 comes with no step at
// all, while own 3 with peer 0 also takes no step but is a success.
TEST(UdpSocketStart, FollowsTheTableOfNatTypes) {
  struct Row {
    int own, peer;
    bool probe, introduction, greeting;
    int result;
  } rows[] = {
      {3, 0, false, false, false, 0},  {0, 4, false, true, false, 0},    {0, 1, false, true, false, 0},
      {5, 1, false, false, true, 0},   {-1, 1, false, false, true, 0},   {1, 4, false, true, false, 0},
      {2, 7, true, true, false, 0},    {3, 4, false, false, false, -1},  {3, 6, true, true, false, 0},
      {4, 2, false, true, true, 0},    {4, 6, false, true, true, 0},     {4, 3, false, false, false, -1},
      {6, 3, false, true, true, 0},    {6, 6, false, false, false, -1},  {5, 2, false, false, false, -1},
      {7, 3, false, false, false, -1}, {-1, 2, false, false, false, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "own " << r.own << ", peer " << r.peer);
    const UdpStartPlan p = PlanUdpStart(r.own, r.peer);
    EXPECT_EQ(p.probe, r.probe);
    EXPECT_EQ(p.introduction, r.introduction);
    EXPECT_EQ(p.greeting, r.greeting);
    EXPECT_EQ(p.result, r.result);
  }
}

// The first byte is the length of the name that follows, 14 characters. The rest is zero up to 63
// bytes, so hash and id stay blank. Size 62 drops only the last zero, which leaves the length as
// the sole difference.
std::vector<uint8_t> OwnGreeting(size_t size = 63) {
  std::vector<uint8_t> g = {14};
  for (char c : std::string("Rivlo protocol")) g.push_back(uint8_t(c));
  g.resize(size, 0);
  return g;
}

// Address and port are expected in network order. The socket gets a plain pointer to the task, so
// the task must be declared first and outlive it.
std::shared_ptr<CUdpSocket> MakeSocket(RecordingTask& task, uint32_t address, uint16_t port) {
  return std::make_shared<CUdpSocket>(std::make_unique<CPeerRecord>(address, port, 1, nullptr), &task);
}

TEST(UdpSocketClassify, SortsDatagramsAndClearsAnsweredMessages) {
  RecordingTask task(0x21);
  auto s = MakeSocket(task, inet_addr("127.0.0.1"), htons(9));
  sockaddr_in from{};
  from.sin_addr.s_addr = inet_addr("127.0.0.1");
  from.sin_port = htons(9);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // 1 means the datagram was taken, 0 that it was passed over and -1 that it was turned down.
    // Taken does not imply handed on: a complete with no matching fragments gives 1 and no event.
    int result;
    int code;  // -2: nothing handed on
  };
  // The length field is counted in two ways. The peer message announces 5 for a datagram of 9
  // bytes, leaving out the field itself, while the complete with id 11 announces 6, its whole
  // size.
  const Case cases[] = {
      {"own greeting", OwnGreeting(), 1, 100},
      {"greeting one byte short", OwnGreeting(62), -1, -2},
      {"three bytes", {0, 3, 0}, 0, -2},
      {"four bytes", {0, 4, 0, 12}, 0, -2},
      {"probe from the peer", rdv::BuildPunch(5), 1, 12},
      {"peer message", {0, 0, 0, 5, 4, 0, 0, 0, 9}, 1, 4},
      {"control of 7 bytes", {0, 0, 0, 7, 11, 7, 0}, -1, -2},
      {"complete without fragments", {0, 0, 0, 6, 11, 7}, 1, -2},
      {"nothing matches", {1, 2, 3, 4, 5, 6, 7}, -1, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one socket and one task, so the check is on the growth of the event count
    // and not on its total.
    const size_t before = task.Count("msg");
    EXPECT_EQ(s->Classify(c.bytes.data(), uint32_t(c.bytes.size()), from), c.result);
    if (c.code == -2) {
      EXPECT_EQ(task.Count("msg"), before);
    } else {
      ASSERT_EQ(task.Count("msg"), before + 1);
      EXPECT_EQ(task.Events().back().code, c.code);
    }
  }
  // A greeting in any state past the second is ignored.
  s->SetPeerState(kPeerRequestOut);
  const auto g = OwnGreeting();
  EXPECT_EQ(s->Classify(g.data(), 63, from), 0);
}

TEST(UdpSocketTimer, ResendsWithDoublingTimeoutsThenDropsThePeer) {
  morvex::test::VirtualClockGuard clock(1000);
  RecordingTask task(0x21);
  auto s = MakeSocket(task, inet_addr("127.0.0.1"), htons(9));
  const auto g = OwnGreeting();
  // The sent greeting stays in the queue while it waits for an answer, which is what the timer
  // works from.
  ASSERT_EQ(s->Send(g.data(), 63, 0), 63);
  ASSERT_EQ(s->QueueSize(), 1u);
  std::vector<uint32_t> resendSeconds;
  // One-second ticks up to 400 s leave room for the last re-send at 384 s and the drop after it;
  // the bound ends the loop if the drop never comes.
  for (uint32_t second = 1; second <= 400 && task.Count("drop") == 0; ++second) {
    plat::VirtualClock::Advance(1000);
    const size_t before = s->QueueSize();
    s->OnTimer();
    // A re-send is recognised by the queue growing during a tick. A timeout has to be exceeded,
    // not just reached, which adds one tick each time: 6 + 1 = 7, 7 + 12 + 1 = 20, 20 + 24 + 1 =
    // 45.
    if (s->QueueSize() > before) resendSeconds.push_back(second);
  }
  // 6, 12, 24, 48, 96 and 192 s apart; the peer goes at the tick after the last.
  EXPECT_EQ(resendSeconds, (std::vector<uint32_t>{7, 20, 45, 94, 191, 384}));
  EXPECT_EQ(task.Count("drop"), 1u);
  // Each re-send doubles the timeout, and by the time the peer is dropped it has passed the limit.
  EXPECT_GT(s->Rto(), CUdpSocket::kRtoLimitMs);

  // The peer's greeting answers ours and a datagram clears the mark: nothing is sent again.
  auto quiet = MakeSocket(task, inet_addr("127.0.0.1"), htons(9));
  quiet->Send(g.data(), 63, 0);
  sockaddr_in from{};
  quiet->Classify(g.data(), 63, from);
  const std::vector<uint8_t> complete = {0, 0, 0, 6, 11, 7};
  quiet->Classify(complete.data(), 6, from);
  // Thirty seconds would cover the re-sends at 7 and 20 s seen above, had the greeting still been
  // waiting.
  for (int i = 0; i < 30; ++i) {
    plat::VirtualClock::Advance(1000);
    quiet->OnTimer();
  }
  // A re-send would have doubled the timeout, so its starting value shows that none took place.
  EXPECT_EQ(quiet->Rto(), CUdpSocket::kRtoStartMs);
}

// The channel wants an owner, but this test looks only at the receiving socket, so what the
// channel reports is dropped.
struct NullSink : IChannelOwner {
  void OnDatagram(int, uint8_t*, uint32_t, const sockaddr_in&, CUdpChannel*) override {}
  void KeepLogin(CUdpChannel*) override {}
};

TEST(UdpSocketReliable, APieceFromTheChannelArrivesWholeOnLoopback) {
  NullSink sink;
  RecordingTask task(0x21);
  auto channel = std::make_shared<CUdpChannel>(nullptr, nullptr, &sink, 0);
  ASSERT_EQ(channel->Connect(), 0);
  auto s = MakeSocket(task, inet_addr("127.0.0.1"), htons(channel->LocalPort()));
  // A full 16 KiB block with its 13-byte header: 16384 + 13 = 16397. That is far more than one
  // network packet carries, so it has to travel in fragments.
  std::vector<uint8_t> piece(16397);
  plat::PutBE32(piece.data(), uint32_t(piece.size() - 4));
  piece[4] = 7;
  // Varying bytes, so that fragments joined in the wrong order or with a gap do not compare equal.
  for (size_t i = 5; i < piece.size(); ++i) piece[i] = uint8_t(i * 13);
  ASSERT_EQ(
      channel->SendTo(piece.data(), uint32_t(piece.size()), inet_addr("127.0.0.1"), htons(s->LocalPort())),
      0);

  // The socket reads what arrives, sends its complete, the channel echoes it.
  const bool done = morvex::test::PollUntil([&] {
    // Both ends are driven from this one loop. The socket has to read and flush its answer before
    // the channel can read it, and several rounds may pass before all fragments are in.
    s->OnRead();
    s->Flush();
    channel->OnRead();
    return !task.Joined(7).empty();
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(task.Joined(7), std::string(piece.begin(), piece.end()));
  EXPECT_EQ(s->Reassemblies(), 0u);
  // Polled and not checked once, because the channel may let go of the link a little after the
  // piece is whole on the other side.
  EXPECT_TRUE(morvex::test::PollUntil([&] { return channel->PeerLinkCount() == 0; }));
  // Stopped while the sink on the stack still exists.
  channel->StopSender();
}

TEST(UdpSocketReceive, FollowsANewSourceOnlyForADatagramItAccepts) {
  RecordingTask task(0x21);
  morvex::test::LoopbackUdp first, other;
  // The socket starts with `first` as its peer; `other` stands for the same peer seen from a new
  // port.
  auto s = MakeSocket(task, first.addr.sin_addr.s_addr, first.addr.sin_port);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = inet_addr("127.0.0.1");
  self.sin_port = htons(s->LocalPort());
  // Sends from the chosen socket and reads at once, without polling. This relies on loopback
  // delivering the datagram before the send returns.
  auto sendFrom = [&](const morvex::test::LoopbackUdp& u, std::vector<uint8_t> d) {
    plat::sendto(u.s, d.data(), int(d.size()), 0, reinterpret_cast<const sockaddr*>(&self), sizeof self);
    s->OnRead();
  };
  // Seven bytes of no known shape, which Classify answers with -1. If they moved the destination,
  // a stray datagram from anywhere could redirect the link.
  sendFrom(other, {1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(s->Destination().sin_port, first.addr.sin_port);
  sendFrom(other, {0, 0, 0, 1, 1});  // unchoke
  EXPECT_EQ(s->Destination().sin_port, other.addr.sin_port);
}

}  // namespace
}  // namespace hawser
