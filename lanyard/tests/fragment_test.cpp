#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "lanyard/CommConst.h"
#include "lanyard/ProtoAdapter.h"
#include "lanyard/ServerList.h"
#include "lanyard/SystemInfo.h"
#include "lanyard/UDPTransport.h"
#include "scrivener/TraceManager.h"

namespace {

// An adapter that keeps what it is asked to send.
class Adapter : public CProtoAdapter {
 public:
  int handle_output(const char* bytes, int len, bool) override {
    out.emplace_back(bytes, bytes + len);
    return len;
  }
  void Adopt(plat::SOCKET s) { socket_ = s; }
  std::vector<std::vector<unsigned char>> out;
};

// A frame of `size` bytes with recognisable contents, split into fragments of `piece` bytes.
struct Split {
  std::vector<unsigned char> whole;
  std::vector<std::vector<unsigned char>> parts;
  Split(uint32_t size, uint32_t piece, uint32_t serial = 1) {
    CCommFrame f(310, serial);
    std::vector<unsigned char> body(size - CCommFrame::kHeaderSize - CCommFrame::kAttrHeaderSize);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<unsigned char>(i * 7 + serial);
    f.AddAttribute(229, body.data(), static_cast<uint32_t>(body.size()));
    uint32_t n = 0;
    const unsigned char* p = f.GetFrameBuffer(n);
    whole.assign(p, p + n);
    for (uint32_t at = 0; at < n; at += piece) parts.emplace_back(p + at, p + std::min(n, at + piece));
  }
};

CCommFrame Fragment(uint32_t group, uint32_t index, const std::vector<unsigned char>& bytes) {
  CCommFrame f(COMM_CONST::UDP_FRAGMENT, index);
  f.AddU32Attribute(COMM_CONST::FRAGMENT_GROUP, group);
  f.AddAttribute(COMM_CONST::FRAGMENT_BYTES, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return f;
}

std::vector<unsigned char> Joined(const Adapter& a, uint32_t n) {
  return {a.JoinedFrame(), a.JoinedFrame() + n};
}

TEST(FragmentTest, JoinsWhateverTheOrderOrRepeats) {
  Split s(3000, 1000);
  ASSERT_EQ(s.parts.size(), 3u);
  const std::vector<std::vector<uint32_t>> orders = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}, {0, 0, 2, 2, 1}};
  for (const auto& order : orders) {
    Adapter a;
    for (size_t k = 0; k < order.size(); ++k) {
      const uint32_t got = a.JoinFragment(Fragment(9, order[k], s.parts[order[k]]));
      if (k + 1 < order.size()) {
        EXPECT_EQ(got, 0u) << "fragment " << order[k] << " completed too early";
      } else {
        ASSERT_EQ(got, 3000u);
        EXPECT_EQ(Joined(a, got), s.whole);
      }
    }
    EXPECT_EQ(a.HeldFragments(), 0u);
    EXPECT_EQ(a.HeldBytes(), 0u);
  }
}

TEST(FragmentTest, InterleavedFramesAreJoinedByTheirGroup) {
  Split x(2500, 1000, 1), y(1800, 700, 2);
  Adapter a;
  EXPECT_EQ(a.JoinFragment(Fragment(100, 1, x.parts[1])), 0u);
  EXPECT_EQ(a.JoinFragment(Fragment(200, 2, y.parts[2])), 0u);
  EXPECT_EQ(a.JoinFragment(Fragment(100, 0, x.parts[0])), 0u);
  EXPECT_EQ(a.JoinFragment(Fragment(200, 0, y.parts[0])), 0u);
  ASSERT_EQ(a.JoinFragment(Fragment(200, 1, y.parts[1])), 1800u);
  EXPECT_EQ(Joined(a, 1800), y.whole);
  ASSERT_EQ(a.JoinFragment(Fragment(100, 2, x.parts[2])), 2500u);
  EXPECT_EQ(Joined(a, 2500), x.whole);
  // The buffer grew to the largest frame and stays that size.
  EXPECT_EQ(a.JoinedCapacity(), 2500u);
}

