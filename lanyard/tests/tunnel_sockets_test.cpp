// The layer's tunnel sockets and the tunnel manager: sockets shared per port, bad datagrams
// dropped alone while the registration stays, ports handed out and released; tunnels made,
// kept, replaced and removed, and relay frames from the server routed to them. Last, the layer
// itself under the virtual clock: its 300 ms timer binds a new tunnel's socket and the tunnel's
// punch request leaves through it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommConst.h"
#include "lanyard/CommLayProxy.h"
#include "lanyard/CommLayer.h"
#include "lanyard/LocalAddress.h"
#include "lanyard/P2PRecords.h"
#include "lanyard/Reactor.h"
#include "lanyard/SystemInfo.h"
#include "lanyard/TunnalManager.h"
#include "lanyard/TunnelSockets.h"
#include "lanyard/UDPTunnal.h"
#include "lanyard/tests/tunnel_frames.h"
#include "testing/emulator_client.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/sandbox.h"
#include "testing/virtual_clock.h"

namespace attr = lanyard::p2p_attr;

namespace {

uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

void SendTo(uint16_t portHost, const std::string& bytes) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = morvex::test::LoopbackAddress(portHost);
  ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(s);
}

using lanyard_test::RouteInfo;
using lanyard_test::Wire;

// A frame from the peer named `name`, marked with `mark` (attribute 300).
std::string FromPeer(const char* name, const std::string& mark) {
  CCommFrame f(4242, 1);
  f.AddAttribute(300, mark.data(), static_cast<uint32_t>(mark.size()));
  const std::string route = RouteInfo(name);
  f.AddAttribute(attr::kP2PRoute, route.data(), static_cast<uint32_t>(route.size()));
  return Wire(f);
}

// Collects delivered frames from the reactor's thread.
class WaitingSink : public ITunnalSink {
 public:
  void Deliver(const unsigned char* frame, uint32_t length) override {
    std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(frame, length));
    std::string mark;
    if (f) f->GetStringAttribute(300, mark);
    std::lock_guard<std::mutex> g(m_);
    marks_.push_back(mark);
    cv_.notify_all();
  }
  // Waits (bounded, real time: the reactor's socket wait is real) for the n-th delivery.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait_for(g, std::chrono::seconds(10), [&] { return marks_.size() >= n; });
    return marks_;
  }
  std::vector<std::string> Now() {
    std::lock_guard<std::mutex> g(m_);
    return marks_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> marks_;
};

// A delivery on the reactor's thread holds a use of its tunnel until the call returns, which
// may be just after the sink has seen the frame: wait (bounded, real time) for it to let go.
int SettledUseCount(CUDPTunnal* t, int expected) {
  for (int i = 0; i < 10000 && t->UseCount() != expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t->UseCount();
}

CUDPTunnal* NewTunnel(const char* name, WaitingSink* sink = nullptr) {
  liaison_address liaison;
  liaison.addr = Ip("127.0.0.1");
  liaison.port = htons(9);  // never written to here: the tunnels are open or idle without ticks
  CUDPTunnal* t = new CUDPTunnal(liaison, address_info(Ip("127.0.0.7"), htons(40000)), name, 0);
  if (sink != nullptr) t->SetSink(sink);
  return t;
}

class TunnelSocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CSystemInfo::Instance().Reset();
    lanyard::SeedLocalAddress("127.0.0.1");
    loop_ = std::thread([this] { reactor_.run_event_loop(); });
    // An end before the loop began would be lost and the loop would never return.
    for (int i = 0; i < 10000 && !reactor_.IsRunning(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(reactor_.IsRunning());
  }
  void TearDown() override {
    sockets_.reset();
    reactor_.end_event_loop();
    loop_.join();
    lanyard::ResetLocalAddressCache();
  }
  CReactor reactor_;
  std::thread loop_;
  std::unique_ptr<CTunnelSockets> sockets_ = std::make_unique<CTunnelSockets>(&reactor_);
};

TEST_F(TunnelSocketsTest, TunnelsOfOnePortShareASocketAndABadDatagramCostsOnlyItself) {
  WaitingSink sink;
  CUDPTunnal* bob = NewTunnel("bob", &sink);
  CUDPTunnal* carol = NewTunnel("carol", &sink);
  bob->SetStateForTest(CUDPTunnal::kOpen);
  carol->SetStateForTest(CUDPTunnal::kOpen);
  const uint16_t port = morvex::test::FreeLoopbackPort(SOCK_DGRAM);
  sockets_->AttachTunnal(bob, port);
  sockets_->AttachTunnal(carol, port);
  EXPECT_FALSE(bob->HasSocket()) << "bound at the upkeep, not before";
  sockets_->Upkeep();
  ASSERT_TRUE(bob->HasSocket());
  EXPECT_EQ(bob->get_handle(), carol->get_handle());
  EXPECT_EQ(sockets_->SocketCount(), 1u);
  EXPECT_EQ(sockets_->PortOf(bob->get_handle()), port);
  EXPECT_EQ(bob->UseCount(), 2);

  // Each of these is dropped; the good datagram after them still arrives.
  CCommFrame noRoute(4242, 1);
  std::string longer = FromPeer("carol", "x");
  longer[9] = static_cast<char>(longer[9] + 1);  // the header claims one byte more
  CCommFrame badRoute(4242, 1);
  const std::string sixteen = std::string("\x10\x00\x00", 3) + std::string(16, 'c');
  badRoute.AddAttribute(attr::kP2PRoute, sixteen.data(), static_cast<uint32_t>(sixteen.size()));
  const std::string bad[] = {
      std::string("\x01\x02\x03\x04\x05", 5),  // shorter than a header
      std::string(9, '\0'),
      longer,
      Wire(noRoute),
      Wire(badRoute),
      FromPeer("dave", "nobody's"),         // no tunnel of that name
      FromPeer("carol", "").substr(0, 12),  // cut
  };
  for (const std::string& b : bad) SendTo(port, b);
  SendTo(port, FromPeer("carol", "to carol"));
  SendTo(port, FromPeer("bob", "to bob"));
  EXPECT_EQ(sink.WaitFor(2), (std::vector<std::string>{"to carol", "to bob"}));

  // A detached tunnel no longer hears its port; the socket stays for the other one.
  sockets_->DetachTunnal(bob);
  sockets_->Upkeep();
  EXPECT_FALSE(sockets_->IsAttached(bob));
  EXPECT_EQ(SettledUseCount(bob, 1), 1);
  EXPECT_EQ(sockets_->SocketCount(), 1u);
  SendTo(port, FromPeer("bob", "lost"));
  SendTo(port, FromPeer("carol", "still"));
  EXPECT_EQ(sink.WaitFor(3).back(), "still");
  EXPECT_EQ(sink.Now().size(), 3u);

  // The port's socket goes to whoever asks for it; an unknown port gives -1.
  EXPECT_EQ(sockets_->ReleaseRTPPort(static_cast<uint16_t>(port + 1)), plat::INVALID_SOCKET);
  const plat::SOCKET carolsSocket = carol->get_handle();
  const plat::SOCKET released = sockets_->ReleaseRTPPort(port);
  EXPECT_EQ(released, carolsSocket);
  EXPECT_EQ(sockets_->SocketCount(), 0u);
  // The handle is the caller's: the tunnel that used it no longer writes to it.
  EXPECT_FALSE(carol->HasSocket());
  EXPECT_FALSE(sockets_->IsAttached(carol));
  CCommFrame hello(4242, 3);
  EXPECT_LE(carol->handle_output(reinterpret_cast<const char*>(Wire(hello).data()),
                                 static_cast<int>(Wire(hello).size()), false),
            0);
  EXPECT_EQ(sockets_->ReleaseRTPPort(port), plat::INVALID_SOCKET);
  sockets_.reset();  // the layer lets go of its tunnels; the released socket is not closed
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(released, reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(ntohs(a.sin_port), port);
  ::close(released);
  EXPECT_EQ(SettledUseCount(carol, 1), 1);
  bob->Release();
  carol->Release();
}

TEST_F(TunnelSocketsTest, PortZeroAsksTheKernelAndATakenPortLeavesTheTunnelUnbound) {
  CUDPTunnal* any = NewTunnel("any");
  sockets_->AttachTunnal(any, 0);
  // A port that someone else holds.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = Ip("127.0.0.1");
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  CUDPTunnal* taken = NewTunnel("taken");
  sockets_->AttachTunnal(taken, ntohs(a.sin_port));
  sockets_->Upkeep();

  ASSERT_TRUE(any->HasSocket());
  EXPECT_NE(sockets_->PortOf(any->get_handle()), 0) << "the kernel's port is known";
  EXPECT_FALSE(taken->HasSocket());
  EXPECT_FALSE(sockets_->IsAttached(taken));
  EXPECT_EQ(taken->UseCount(), 1) << "the attachment's use went back";
  // A tunnel without a socket does nothing on its ticks.
  for (int i = 0; i < 20; ++i) taken->Punch();
  EXPECT_EQ(taken->State(), CUDPTunnal::kIdle);
  ::close(holder);
  any->Release();
  taken->Release();
}

// Records what the manager hands to the layer.
class RecordingHost : public ITunnalHost {
 public:
  ~RecordingHost() override {
    for (CUDPTunnal* t : held) t->Release();
  }
  bool AttachTunnal(CUDPTunnal* tunnel, uint16_t port) override {
    tunnel->AddRef();
    held.push_back(tunnel);
    attached.push_back(std::string(tunnel->Name()) + ":" + std::to_string(port));
    return true;
  }
  void DetachTunnal(CUDPTunnal* tunnel) override {
    detached.push_back(tunnel->Name());
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (*it == tunnel) {
        held.erase(it);
        tunnel->Release();
        break;
      }
    }
  }
  void ProcessAttachments() override { ++processed; }
  std::vector<CUDPTunnal*> held;
  std::vector<std::string> attached, detached;
  int processed = 0;
};

p2p_createinfo Info(const char* name, const char* liaison, const char* peer) {
  p2p_createinfo info;
  lanyard::CopyPeerName(info.name, name);
  info.liaisonAddr = Ip(liaison);
  info.liaisonPort = htons(16000);
  info.peerAddr = Ip(peer);
  info.peerPort = htons(30000);
  return info;
}

class TunnalManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CSystemInfo::Instance().Reset();
    CSystemInfo::Instance().SetOwnName("alice");
    CSystemInfo::Instance().SetSysReady(true);
    manager_.SetHost(&host_);
  }
  void TearDown() override {
    manager_.DestroyAll();
    CSystemInfo::Instance().Reset();
  }
  // A relay frame from the server carrying `inner`, from the peer at `location`.
  std::string Relay(const CCommFrame& inner, const p2p_location& location, bool withRoute = true) {
    CCommFrame f(COMM_CONST::RELAY_FRAME, 31);
    if (withRoute) {
      route_record r;
      r.firstAddr = Ip("10.9.0.2");
      r.firstPort = htons(32000);
      std::string rv;
      r.Encode(rv);
      f.AddAttribute(attr::kRoute, rv.data(), static_cast<uint32_t>(rv.size()));
    }
    const std::string in = Wire(inner);
    f.AddAttribute(attr::kInnerFrame, in.data(), static_cast<uint32_t>(in.size()));
    std::string lv;
    location.Encode(lv);
    f.AddAttribute(attr::kLocation, lv.data(), static_cast<uint32_t>(lv.size()));
    return Wire(f);
  }
  bool Take(const std::string& relay) {
    return manager_.AttachTunnal(reinterpret_cast<const unsigned char*>(relay.data()),
                                 static_cast<uint32_t>(relay.size()), Ip("127.0.0.1"), htons(16000));
  }
  RecordingHost host_;  // outlives the manager's tunnels
  CTunnalManager manager_;
};