TEST(FragmentTest, IncompleteAndMalformedFragmentsGiveNothing) {
  Split s(5000, 1000);
  Adapter a;
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(a.JoinFragment(Fragment(5, i, s.parts[i])), 0u);
  EXPECT_EQ(a.HeldFragments(), 4u) << "4000 of the 5000 bytes announced";

  // A repeated fragment 0 while fragment 1 is missing is not kept twice.
  Adapter b;
  EXPECT_EQ(b.JoinFragment(Fragment(6, 0, s.parts[0])), 0u);
  EXPECT_EQ(b.JoinFragment(Fragment(6, 0, s.parts[0])), 0u);
  EXPECT_EQ(b.HeldFragments(), 1u);

  CCommFrame noGroup(COMM_CONST::UDP_FRAGMENT, 0);
  noGroup.AddAttribute(COMM_CONST::FRAGMENT_BYTES, s.parts[0].data(), 1000);
  CCommFrame noBytes(COMM_CONST::UDP_FRAGMENT, 0);
  noBytes.AddU32Attribute(COMM_CONST::FRAGMENT_GROUP, 7);
  CCommFrame shortGroup(COMM_CONST::UDP_FRAGMENT, 0);
  shortGroup.AddU16Attribute(COMM_CONST::FRAGMENT_GROUP, 7);
  shortGroup.AddAttribute(COMM_CONST::FRAGMENT_BYTES, s.parts[0].data(), 1000);
  for (const CCommFrame* f : {&noGroup, &noBytes, &shortGroup}) EXPECT_EQ(b.JoinFragment(*f), 0u);
  EXPECT_EQ(b.HeldFragments(), 1u);
}

TEST(FragmentTest, HostileSendersCannotOverrunOrHoardMemory) {
  Adapter a;
  // A first fragment too short to hold the header it must start with.
  EXPECT_EQ(a.JoinFragment(Fragment(1, 0, {0x36, 0x01, 0, 0})), 0u);
  EXPECT_EQ(a.HeldFragments(), 0u);

  // A header announcing more than a frame may be.
  std::vector<unsigned char> huge = {0x36, 0x01, 0, 0, 0, 1, 0x00, 0x20, 0x00, 0x00, 0xAA};
  EXPECT_EQ(a.JoinFragment(Fragment(2, 0, huge)), 0u);
  EXPECT_EQ(a.HeldFragments(), 0u);

  // Fragments past index 0 that together pass the limit: the group is dropped.
  std::vector<unsigned char> chunk(60000, 0x55);
  uint32_t i = 1;
  for (; i < 40; ++i) {
    a.JoinFragment(Fragment(3, i, chunk));
    EXPECT_LE(a.HeldBytes(), CProtoAdapter::kMaxHeldBytes);
  }
  EXPECT_LT(a.HeldFragments(), 20u);

  // Many groups that never complete: the oldest make room, the total stays bounded.
  for (uint32_t g = 100; g < 200; ++g) {
    a.JoinFragment(Fragment(g, 1, chunk));
    ASSERT_LE(a.HeldBytes(), CProtoAdapter::kMaxHeldBytes);
  }
  // Tiny fragments: the count is bounded too.
  for (uint32_t k = 1; k < 6000; ++k) a.JoinFragment(Fragment(500 + k, 1, {1}));
  EXPECT_LE(a.HeldFragments(), CProtoAdapter::kMaxHeldFragments);

  // A genuine frame still gets through after all that.
  Split s(3000, 1000);
  uint32_t got = 0;
  for (uint32_t k = 0; k < 3; ++k) got = a.JoinFragment(Fragment(42, k, s.parts[k]));
  ASSERT_EQ(got, 3000u);
  EXPECT_EQ(Joined(a, got), s.whole);
}