TEST_F(TunnalManagerTest, TryCreateKeepsReplacesAndRemoves) {
  manager_.TryCreate(Info("00000000", "10.0.0.1", "10.0.0.2"), 0);
  manager_.TryCreate(Info("", "10.0.0.1", "10.0.0.2"), 0);
  EXPECT_EQ(manager_.Count(), 0u);

  manager_.TryCreate(Info("bob", "10.0.0.1", "10.0.0.2"), 0);
  CUDPTunnal* first = manager_.Find("bob", 0);
  ASSERT_NE(first, nullptr);
  first->Release();
  // Same servers and peer address: kept, even with other ports.
  p2p_createinfo same = Info("bob", "10.0.0.1", "10.0.0.2");
  same.peerPort = htons(30005);
  manager_.TryCreate(same, 0);
  CUDPTunnal* again = manager_.Find("bob", 0);
  EXPECT_EQ(again, first);
  again->Release();
  EXPECT_EQ(host_.attached, (std::vector<std::string>{"bob:32000"}));
  // Another kind is another tunnel; a changed peer address replaces the first.
  manager_.TryCreate(Info("bob", "10.0.0.1", "10.0.0.2"), 1);
  manager_.TryCreate(Info("bob", "10.0.0.1", "10.0.0.3"), 0);
  EXPECT_EQ(manager_.Count(), 2u);
  EXPECT_EQ(host_.detached, (std::vector<std::string>{"bob"}));
  CUDPTunnal* replaced = manager_.Find("bob", 0);
  EXPECT_EQ(replaced->Peer().addr, Ip("10.0.0.3"));
  replaced->Release();
  EXPECT_EQ(host_.attached, (std::vector<std::string>{"bob:32000", "bob:31000", "bob:32000"}));

  manager_.Remove("bob", 0);
  manager_.Remove("nobody", 0);
  EXPECT_EQ(manager_.Count(), 1u);
  EXPECT_EQ(manager_.Find("bob", 0), nullptr);

  // Kind 1 ports cycle through 31000..31098; other kinds take any port.
  CTunnalManager ports;
  std::vector<uint16_t> seen;
  for (int i = 0; i < 101; ++i) seen.push_back(ports.PortForKind(1));
  EXPECT_EQ(seen[0], 31000);
  EXPECT_EQ(seen[98], 31098);
  EXPECT_EQ(seen[99], 31000);
  EXPECT_EQ(ports.PortForKind(0), 32000);
  EXPECT_EQ(ports.PortForKind(2), 0);
}

TEST_F(TunnalManagerTest, RelayFramesReachTheirTunnelOrFallThrough) {
  p2p_location dave;
  dave.kind = 0;
  dave.serverAddr = Ip("10.0.0.1");
  dave.serverPort = htons(16000);
  dave.mapAddr = Ip("10.9.0.2");
  dave.mapPort = htons(30000);
  lanyard::CopyPeerName(dave.name, "dave");
  CCommFrame punch(COMM_CONST::TUNNEL_PUNCH_REQ, 5);
  const std::string pi = std::string("\0\0\0\0\0", 5);
  punch.AddAttribute(attr::kPunchInfo, pi.data(), 5);
  punch.AddU32Attribute(attr::kSameNat, 0);

  // Not logged in: nothing is taken and nothing made.
  CSystemInfo::Instance().SetSysReady(false);
  EXPECT_FALSE(Take(Relay(punch, dave)));
  EXPECT_EQ(manager_.Count(), 0u);
  CSystemInfo::Instance().SetSysReady(true);

  // A punch request makes the tunnel from the sender's location and binds it at once; the
  // request itself is left to the dispatcher as well.
  EXPECT_FALSE(Take(Relay(punch, dave)));
  ASSERT_EQ(manager_.Count(), 1u);
  EXPECT_EQ(host_.processed, 1);
  CUDPTunnal* t = manager_.Find("dave", 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Liaison().addr, Ip("10.0.0.1"));
  EXPECT_EQ(t->Peer().addr, Ip("10.9.0.2"));
  EXPECT_EQ(t->State(), CUDPTunnal::kResponderProbing);
  EXPECT_EQ(t->Working().addr, Ip("10.9.0.2")) << "where the server saw the sender";
  WaitingSink sink;
  t->SetSink(&sink);
  t->Release();
  // The same peer again keeps the tunnel; from another map address it is replaced.
  EXPECT_FALSE(Take(Relay(punch, dave)));
  EXPECT_EQ(host_.attached.size(), 1u);
  p2p_location moved = dave;
  moved.mapAddr = Ip("10.9.0.3");
  EXPECT_FALSE(Take(Relay(punch, moved)));
  EXPECT_EQ(host_.attached.size(), 2u);
  EXPECT_EQ(host_.detached, (std::vector<std::string>{"dave"}));
  t = manager_.Find("dave", 0);
  t->SetSink(&sink);
  t->Release();

  // Relayed data is delivered by its tunnel and taken; without a tunnel it falls through.
  CCommFrame data(4242, 6);
  data.AddAttribute(300, "hi", 2);
  p2p_location daveData = dave;
  daveData.type = p2p_location::kData;
  EXPECT_TRUE(Take(Relay(data, daveData)));
  EXPECT_EQ(sink.Now(), (std::vector<std::string>{"hi"}));
  p2p_location erin = daveData;
  lanyard::CopyPeerName(erin.name, "erin");
  EXPECT_FALSE(Take(Relay(data, erin)));
  // Frames missing a part, or naming a sender of 16 characters, are not the tunnels'.
  EXPECT_FALSE(Take(Relay(data, daveData, false)));
  std::string bad = Relay(data, daveData);
  const size_t at = bad.find(std::string(1, static_cast<char>(4)) + std::string("\0\1", 2));
  ASSERT_NE(at, std::string::npos);
  bad[at] = 16;
  EXPECT_FALSE(Take(bad));
  EXPECT_EQ(sink.Now().size(), 1u);
  EXPECT_EQ(manager_.Count(), 1u);

  // Sending through a tunnel that is not open sends nothing.
  EXPECT_FALSE(manager_.SendThroughOpenTunnel("dave", 0,
                                              reinterpret_cast<const unsigned char*>(Wire(data).data()),
                                              static_cast<uint32_t>(Wire(data).size())));
  EXPECT_FALSE(manager_.SendThroughOpenTunnel("erin", 0,
                                              reinterpret_cast<const unsigned char*>(Wire(data).data()),
                                              static_cast<uint32_t>(Wire(data).size())));
}