TEST(FragmentTest, AFrameOfTheLargestSizeIsJoined) {
  Split s(CProtoAdapter::kMaxJoinedFrame, 60000);
  Adapter a;
  uint32_t got = 0;
  for (uint32_t k = 0; k < s.parts.size(); ++k) got = a.JoinFragment(Fragment(8, k, s.parts[k]));
  ASSERT_EQ(got, CProtoAdapter::kMaxJoinedFrame);
  EXPECT_EQ(Joined(a, got), s.whole);
}

TEST(FragmentTest, FragmentsLiveFiftyAgeingSteps) {
  Split s(2000, 1000);
  Adapter a;
  a.JoinFragment(Fragment(1, 0, s.parts[0]));
  for (int step = 1; step < 50; ++step) ASSERT_EQ(a.AgeFragments(step % 2 == 0), 0u) << step;
  a.JoinFragment(Fragment(2, 0, s.parts[0]));  // arrives later, lives longer
  EXPECT_EQ(a.AgeFragments(true), 1u);
  EXPECT_EQ(a.HeldFragments(), 1u);
  EXPECT_EQ(a.HeldBytes(), 1000u);
  // Its group can no longer complete from what is left.
  EXPECT_EQ(a.JoinFragment(Fragment(1, 1, s.parts[1])), 0u);

  // A tunnel ages on every tenth tick of its manager.
  Adapter t;
  t.JoinFragment(Fragment(3, 0, s.parts[0]));
  int ticks = 0;
  while (t.HeldFragments() != 0 && ticks < 1000) {
    t.TickFragments();
    ++ticks;
  }
  EXPECT_EQ(ticks, 500);
}

TEST(FragmentTest, ServerTransportAgesEachTickItsServerLivesAndSaysWhatItDrops) {
  const uint32_t server = htonl(INADDR_LOOPBACK);
  const uint16_t port = htons(9);  // discard: the transport's probes go nowhere
  CServerLiveness liveness;
  liveness.Add(server, port);
  CUDPAdapter udp(server, port, nullptr, &liveness);
  Split s(2000, 1000);
  udp.JoinFragment(Fragment(4, 0, s.parts[0]));

  CTraceManager* log = CTraceManager::Instance();
  log->SetTrace(1);
  log->SetTraceLevel(1);  // the drop is told by the unlevelled line
  testing::internal::CaptureStdout();
  int ticks = 0;
  while (udp.HeldFragments() != 0 && ticks < 100) {
    liveness.MarkAlive(server, port);
    udp.handle_timeout(10);
    ++ticks;
  }
  const std::string traced = testing::internal::GetCapturedStdout();
  log->SetTrace(0);
  log->SetTraceLevel(4);
  CSystemInfo::Instance().SetContacted(false);

  EXPECT_EQ(ticks, 50);
  EXPECT_NE(traced.find("Discard expired comm fragment! len = 1000"), std::string::npos);
}