// The layer as "alice", served by the emulator's UDP server on 127.0.0.1:16000; null when it
// does not start.
CCommLayProxy* StartAsAlice() {
  lanyard::SeedLocalAddress("127.0.0.1");
  CCommLayProxy* proxy = CCommLayProxy::instance();
  proxy->SetE164Name("alice");
  proxy->AddServer("127.0.0.1", 16000);
  proxy->SetFirstConnServer("127.0.0.1", 16000);
  return proxy->StartUp(false) == 1 ? proxy : nullptr;
}

int LayerBindsAndPunchesOnItsTimer() {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  morvex::test::Emulator emu;
  CHECK_OR(emu.Start({"--udp-port", "16000"}, 16096, (sandbox.Root() / "emulator.log").string()), 2);
  CCommLayProxy* proxy = StartAsAlice();
  CHECK_OR(proxy != nullptr, 3);
  CHECK_OR(clock.AdvanceUntil([&] { return proxy->IsContacted(); }, 100, 30000), 4);

  p2p_createinfo info = Info("bob", "127.0.0.1", "127.0.0.5");
  proxy->TryCreateP2PTunnalForNeighbour(&info, 0);
  CTunnelSockets* sockets = CCommLayer::Instance().TunnelSockets();
  CHECK_OR(sockets != nullptr, 5);
  auto bound = [&] {
    CUDPTunnal* t = CTunnalManager::Instance().Find("bob", 0);
    const bool has = t != nullptr && t->HasSocket();
    if (t != nullptr) t->Release();
    return has;
  };
  CHECK_OR(clock.AdvanceUntil(bound, 100, 2000), 6);
  // The punch request leaves the tunnel socket for the liaison server.
  CHECK_OR(clock.AdvanceUntil(
               [&] {
                 return emu.CountFrames({"\"code\": 104,", "32000]"}) >= 1;
               },
               100, 10000),
           7);
  CHECK_OR(emu.CountFrames({"\"code\": 104,", "[216, \"05000000", "616c696365\"]"}) >= 1, 8);

  // Removed: the tunnel lets go of the socket at the next upkeep; the socket stays for the port.
  proxy->RemoveTunnalForNeighbour("bob", 0);
  CHECK_OR(CTunnalManager::Instance().Find("bob", 0) == nullptr, 9);
  CHECK_OR(clock.AdvanceUntil([&] { return sockets->SocketCount() == 1; }, 100, 2000), 10);
  CHECK_OR(proxy->ReleaseRTPPort(32001) == static_cast<unsigned>(-1), 11);
  const unsigned handle = proxy->ReleaseRTPPort(32000);
  CHECK_OR(handle != static_cast<unsigned>(-1), 12);
  ::close(static_cast<int>(handle));

  CHECK_OR(morvex::test::ShutdownUnderVirtualClock(clock), 13);
  lanyard::ResetLocalAddressCache();
  return 0;
}