// Each fragment from the server is told by the unlevelled line with its split frame's serial and
// its index, also at a level that hides the detail lines.
TEST(FragmentTest, ServerTransportTellsEachFragmentsFrameAndIndex) {
  const uint32_t server = htonl(INADDR_LOOPBACK);
  const uint16_t port = htons(9);
  CServerLiveness liveness;
  liveness.Add(server, port);
  CUDPAdapter udp(server, port, nullptr, &liveness);
  ASSERT_EQ(udp.initialize(0, 0), 1);
  sockaddr_in to{};
  socklen_t toLen = sizeof to;
  ASSERT_EQ(getsockname(udp.get_handle(), reinterpret_cast<sockaddr*>(&to), &toLen), 0);
  // Bound to the local address it found, or to every address.
  if (to.sin_addr.s_addr == 0) to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int peer = plat::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(peer, 0);

  CTraceManager* log = CTraceManager::Instance();
  log->SetTrace(1);
  log->SetTraceLevel(1);
  testing::internal::CaptureStdout();
  Split s(2000, 1000);
  const uint32_t group = 0x7654321;
  std::vector<int> results;
  for (uint32_t index : {1u, 0u}) {
    CCommFrame f = Fragment(group, index, s.parts[index]);
    uint32_t n = 0;
    const unsigned char* bytes = f.GetFrameBuffer(n);
    ASSERT_EQ(plat::sendto(peer, bytes, int(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              int(n));
    results.push_back(udp.handle_input(udp.get_handle(), nullptr));
  }
  const std::string traced = testing::internal::GetCapturedStdout();
  log->SetTrace(0);
  log->SetTraceLevel(4);
  plat::closesocket(peer);
  CSystemInfo::Instance().SetContacted(false);

  EXPECT_EQ(results, (std::vector<int>{0, 2000}));
  const size_t first = traced.find("Comm fragment : 124076833,1");
  EXPECT_NE(first, std::string::npos) << traced;
  EXPECT_NE(traced.find("Comm fragment : 124076833,0", first), std::string::npos) << traced;
}

TEST(FragmentTest, TunnelConfirmsAJoinedFrameThreeTimes) {
  Adapter a;
  a.ConfirmJoined(0xA1B2C3D4);
  ASSERT_EQ(a.out.size(), 3u);
  for (const auto& bytes : a.out) {
    EXPECT_EQ(bytes, a.out[0]);
    std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(bytes.data(), bytes.size()));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->GetCmdCode(), COMM_CONST::FRAGMENT_JOINED_ACK);
    uint32_t group = 0;
    ASSERT_TRUE(f->GetU32Attribute(COMM_CONST::UDPSTREAM_ACK_COMPLETE_SEQNO, group));
    EXPECT_EQ(group, 0xA1B2C3D4u);
  }
}

TEST(FragmentTest, BaseAnswersAndClosesItsSocket) {
  int fd = plat::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  {
    CProtoAdapter base;
    CCommHandler& h = base;
    EXPECT_TRUE(h.IsValid());
    EXPECT_FALSE(h.IsContacted());
    EXPECT_EQ(h.get_handle(), plat::INVALID_SOCKET);
    EXPECT_EQ(h.get_frame(), nullptr);
    EXPECT_EQ(h.initialize(1, 2), 0);
    EXPECT_EQ(h.handle_timeout(10), 0);
    EXPECT_EQ(h.send_to("x", 1, 1, 2), 0);
    EXPECT_EQ(h.handle_output("x", 1, true), 0);
    EXPECT_EQ(h.handle_input(3, nullptr), 0);
    EXPECT_EQ(h.handle_close(3), 0);
    EXPECT_FALSE(h.IsWriteBlocked());
  }
  {
    Adapter owner;
    owner.Adopt(fd);
    EXPECT_EQ(owner.get_handle(), fd);
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed with its adapter";
}

// A socket closed twice fails the second time, or, when another thread opened a file or socket
// in between and took the number, closes that one: a reader's /proc file or a pipe of its own.
TEST(FragmentTest, ServerTransportClosesItsSocketOnce) {
  const uint32_t server = htonl(INADDR_LOOPBACK);
  const uint16_t port = htons(9);
  CServerLiveness liveness;
  liveness.Add(server, port);
  auto udp = std::make_unique<CUDPAdapter>(server, port, nullptr, &liveness);
  ASSERT_EQ(udp->initialize(0, 0), 1);
  const plat::SOCKET s = udp->get_handle();
  ASSERT_NE(s, plat::INVALID_SOCKET);
  plat::WSASetLastError(0);
  udp.reset();
  EXPECT_EQ(fcntl(s, F_GETFD), -1) << "closed with its transport";
  EXPECT_EQ(plat::WSAGetLastError(), 0) << "a close failed: the number was closed twice";
  CSystemInfo::Instance().SetContacted(false);
}

}  // namespace