// A UDP socket of the test's own, playing the peer "bob" (its server link and its tunnel socket).
class PeerSocket {
 public:
  explicit PeerSocket(const char* ip, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip(ip);
    a.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~PeerSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  void Send(const std::string& bytes, const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip(ip);
    a.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next frame of `code` (0: of any code) that has arrived, without waiting; frames of other
  // codes before it are counted and dropped.
  std::unique_ptr<CCommFrame> Take(uint16_t code) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return nullptr;
      std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(buf, static_cast<size_t>(n)));
      if (f && (code == 0 || f->GetCmdCode() == code)) return f;
      if (f) ++others_[f->GetCmdCode()];
    }
  }
  int Others(uint16_t code) { return others_[code]; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::map<uint16_t, int> others_;
};

int AliceState() {
  CUDPTunnal* t = CTunnalManager::Instance().Find("bob", 0);
  const int state = t != nullptr ? t->State() : -1;
  if (t != nullptr) t->Release();
  return state;
}

// Alice is the layer; bob answers by hand. Every wait of the exchange runs on the virtual clock.
int LayerOpensATunnelAndLosesIt() {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  morvex::test::Emulator emu;
  CHECK_OR(emu.Start({"--udp-port", "16000"}, 16095, (sandbox.Root() / "emulator.log").string()), 2);
  CCommLayProxy* proxy = StartAsAlice();
  CHECK_OR(proxy != nullptr, 3);
  unsigned long aliceMap = 0;
  unsigned short aliceMapPort = 0;
  // Contacted, with the address the server sees us at.
  CHECK_OR(clock.AdvanceUntil(
               [&] {
                 proxy->GetMapAddr(aliceMap, aliceMapPort);
                 return proxy->IsContacted() && aliceMap != 0;
               },
               100, 30000),
           4);
  proxy->SetSysReady(true);

  // Bob's server link makes itself known to the server; his tunnel socket waits on 32000.
  PeerSocket bobLink("127.0.0.5", 30500), bobTunnel("127.0.0.5", 32000);
  CHECK_OR(bobLink.bound() && bobTunnel.bound(), 5);
  bobLink.Send(lanyard_test::Wire(CCommFrame(COMM_CONST::CONTACT, 1)), "127.0.0.1", 16000);
  CHECK_OR(clock.AdvanceUntil([&] { return bobLink.Take(COMM_CONST::CONTACT) != nullptr; }, 100, 5000), 6);

  p2p_createinfo info = Info("bob", "127.0.0.1", "127.0.0.5");
  info.peerPort = htons(30500);
  proxy->TryCreateP2PTunnalForNeighbour(&info, 0);
  // Bob answers whatever reaches him until the tunnel is open: each punch request (through the
  // server, which saw alice's tunnel socket) with a reply from his tunnel socket through the
  // server, each port probe with a probe of his own, the confirming probe with its answer. The
  // server runs in real time beside the virtual clock: after each answer the clock stands still
  // until alice has taken it (or a real-time bound passed), so that her waits stay hers.
  auto taken = [&](int before) {
    for (int i = 0; i < 2000 && AliceState() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const std::string bobRoute = RouteInfo("bob");
  p2p_address aliceTunnel;
  aliceTunnel.addr = Ip("127.0.0.1");
  aliceTunnel.port = htons(32000);
  std::string av;
  aliceTunnel.Encode(av);
  int requests = 0;
  bool routeSeen = true;
  auto bobAnswers = [&] {
    while (std::unique_ptr<CCommFrame> request = bobLink.Take(COMM_CONST::RELAY_FRAME)) {
      ++requests;
      const unsigned char* v = nullptr;
      uint32_t n = 0;
      route_record seen;
      routeSeen = routeSeen && request->GetAttributeByType(attr::kRoute, v, n) && seen.Decode(v, n) &&
                  seen.firstAddr == Ip("127.0.0.1") && ntohs(seen.firstPort) == 32000;
      CCommFrame reply(COMM_CONST::TUNNEL_PUNCH_RSP, request->GetFrameSerial());
      const std::string punch("\0\0\0\0\0", 5);
      reply.AddAttribute(attr::kPunchInfo, punch.data(), 5);
      reply.AddU32Attribute(attr::kSameNat, 0);
      CCommFrame relay(COMM_CONST::RELAY_FRAME, 77);
      route_record to;
      to.destAddr = static_cast<uint32_t>(aliceMap);
      to.destPort = aliceMapPort;
      std::string rv, lv;
      to.Encode(rv);
      p2p_location bob;
      lanyard::CopyPeerName(bob.name, "bob");
      bob.Encode(lv);
      const std::string inner = lanyard_test::Wire(reply);
      relay.AddAttribute(attr::kRoute, rv.data(), static_cast<uint32_t>(rv.size()));
      relay.AddAttribute(COMM_CONST::E164NAME, "alice", 5);
      relay.AddAttribute(attr::kLocation, lv.data(), static_cast<uint32_t>(lv.size()));
      relay.AddAttribute(attr::kInnerFrame, inner.data(), static_cast<uint32_t>(inner.size()));
      const int before = AliceState();
      bobTunnel.Send(lanyard_test::Wire(relay), "127.0.0.1", 16000);
      taken(before);
    }
    while (std::unique_ptr<CCommFrame> f = bobTunnel.Take(0)) {
      // A port probe is answered by a probe of bob's own, the confirming probe by its answer.
      uint16_t code = 0;
      if (f->GetCmdCode() == COMM_CONST::TUNNEL_PORT_PROBE) code = COMM_CONST::TUNNEL_PORT_PROBE;
      if (f->GetCmdCode() == COMM_CONST::TUNNEL_PROBE) code = COMM_CONST::TUNNEL_PROBE_RSP;
      if (code == 0) continue;
      CCommFrame out(code, code == COMM_CONST::TUNNEL_PROBE_RSP ? f->GetFrameSerial() : 90);
      out.AddAttribute(attr::kAddress, av.data(), static_cast<uint32_t>(av.size()));
      out.AddAttribute(attr::kP2PRoute, bobRoute.data(), static_cast<uint32_t>(bobRoute.size()));
      const int before = AliceState();
      bobTunnel.Send(lanyard_test::Wire(out), "127.0.0.1", 32000);
      taken(before);
    }
    return AliceState() == CUDPTunnal::kOpen;
  };
  CHECK_OR(clock.AdvanceUntil(bobAnswers, 100, 60000), 7);
  CHECK_OR(requests >= 1 && routeSeen, 8);

  // Bob never speaks again: keep-alives come, and after the sixth silent round the tunnel is
  // lost and punches anew through the server.
  int keepAlives = 0;
  CHECK_OR(clock.AdvanceUntil(
               [&] {
                 while (bobTunnel.Take(COMM_CONST::KEEP_ALIVE) != nullptr) ++keepAlives;
                 return AliceState() != CUDPTunnal::kOpen;
               },
               100, 60000),
           15);
  CHECK_OR(keepAlives == CUDPTunnal::kKeepAliveMisses, 16);
  CHECK_OR(clock.AdvanceUntil([&] { return bobLink.Take(COMM_CONST::RELAY_FRAME) != nullptr; }, 100, 10000),
           17);

  CHECK_OR(morvex::test::ShutdownUnderVirtualClock(clock), 18);
  lanyard::ResetLocalAddressCache();
  return 0;
}

TEST(TunnelLayer, OpensATunnelAndLosesItOnTheVirtualClock) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LayerOpensATunnelAndLosesIt), 0);
}

TEST(TunnelLayer, TheLayersTimerBindsTheTunnelAndItPunchesThroughTheServer) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LayerBindsAndPunchesOnItsTimer), 0);
}

}  // namespace
