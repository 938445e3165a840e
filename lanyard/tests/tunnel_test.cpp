// Peer tunnels: the records on the wire, the punch / probe / confirm state machine driven tick by
// tick (the manager's 300 ms tick is the tunnels' only clock), keep-alives and loss, relayed and
// direct sending. The tunnel talks over a real UDP socket; the test plays the server and the peer
// with sockets of its own on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommConst.h"
#include "lanyard/P2PRecords.h"
#include "lanyard/SystemInfo.h"
#include "lanyard/UDPTunnal.h"
#include "lanyard/tests/tunnel_frames.h"

namespace attr = lanyard::p2p_attr;

namespace lanyard_test {

// Addresses here stay in network byte order, as inet_addr returns them, and ports in addresses and
// records go through htons, so both compare directly with sockaddr fields. The exceptions are the
// port argument of Udp::Bind and base_, which are in host order.
uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

struct Datagram {
  std::vector<unsigned char> bytes;
  uint32_t fromAddr = 0;
  uint16_t fromPort = 0;
  // Parses the stored bytes anew on each call and hands the caller the resulting frame to own.
  // Tests check the pointer before use where a malformed datagram is a possible outcome.
  std::unique_ptr<CCommFrame> Frame() const {
    return std::unique_ptr<CCommFrame>(CCommFrame::FromBytes(bytes.data(), bytes.size()));
  }
};

// A UDP socket of the test's own on loopback.
class Udp {
 public:
  Udp() = default;
  ~Udp() { Close(); }
  // A copy would hold the same descriptor, and the first of the two to be destroyed would close it
  // under the other.
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  // Port 0 lets the kernel pick a free port. On failure the descriptor is closed and false comes
  // back, which BindPeerBlock relies on to try other ports.
  bool Bind(const char* ip, uint16_t portHost) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip(ip);
    a.sin_port = htons(portHost);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    // Read the address back from the socket, because after a bind to port 0 the structure still
    // holds 0 and not the port that was given out.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = a.sin_addr.s_addr;
    port_ = a.sin_port;
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, a second Close does nothing, so the destructor may follow a failed Bind or
    // an explicit Close.
    fd_ = -1;
  }
  // Waits up to `ms` for one datagram.
  bool Recv(Datagram& d, int ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    // A result of 0 is the timeout and -1 an error; both count as no datagram.
    if (::poll(&p, 1, ms) != 1) return false;
    // Larger than the biggest UDP payload, so recvfrom can't cut a datagram short.
    unsigned char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    d.bytes.assign(buf, buf + n);
    d.fromAddr = from.sin_addr.s_addr;
    d.fromPort = from.sin_port;
    return true;
  }
  // Everything that is queued, ending at the first quiet moment.
  std::vector<Datagram> Drain(int ms = 50) {
    // The wait starts again after each datagram, so even an empty socket costs the full `ms`. Keep
    // the value small where many sockets are drained in turn.
    std::vector<Datagram> all;
    Datagram d;
    while (Recv(d, ms)) all.push_back(d);
    return all;
  }
  int fd() const { return fd_; }
  uint32_t addr() const { return addr_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint32_t addr_ = 0;
  uint16_t port_ = 0;
};

// Records what the tunnel hands up, both its local notices and the peer's frames, in one list in
// order of delivery. Tests use that order to show that the opening notice comes before the first
// data frame.
class Sink : public ITunnalSink {
 public:
  // Copies the bytes, so the tests can look at a frame after the tunnel's call has returned.
  void Deliver(const unsigned char* frame, uint32_t length) override {
    frames.emplace_back(frame, frame + length);
  }
  int Count(uint16_t code) const {
    int n = 0;
    // The command code is the first two bytes of a frame, low byte first: 0x92 0x10 reads as
    // 0x1092, which is 4242. Frames shorter than two bytes are not counted.
    for (const auto& f : frames) n += (f.size() >= 2 && (f[0] | (f[1] << 8)) == code) ? 1 : 0;
    return n;
  }
  std::vector<std::vector<unsigned char>> frames;
};

// Returns a copy, so it may be called on a temporary frame, as in Bytes(Relay(...)), and the
// result used after that frame is gone.
std::vector<unsigned char> Bytes(const CCommFrame& f) {
  uint32_t n = 0;
  const unsigned char* b = f.GetFrameBuffer(n);
  return std::vector<unsigned char>(b, b + n);
}

// A missing attribute and an empty one both give an empty string. Comparing with "" therefore
// serves as the check that an attribute was left out.
std::string Text(uint16_t type, const CCommFrame& f) {
  const unsigned char* v = nullptr;
  uint32_t n = 0;
  if (!f.GetAttributeByType(type, v, n)) return {};
  return std::string(reinterpret_cast<const char*>(v), n);
}

// The length comes from the string's size, not from a terminator, because encoded records contain
// zero bytes.
void AddRecord(CCommFrame& f, uint16_t type, const std::string& v) {
  f.AddAttribute(type, v.data(), static_cast<uint32_t>(v.size()));
}

std::string Address(uint32_t index, uint32_t addr, uint16_t port) {
  p2p_address a;
  a.index = index;
  a.addr = addr;
  a.port = port;
  std::string v;
  a.Encode(v);
  return v;
}

std::string Punch(uint8_t nat) {
  std::string v;
  punch_info{nat}.Encode(v);
  return v;
}

// A punch request or reply as the peer sends it.
CCommFrame PunchFrame(uint16_t code, uint32_t sameNat, const std::string& local = "", uint8_t nat = 0) {
  // Serial 55 differs from the relay serials 777 and 4321, so a test can tell which of the two
  // frames a reply took its serial from.
  CCommFrame f(code, 55);
  AddRecord(f, attr::kPunchInfo, Punch(nat));
  // Without a local address the attribute is left out altogether. The same-NAT test uses this to
  // build a request that claims one NAT but names no address.
  if (!local.empty()) AddRecord(f, attr::kAddress, local);
  f.AddU32Attribute(attr::kSameNat, sameNat);
  return f;
}

// The server and map addresses are left at the record's defaults; a test that needs them sets them
// on the result. The name is cut to 15 characters by CopyPeerName.
p2p_location Location(const char* name, uint16_t type = p2p_location::kControl, uint16_t kind = 0) {
  p2p_location l;
  l.type = type;
  l.kind = kind;
  lanyard::CopyPeerName(l.name, name);
  return l;
}

// A relay frame as the server forwards it: the first route pair is where it saw the sender.
CCommFrame Relay(const CCommFrame& inner, uint32_t seenAddr, uint16_t seenPort, const p2p_location& loc,
                 uint16_t code = COMM_CONST::RELAY_FRAME, uint32_t serial = 777) {
  CCommFrame f(code, serial);
  route_record r;
  r.firstAddr = seenAddr;
  r.firstPort = seenPort;
  // The same address and port that MakeTunnel gives as the peer's, so the second pair is constant
  // and tests vary just the first one.
  r.destAddr = Ip("127.0.0.7");
  r.destPort = htons(40000);
  std::string rv, lv;
  r.Encode(rv);
  loc.Encode(lv);
  AddRecord(f, attr::kRoute, rv);
  AddRecord(f, attr::kLocation, lv);
  const std::vector<unsigned char> in = Bytes(inner);
  f.AddAttribute(attr::kInnerFrame, in.data(), static_cast<uint32_t>(in.size()));
  return f;
}

CCommFrame Probe(uint16_t code, uint32_t index, uint32_t addr, uint16_t port, const char* name,
                 uint32_t serial = 900) {
  CCommFrame f(code, serial);
  // The address pair is where the probe claims to be sent, not its source, which is passed to
  // Direct separately. Several probes that the tests expect to succeed carry 0 for both, so the
  // index, name and source are what count.
  AddRecord(f, attr::kAddress, Address(index, addr, port));
  AddRecord(f, attr::kP2PRoute, RouteInfo(name));
  return f;
}

// Walks the raw bytes and lists attribute types in wire order, which a lookup by type can't show.
// The type is two bytes, low byte first, followed by a four-byte length, high byte first, that
// includes these six bytes: a 5-byte value has length 11.
std::vector<uint16_t> AttributeTypes(const std::vector<unsigned char>& b) {
  std::vector<uint16_t> types;
  size_t pos = CCommFrame::kHeaderSize;
  // Fewer than six bytes left can't hold an attribute header, so the walk ends there and does not
  // read past the buffer.
  while (pos + 6 <= b.size()) {
    types.push_back(static_cast<uint16_t>(b[pos] | (b[pos + 1] << 8)));
    const uint32_t n = (uint32_t{b[pos + 2]} << 24) | (uint32_t{b[pos + 3]} << 16) |
                       (uint32_t{b[pos + 4]} << 8) | b[pos + 5];
    // A length below six is malformed, and a length of 0 would keep the loop at the same position
    // forever.
    if (n < 6) break;
    pos += n;
  }
  return types;
}

// The tunnel to "bob" as alice; a socket for the server and a block of peer sockets on the 17
// ports that the probes reach from a base port.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CSystemInfo& info = CSystemInfo::Instance();
    info.Reset();
    info.SetOwnName("alice");
    info.SetSysReady(true);
    info.SetLocalAddr(Ip("127.0.0.1"));
    info.SetMapAddr(Ip("127.0.0.9"), htons(30000), true);
    ASSERT_TRUE(server_.Bind("127.0.0.1", 0));
    info.SetServer(server_.addr(), server_.port());
    ASSERT_TRUE(own_.Bind("127.0.0.1", 0));
    ASSERT_TRUE(BindPeerBlock());
    tunnel_ = MakeTunnel("bob");
  }
  // Runs before the fixture's members are destroyed, so the tunnel is released while its socket
  // and sink still exist. The reset keeps names and addresses from reaching the next test through
  // the singleton.
  void TearDown() override {
    tunnel_->Release();
    CSystemInfo::Instance().Reset();
  }

  // The caller must call Release on the result. Tunnels made here share own_ and sink_, so with
  // two of them alive the sink's frames and counts are those of both.
  CUDPTunnal* MakeTunnel(const char* name) {
    liaison_address liaison;
    liaison.addr = server_.addr();
    liaison.port = server_.port();
    CUDPTunnal* t = new CUDPTunnal(liaison, address_info(Ip("127.0.0.7"), htons(40000)), name, 0);
    t->AttachSocket(own_.fd(), nullptr);
    t->SetSink(&sink_);
    return t;
  }

  // Looks for 17 consecutive free ports, base_ - 1 to base_ + 15, and starts over with a new
  // random base as soon as one is taken. After 200 failed attempts it returns false and SetUp
  // fails.
  bool BindPeerBlock() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
      // The base lies in 20000 to 59999, so the highest port of the block is 60014 and neither end
      // can wrap.
      base_ = static_cast<uint16_t>(20000 + rng() % 40000);
      bool all = true;
      for (int d = -1; d <= 15 && all; ++d) {
        auto s = std::make_unique<Udp>();
        all = s->Bind("127.0.0.1", static_cast<uint16_t>(base_ + d));
        // Replacing the slot closes the socket an earlier attempt left there. Slots not yet
        // replaced still hold their old ports; a new base that overlaps them just fails to bind
        // and costs one more attempt.
        peer_[d + 1] = std::move(s);
      }
      if (all) return true;
    }
    return false;
  }
  // Valid for offsets -1 to 15 only: offset -1 is slot 0 and offset 15 is slot 16.
  Udp& PeerAt(int offset) { return *peer_[offset + 1]; }
  // Works for offsets outside the block too, as with the 20 used for a refused probe, since no
  // socket is needed to name a source port.
  uint16_t PortAt(int offset) { return htons(static_cast<uint16_t>(base_ + offset)); }

  // One call of Punch is one tick, so long waits are run through at once with no real time
  // passing. Without a tunnel argument the fixture's own is driven.
  void Ticks(int n, CUDPTunnal* t = nullptr) {
    for (int i = 0; i < n; ++i) (t ? t : tunnel_)->Punch();
  }

  // The requester's punch request reaches the server; then the peer's reply puts it to probing.
  void ToRequesterProbing() {
    // Expects a tunnel that is idle with no ticks counted yet; otherwise the request would go out
    // earlier or later than this many ticks.
    Ticks(CUDPTunnal::kPunchEvery);
    // A failed ASSERT here leaves only this helper; the calling test goes on and reports its own
    // failures after it.
    ASSERT_EQ(server_.Drain().size(), 1u);
    CCommFrame relay =
        Relay(PunchFrame(COMM_CONST::TUNNEL_PUNCH_RSP, 0), Ip("127.0.0.1"), PortAt(0), Location("bob"));
    auto b = Bytes(relay);
    tunnel_->OnRelayed(b.data(), static_cast<uint32_t>(b.size()), Location("bob"));
    ASSERT_EQ(tunnel_->State(), CUDPTunnal::kRequesterProbing);
  }
  // Needs no ticks: a relayed request alone takes an idle tunnel to probing. The tunnel's reply
  // goes to the server at once and is drained at the end, so later checks of the server socket
  // don't see it.
  void ToResponderProbing() {
    CCommFrame relay =
        Relay(PunchFrame(COMM_CONST::TUNNEL_PUNCH_REQ, 0), Ip("127.0.0.1"), PortAt(0), Location("bob"));
    auto b = Bytes(relay);
    tunnel_->OnRelayed(b.data(), static_cast<uint32_t>(b.size()), Location("bob"));
    ASSERT_EQ(tunnel_->State(), CUDPTunnal::kResponderProbing);
    server_.Drain();
  }
  void Direct(const CCommFrame& f, uint32_t fromAddr, uint16_t fromPort) {
    auto b = Bytes(f);
    tunnel_->OnDatagram(b.data(), static_cast<uint32_t>(b.size()), fromAddr, fromPort);
  }
  // The result is grouped by port, not by time of arrival. With 17 sockets at 20 ms each, a call
  // takes at least about 340 ms, even when nothing was sent.
  std::vector<Datagram> DrainPeers() {
    std::vector<Datagram> all;
    for (auto& s : peer_) {
      for (auto& d : s->Drain(20)) all.push_back(d);
    }
    return all;
  }

  Udp server_, own_;
  // Slot i holds the socket on port base_ + i - 1.
  std::unique_ptr<Udp> peer_[17];
  uint16_t base_ = 0;
  Sink sink_;
  CUDPTunnal* tunnel_ = nullptr;
};

// Encodes and decodes the peer records without a tunnel or sockets, then feeds the decoders values
// they must turn down.
TEST(P2PRecords, RoundTripsAndRefusals) {
  p2p_location loc = Location("bob", p2p_location::kData, 1);
  loc.serverAddr = Ip("10.0.0.1");
  loc.serverPort = htons(16000);
  loc.mapAddr = Ip("10.0.0.2");
  loc.mapPort = htons(30000);
  std::string wire;
  loc.Encode(wire);
  // The fixed part is one byte of name length and 16 bytes of fields: type and kind at two bytes
  // each, then two address and port pairs at six bytes each. The three bytes of "bob" follow.
  ASSERT_EQ(wire.size(), 17u + 3u);
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), 3);
  EXPECT_EQ(wire.substr(1, 4), std::string("\x00\x01\x00\x01", 4));  // type and kind, big-endian
  p2p_location back;
  ASSERT_TRUE(back.Decode(reinterpret_cast<const unsigned char*>(wire.data()), wire.size()));
  EXPECT_STREQ(back.name, "bob");
  EXPECT_EQ(back.mapAddr, loc.mapAddr);
  EXPECT_EQ(back.serverPort, loc.serverPort);

  // Fifteen characters is the longest name accepted; with its terminator it fills 16 bytes.
  std::string route = RouteInfo("0123456789abcde", 7);
  p2p_route_info r;
  ASSERT_TRUE(r.Decode(reinterpret_cast<const unsigned char*>(route.data()), route.size()));
  EXPECT_STREQ(r.name, "0123456789abcde");
  EXPECT_EQ(r.kind, 7);

  // Names of 16 bytes or more, a length that disagrees with the value, and cut values are refused.
  struct Case {
    const char* what;
    // Built with explicit lengths, since the values contain zero bytes. The name is a separate
    // literal because in "\x00abc" the letters would be read as more hex digits.
    std::string value;
    // Chooses the decoder: true for p2p_location, with its 17-byte fixed part, false for
    // p2p_route_info, with its 3-byte one.
    bool location;
  } cases[] = {
      {"route name of 16", std::string("\x10\x00\x00", 3) + std::string(16, 'n'), false},
      {"route name of 255", std::string("\xff\x00\x00", 3) + std::string(255, 'n'), false},
      {"route longer than its name", std::string("\x02\x00\x00", 3) + "abc", false},
      {"route shorter than its name", std::string("\x05\x00\x00", 3) + "abc", false},
      {"route header cut", std::string("\x00\x00", 2), false},
      {"route name with a NUL inside", std::string("\x04\x00\x00", 3) + std::string("bo\0b", 4), false},
      {"location name of 16", std::string(1, '\x10') + std::string(16, '\0') + std::string(16, 'n'), true},
      {"location name of 255", std::string(1, '\xff') + std::string(16, '\0') + std::string(255, 'n'), true},
      {"location longer than its name", std::string(1, '\x01') + std::string(16, '\0') + "ab", true},
      {"location cut", std::string(10, '\0'), true},
      {"location name with a NUL", std::string(1, '\x01') + std::string(17, '\0'), true},
  };
  for (const Case& c : cases) {
    const auto* d = reinterpret_cast<const unsigned char*>(c.value.data());
    if (c.location) {
      p2p_location l;
      EXPECT_FALSE(l.Decode(d, c.value.size())) << c.what;
    } else {
      p2p_route_info ri;
      EXPECT_FALSE(ri.Decode(d, c.value.size())) << c.what;
    }
  }

  // This record has a fixed size with the name in its first 16 bytes, so it depends on a
  // terminator and not on a length byte.
  p2p_createinfo info;
  lanyard::CopyPeerName(info.name, "a-name-longer-than-fifteen");
  EXPECT_STREQ(info.name, "a-name-longer-t");
  info.peerPort = htons(30001);
  unsigned char raw[p2p_createinfo::kWireSize];
  info.Encode(raw);
  p2p_createinfo again;
  ASSERT_TRUE(again.Decode(raw, sizeof raw));
  EXPECT_STREQ(again.name, "a-name-longer-t");
  EXPECT_EQ(again.peerPort, htons(30001));
  // With all 16 bytes filled, a reader looking for the end of the name would run on into the
  // fields behind it.
  std::memset(raw, 'x', 16);  // no NUL inside the name field
  EXPECT_FALSE(again.Decode(raw, sizeof raw));
  EXPECT_FALSE(again.Decode(raw, sizeof raw - 1));
}

// Follows the requester from the first tick to the open tunnel: punch request through the server,
// relayed reply, burst of probes, the peer's probe, confirmation and its answer. At each stage
// messages that must not advance it are tried first.
TEST_F(TunnelTest, RequesterPunchesProbesConfirmsAndOpens) {
  Ticks(CUDPTunnal::kPunchEvery - 1);
  EXPECT_TRUE(server_.Drain(20).empty()) << "nothing before the sixth tick";
  Ticks(1);
  Datagram d;
  ASSERT_TRUE(server_.Recv(d));
  auto relay = d.Frame();
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->GetCmdCode(), COMM_CONST::RELAY_FRAME);
  // The attribute order is part of what is checked and depends on the message: a punch request has
  // 214, 215, 104, 216, the punch reply 214, 104, 216, 215 and relayed data 214, 216, 215, 104.
  EXPECT_EQ(AttributeTypes(d.bytes), (std::vector<uint16_t>{214, 215, 104, 216}));
  EXPECT_EQ(Text(COMM_CONST::E164NAME, *relay), "bob");
  const std::string route = Text(attr::kRoute, *relay);
  route_record rr;
  ASSERT_TRUE(rr.Decode(reinterpret_cast<const unsigned char*>(route.data()), route.size()));
  // The sender leaves the first pair at all ones. In a frame forwarded by the server that pair
  // holds the address where the server saw the sender.
  EXPECT_EQ(rr.firstAddr, 0xFFFFFFFFu);
  EXPECT_EQ(rr.destAddr, Ip("127.0.0.7"));
  EXPECT_EQ(rr.destPort, htons(40000));
  const std::string lv = Text(attr::kLocation, *relay);
  p2p_location loc;
  ASSERT_TRUE(loc.Decode(reinterpret_cast<const unsigned char*>(lv.data()), lv.size()));
  EXPECT_STREQ(loc.name, "alice");
  EXPECT_EQ(loc.type, p2p_location::kControl);
  EXPECT_EQ(loc.serverAddr, server_.addr());
  EXPECT_EQ(loc.mapAddr, Ip("127.0.0.9"));
  const std::string in = Text(attr::kInnerFrame, *relay);
  std::unique_ptr<CCommFrame> inner(CCommFrame::FromBytes(in.data(), in.size()));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->GetCmdCode(), COMM_CONST::TUNNEL_PUNCH_REQ);
  // Starts at 9 so that the 0 expected below must have come from the frame.
  uint32_t sameNat = 9;
  EXPECT_TRUE(inner->GetU32Attribute(attr::kSameNat, sameNat));
  EXPECT_EQ(sameNat, 0u);
  EXPECT_EQ(Text(attr::kPunchInfo, *inner), std::string("\0\0\0\0\1", 5));
  EXPECT_EQ(Text(attr::kAddress, *inner), "") << "the local address goes only to a peer behind the same NAT";
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kPunchSent);

  // The reply: the peer is where the server saw its tunnel socket.
  CCommFrame reply =
      Relay(PunchFrame(COMM_CONST::TUNNEL_PUNCH_RSP, 0), Ip("127.0.0.1"), PortAt(0), Location("bob"));
  auto rb = Bytes(reply);
  tunnel_->OnRelayed(rb.data(), static_cast<uint32_t>(rb.size()), Location("bob"));
  ASSERT_EQ(tunnel_->State(), CUDPTunnal::kRequesterProbing);
  EXPECT_EQ(tunnel_->Working().port, PortAt(0));

  // Before the first burst the peer's probes are not believed yet.
  Direct(Probe(COMM_CONST::TUNNEL_PORT_PROBE, 0, own_.addr(), own_.port(), "bob"), Ip("127.0.0.1"),
         PortAt(0));
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kRequesterProbing);

  // The first tick after the reply sends the whole burst; from then on the peer's probes count.
  Ticks(1);
  // One probe on each of the 17 ports, carrying its index and destination.
  for (int i = 0; i < CUDPTunnal::kProbeCount; ++i) {
    // The loop runs over table indexes, and the table gives the port offset for each. The probe
    // carries the index i, not the offset, while its destination port shows the offset.
    const int offset = CUDPTunnal::kProbeOffsets[i];
    Datagram p;
    ASSERT_TRUE(PeerAt(offset).Recv(p)) << "offset " << offset;
    auto f = p.Frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->GetCmdCode(), COMM_CONST::TUNNEL_PORT_PROBE);
    EXPECT_EQ(Text(attr::kAddress, *f), Address(static_cast<uint32_t>(i), Ip("127.0.0.1"), PortAt(offset)));
    EXPECT_EQ(Text(attr::kP2PRoute, *f), RouteInfo("alice"));
    EXPECT_EQ(p.fromPort, own_.port());
  }

  // Probes that must not move the tunnel.
  struct Refused {
    const char* what;
    CCommFrame frame;
    uint32_t fromAddr;
    uint16_t fromPort;
  };
  // Each row spoils one thing in an otherwise acceptable probe, so a failure points to the check
  // that is gone. Valid indexes run from 0 to 16, which makes 17 the first one outside.
  Refused refused[] = {
      {"another peer's name", Probe(502, 3, 0, 0, "carol"), Ip("127.0.0.1"), PortAt(3)},
      {"20 above the working port", Probe(502, 3, 0, 0, "bob"), Ip("127.0.0.1"), PortAt(20)},
      {"index 17", Probe(502, 17, 0, 0, "bob"), Ip("127.0.0.1"), PortAt(3)},
      {"index far out", Probe(502, 0xFFFFFFF0u, 0, 0, "bob"), Ip("127.0.0.1"), PortAt(3)},
      {"another address", Probe(502, 3, 0, 0, "bob"), Ip("127.0.0.2"), PortAt(3)},
      {"a 1003 instead", Probe(1003, 3, 0, 0, "bob"), Ip("127.0.0.1"), PortAt(3)},
  };
  // The tunnel is not reset between rows; each row relies on the ones before it having left the
  // state alone.
  for (const Refused& r : refused) {
    Direct(r.frame, r.fromAddr, r.fromPort);
    EXPECT_EQ(tunnel_->State(), CUDPTunnal::kRequesterProbing) << r.what;
  }

  // Index 4 arrives from offset 3. The requester follows the actual source port, so the working
  // port moves by 3 and the used offset is 3, while the confirmation sent next still carries index
  // 4.
  Direct(Probe(COMM_CONST::TUNNEL_PORT_PROBE, 4, own_.addr(), own_.port(), "bob"), Ip("127.0.0.1"),
         PortAt(3));
  ASSERT_EQ(tunnel_->State(), CUDPTunnal::kConfirming);
  EXPECT_EQ(tunnel_->Working().port, PortAt(3));
  EXPECT_EQ(tunnel_->ProbeOffsetUsed(), 3);
  // Clears the first burst from the sockets; otherwise the next Recv at offset 3 would return an
  // old probe and not the confirmation.
  DrainPeers();

  Ticks(1);
  Datagram c;
  ASSERT_TRUE(PeerAt(3).Recv(c));
  auto confirm = c.Frame();
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->GetCmdCode(), COMM_CONST::TUNNEL_PROBE);
  EXPECT_EQ(Text(attr::kAddress, *confirm), Address(4, Ip("127.0.0.1"), PortAt(3)));

  // Right code, index and name, but from one port below the working one, so the tunnel keeps
  // waiting.
  Direct(Probe(COMM_CONST::TUNNEL_PROBE_RSP, 4, 0, 0, "bob"), Ip("127.0.0.1"), PortAt(2));
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kConfirming) << "an answer from another port";
  Direct(Probe(COMM_CONST::TUNNEL_PROBE_RSP, 4, 0, 0, "bob"), Ip("127.0.0.1"), PortAt(3));
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kOpen);
  ASSERT_EQ(sink_.Count(COMM_CONST::LOCAL_TUNNEL_OPENED), 1);
  // The opening is told to the sink as a frame made locally, with serial 0, that carries the
  // tunnel's own socket address and not the peer's.
  std::unique_ptr<CCommFrame> notice(
      CCommFrame::FromBytes(sink_.frames.back().data(), sink_.frames.back().size()));
  address_info local;
  const std::string wire = Text(attr::kOpenedAddress, *notice);
  ASSERT_TRUE(local.Decode(reinterpret_cast<const unsigned char*>(wire.data()), wire.size()));
  EXPECT_EQ(local.addr, own_.addr());
  EXPECT_EQ(local.port, own_.port());
  EXPECT_EQ(notice->GetFrameSerial(), 0u);
}

// With the peer at 65533, only offsets -1, 0, 1 and 2 fit, which are ports 65532 to 65535. In 16
// bits offset 3 would become port 0 and offset 4 port 1.
TEST_F(TunnelTest, ProbesNeverLeaveThePortRange) {
  // The peer reported at 65533: offsets 3 and more would pass 65535 and must not wrap to 0, 1, ...
  Udp top[4], low;
  // Above the ephemeral range (32768-60999), so nothing but a fixed-port program holds these.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(top[i].Bind("127.0.0.1", static_cast<uint16_t>(65532 + i)))
        << "missing: UDP port " << 65532 + i << " on 127.0.0.1 is taken by another program";
  }
  // Binding port 1 usually needs privileges, so failure is not an error here; the check for
  // wrapped probes at the end is then skipped.
  const bool lowBound = low.Bind("127.0.0.1", 1);  // where 65537 would wrap to (needs root)
  Ticks(CUDPTunnal::kPunchEvery);
  server_.Drain();
  auto b = Bytes(
      Relay(PunchFrame(COMM_CONST::TUNNEL_PUNCH_RSP, 0), Ip("127.0.0.1"), htons(65533), Location("bob")));
  tunnel_->OnRelayed(b.data(), static_cast<uint32_t>(b.size()), Location("bob"));
  ASSERT_EQ(tunnel_->State(), CUDPTunnal::kRequesterProbing);
  Ticks(1);
  for (int i = 0; i < 4; ++i) {
    Datagram d;
    ASSERT_TRUE(top[i].Recv(d)) << 65532 + i;
    p2p_address a;
    const std::string v = Text(attr::kAddress, *d.Frame());
    ASSERT_TRUE(a.Decode(reinterpret_cast<const unsigned char*>(v.data()), v.size()));
    EXPECT_EQ(ntohs(a.port), 65532 + i);
  }
  if (lowBound) {
    EXPECT_TRUE(low.Drain(50).empty());
  }
}

// The responder's half: it answers the relayed request through the server, sends its own burst and
// opens when a confirmation arrives from the port that its index stands for.
TEST_F(TunnelTest, ResponderAnswersThePunchProbesAndOpensOnTheRightProbe) {
  CCommFrame relay = Relay(PunchFrame(COMM_CONST::TUNNEL_PUNCH_REQ, 0, "", 1), Ip("127.0.0.1"), PortAt(0),
                           Location("bob"), COMM_CONST::RELAY_FRAME, 4321);
  auto b = Bytes(relay);
  tunnel_->OnRelayed(b.data(), static_cast<uint32_t>(b.size()), Location("bob"));
  ASSERT_EQ(tunnel_->State(), CUDPTunnal::kResponderProbing);
  EXPECT_EQ(tunnel_->Working().port, PortAt(0));
  Datagram d;
  ASSERT_TRUE(server_.Recv(d));
  EXPECT_EQ(AttributeTypes(d.bytes), (std::vector<uint16_t>{214, 104, 216, 215}));
  auto out = d.Frame();
  const std::string in = Text(attr::kInnerFrame, *out);
  std::unique_ptr<CCommFrame> reply(CCommFrame::FromBytes(in.data(), in.size()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetCmdCode(), COMM_CONST::TUNNEL_PUNCH_RSP);
  // The inner request had serial 55, so 4321 can only have come from the relay frame around it.
  EXPECT_EQ(reply->GetFrameSerial(), 4321u) << "the reply keeps the relay frame's serial";
  const std::string lv = Text(attr::kLocation, *out);
  p2p_location loc;
  ASSERT_TRUE(loc.Decode(reinterpret_cast<const unsigned char*>(lv.data()), lv.size()));
  // Unlike the request, the reply leaves the server and map addresses in its location at zero and
  // fills in just the name.
  EXPECT_EQ(loc.serverAddr, 0u);
  EXPECT_EQ(loc.mapAddr, 0u);
  EXPECT_STREQ(loc.name, "alice");

  Ticks(1);
  EXPECT_EQ(DrainPeers().size(), static_cast<size_t>(CUDPTunnal::kProbeCount));

  // 1003 whose source port does not match the offset of its index, or whose index is out of the table.
  Direct(Probe(COMM_CONST::TUNNEL_PROBE, 17, 0, 0, "bob"), Ip("127.0.0.1"), PortAt(0));
  Direct(Probe(COMM_CONST::TUNNEL_PROBE, 0x7FFFFFFF, 0, 0, "bob"), Ip("127.0.0.1"), PortAt(0));
  // Index 3 stands for offset 3, but the source is offset 2. The responder insists that the two
  // agree, whereas the requester accepted index 4 from offset 3.
  Direct(Probe(COMM_CONST::TUNNEL_PROBE, 3, 0, 0, "bob"), Ip("127.0.0.1"), PortAt(2));
  Direct(Probe(COMM_CONST::TUNNEL_PROBE, 3, 0, 0, "carol"), Ip("127.0.0.1"), PortAt(3));
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kResponderProbing);
  // A refused probe also gets no answer, so the sender learns nothing from it.
  EXPECT_TRUE(DrainPeers().empty());

  // Index 3 is offset 3.
  Direct(Probe(COMM_CONST::TUNNEL_PROBE, 3, 0, 0, "bob", 6060), Ip("127.0.0.1"), PortAt(3));
  // One valid confirmation opens the responder without a further tick, and the answer goes out at
  // once with the serial of the probe, 6060.
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kOpen);
  EXPECT_EQ(tunnel_->ProbeOffsetUsed(), 3);
  Datagram a;
  ASSERT_TRUE(PeerAt(3).Recv(a));
  auto answer = a.Frame();
  EXPECT_EQ(answer->GetCmdCode(), COMM_CONST::TUNNEL_PROBE_RSP);
  EXPECT_EQ(answer->GetFrameSerial(), 6060u);
  EXPECT_EQ(Text(attr::kAddress, *answer), Address(3, Ip("127.0.0.1"), PortAt(3)));
  EXPECT_EQ(sink_.Count(COMM_CONST::LOCAL_TUNNEL_OPENED), 1);
}

// With equal public addresses both sides exchange their local ones in the punch frames and open on
// them directly. The requester is tested first, then a second tunnel as responder.
TEST_F(TunnelTest, PeersBehindOneNatSwapLocalAddressesAndOpenWithoutProbes) {
  // Requester: our map address is the peer's.
  CSystemInfo::Instance().SetMapAddr(Ip("127.0.0.7"), htons(30000), true);
  Ticks(CUDPTunnal::kPunchEvery);
  Datagram d;
  ASSERT_TRUE(server_.Recv(d));
  auto relay = d.Frame();
  const std::string in = Text(attr::kInnerFrame, *relay);
  std::unique_ptr<CCommFrame> req(CCommFrame::FromBytes(in.data(), in.size()));
  uint32_t sameNat = 0;
  ASSERT_TRUE(req->GetU32Attribute(attr::kSameNat, sameNat));
  // Our map port is 30000 and the peer's port 40000, so the matching address alone is enough to
  // set the flag.
  EXPECT_EQ(sameNat, 1u);
  EXPECT_EQ(Text(attr::kAddress, *req), Address(0, own_.addr(), own_.port()));
  ASSERT_EQ(tunnel_->State(), CUDPTunnal::kPunchSentSameNat);
  CCommFrame reply =
      Relay(PunchFrame(COMM_CONST::TUNNEL_PUNCH_RSP, 1, Address(0, Ip("127.0.0.1"), PortAt(5))),
            Ip("127.0.0.7"), htons(32000), Location("bob"));
  auto rb = Bytes(reply);
  tunnel_->OnRelayed(rb.data(), static_cast<uint32_t>(rb.size()), Location("bob"));
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kOpen);
  EXPECT_EQ(tunnel_->Working().port, PortAt(5));
  Ticks(3);
  EXPECT_TRUE(DrainPeers().empty()) << "no probes behind one NAT";

  // Responder: requests with a bad control value or without the local address are ignored.
  CUDPTunnal* responder = MakeTunnel("carol");
  // The first request sets the flag without giving a local address; the second gives one but has 2
  // as its flag, where only 0 and 1 are used by valid requests here.
  const CCommFrame ignored[] = {
      PunchFrame(COMM_CONST::TUNNEL_PUNCH_REQ, 1),
      PunchFrame(COMM_CONST::TUNNEL_PUNCH_REQ, 2, Address(0, Ip("127.0.0.1"), PortAt(1)))};
  for (const CCommFrame& inner : ignored) {
    auto b = Bytes(Relay(inner, Ip("127.0.0.7"), htons(32000), Location("carol")));
    responder->OnRelayed(b.data(), static_cast<uint32_t>(b.size()), Location("carol"));
    EXPECT_EQ(responder->State(), CUDPTunnal::kIdle);
  }
  // An ignored request gets no reply through the server either.
  EXPECT_TRUE(server_.Drain(20).empty());
  auto b = Bytes(Relay(PunchFrame(COMM_CONST::TUNNEL_PUNCH_REQ, 1, Address(0, Ip("127.0.0.1"), PortAt(1))),
                       Ip("127.0.0.7"), htons(32000), Location("carol")));
  responder->OnRelayed(b.data(), static_cast<uint32_t>(b.size()), Location("carol"));
  // The responder opens as soon as it has the request, before the requester has received the
  // reply. The next test covers the frames that can arrive in that gap.
  EXPECT_EQ(responder->State(), CUDPTunnal::kOpen);
  EXPECT_EQ(responder->Working().port, PortAt(1));
  ASSERT_TRUE(server_.Recv(d));
  auto out = d.Frame();
  const std::string rin = Text(attr::kInnerFrame, *out);
  std::unique_ptr<CCommFrame> rsp(CCommFrame::FromBytes(rin.data(), rin.size()));
  EXPECT_EQ(rsp->GetCmdCode(), COMM_CONST::TUNNEL_PUNCH_RSP);
  EXPECT_EQ(Text(attr::kAddress, *rsp), Address(0, own_.addr(), own_.port()));
  responder->Release();
}

// Behind one NAT the peer opens when our request reaches it and sends at once to our local
// address, while its reply still travels through the server: the first frame opens our side and
// is delivered, and the reply that follows changes nothing.
TEST_F(TunnelTest, BehindOneNatTheFirstDirectFrameBeforeTheReplyIsDelivered) {
  // Has to be set before the ticks, since the request sent on the last of them decides between the
  // plain and the same-NAT waiting state.
  CSystemInfo::Instance().SetMapAddr(Ip("127.0.0.7"), htons(30000), true);
  Ticks(CUDPTunnal::kPunchEvery);
  server_.Drain();
  ASSERT_EQ(tunnel_->State(), CUDPTunnal::kPunchSentSameNat);
  CCommFrame data(4242, 1000);
  AddRecord(data, 300, "bob to alice #1000");
  AddRecord(data, attr::kP2PRoute, RouteInfo("bob"));
  Direct(data, Ip("127.0.0.1"), PortAt(5));
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kOpen);
  EXPECT_EQ(tunnel_->Working().port, PortAt(5));
  // The opening notice and the data frame, both caused by the one datagram.
  ASSERT_EQ(sink_.frames.size(), 2u);
  EXPECT_EQ(sink_.frames.front()[0] | (sink_.frames.front()[1] << 8), COMM_CONST::LOCAL_TUNNEL_OPENED)
      << "the opening is told before the frame";
  // The frame arrives byte for byte as it was sent, with its route record still inside.
  EXPECT_EQ(sink_.frames.back(), Bytes(data));
  auto reply =
      Bytes(Relay(PunchFrame(COMM_CONST::TUNNEL_PUNCH_RSP, 1, Address(0, Ip("127.0.0.1"), PortAt(5))),
                  Ip("127.0.0.7"), htons(32000), Location("bob")));
  tunnel_->OnRelayed(reply.data(), static_cast<uint32_t>(reply.size()), Location("bob"));
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kOpen);
  // The late reply must not announce the opening a second time.
  EXPECT_EQ(sink_.Count(COMM_CONST::LOCAL_TUNNEL_OPENED), 1);
  // Our frames now go straight to where the peer's came from.
  const auto out = Bytes(data);
  ASSERT_GT(
      tunnel_->handle_output(reinterpret_cast<const char*>(out.data()), static_cast<int>(out.size()), false),
      0);
  Datagram d;
  ASSERT_TRUE(PeerAt(5).Recv(d));
  EXPECT_EQ(d.Frame()->GetCmdCode(), 4242);
  EXPECT_TRUE(server_.Drain(20).empty());
}

// Both sides have sent a request, so each receives one while waiting for a reply. Both fall back
// to idle, and the comparison of names decides who asks again first; if both did so at once, the
// requests could cross again.
TEST_F(TunnelTest, CrossingPunchRequestsLetTheLowerNameAskAgainFirst) {
  struct Case {
    const char* own;
    // With six ticks between punches and five rounds of back-off, the last row gives (5 + 1) * 6 =
    // 36 ticks; the others ask again on the next tick.
    int ticksToNextRequest;
  } cases[] = {
      {"alice", 1},                                                         // alice <= bob
      {"bob", 1},                                                           // equal names
      {"zed", (CUDPTunnal::kBackOffRounds + 1) * CUDPTunnal::kPunchEvery},  // waits five rounds
  };
  for (const Case& c : cases) {
    CSystemInfo::Instance().SetOwnName(c.own);
    CUDPTunnal* t = MakeTunnel("bob");
    Ticks(CUDPTunnal::kPunchEvery, t);
    ASSERT_EQ(t->State(), CUDPTunnal::kPunchSent);
    server_.Drain();
    auto b = Bytes(
        Relay(PunchFrame(COMM_CONST::TUNNEL_PUNCH_REQ, 0), Ip("127.0.0.1"), PortAt(0), Location("bob")));
    t->OnRelayed(b.data(), static_cast<uint32_t>(b.size()), Location("bob"));
    EXPECT_EQ(t->State(), CUDPTunnal::kIdle) << c.own;
    int ticks = 0;
    // The limit of 100 lies well above the 36 ticks expected and ends the loop if the tunnel never
    // asks again.
    while (t->State() == CUDPTunnal::kIdle && ticks < 100) {
      t->Punch();
      ++ticks;
    }
    EXPECT_EQ(ticks, c.ticksToNextRequest) << c.own;
    EXPECT_EQ(server_.Drain().size(), 1u) << c.own;
    t->Release();
  }
}

// Takes one tunnel through each waiting state in turn and checks the last tick on which it still
// waits and the first on which it has given up.
TEST_F(TunnelTest, EveryWaitEndsAfterItsTicks) {
  // No reply to the punch: back to idle after five ticks; a 106 from the server ends it at once.
  Ticks(CUDPTunnal::kPunchEvery);
  // One tick short of the limit, to show that the tunnel doesn't give up early.
  Ticks(CUDPTunnal::kPunchWait - 1);
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kPunchSent);
  Ticks(1);
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kIdle);
  Ticks(CUDPTunnal::kPunchEvery);
  ASSERT_EQ(tunnel_->State(), CUDPTunnal::kPunchSent);
  CCommFrame notice =
      Relay(PunchFrame(COMM_CONST::TUNNEL_PUNCH_REQ, 0), 0, 0, Location("bob"), COMM_CONST::TUNNEL_NOTICE);
  auto nb = Bytes(notice);
  tunnel_->OnRelayed(nb.data(), static_cast<uint32_t>(nb.size()), Location("bob"));
  // The notice leads to lost, whereas a wait that runs out leads to idle.
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kLost);
  server_.Drain();

  // Three bursts of probes, then idle.
  tunnel_->SetStateForTest(CUDPTunnal::kIdle);
  // Runs again from idle, so it also shows that the earlier attempts left no ticks counted that
  // would shift the next request.
  ToRequesterProbing();
  for (int round = 0; round < CUDPTunnal::kProbeRounds; ++round) {
    Ticks(1);
    EXPECT_EQ(DrainPeers().size(), static_cast<size_t>(CUDPTunnal::kProbeCount)) << round;
  }
  // The bursts go out on the first three ticks; the fourth sends nothing and ends the attempt.
  Ticks(1);
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kIdle);
  EXPECT_TRUE(DrainPeers().empty());

  // Five 1003 probes, then idle.
  ToRequesterProbing();
  Ticks(1);
  DrainPeers();
  Direct(Probe(COMM_CONST::TUNNEL_PORT_PROBE, 0, 0, 0, "bob"), Ip("127.0.0.1"), PortAt(0));
  ASSERT_EQ(tunnel_->State(), CUDPTunnal::kConfirming);
  // One confirmation per tick, all to the same working port, and the tick after the last of them
  // gives up.
  Ticks(CUDPTunnal::kConfirmRounds);
  EXPECT_EQ(PeerAt(0).Drain().size(), static_cast<size_t>(CUDPTunnal::kConfirmRounds));
  Ticks(1);
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kIdle);
}

// Opens the tunnel as responder, then counts ticks: a keep-alive goes out every kKeepAliveEvery
// ticks, and a round that comes due with kKeepAliveMisses already unanswered ends the tunnel.
TEST_F(TunnelTest, AnOpenTunnelKeepsAliveAndIsLostAfterTheSixthSilentRound) {
  ToResponderProbing();
  Ticks(1);
  DrainPeers();
  Direct(Probe(COMM_CONST::TUNNEL_PROBE, 0, 0, 0, "bob"), Ip("127.0.0.1"), PortAt(0));
  ASSERT_EQ(tunnel_->State(), CUDPTunnal::kOpen);
  // Removes the answer to the confirmation, which would otherwise be taken for the first
  // keep-alive.
  PeerAt(0).Drain();

  // Four keep-alives, then the peer speaks: the count of unanswered ones starts again.
  for (int k = 0; k < 4; ++k) {
    Ticks(CUDPTunnal::kKeepAliveEvery - 1);
    EXPECT_TRUE(PeerAt(0).Drain(20).empty());
    Ticks(1);
    Datagram d;
    ASSERT_TRUE(PeerAt(0).Recv(d)) << k;
    EXPECT_EQ(d.Frame()->GetCmdCode(), COMM_CONST::KEEP_ALIVE);
    EXPECT_EQ(Text(attr::kP2PRoute, *d.Frame()), RouteInfo("alice"));
  }
  CCommFrame ka(COMM_CONST::KEEP_ALIVE, 1);
  AddRecord(ka, attr::kP2PRoute, RouteInfo("bob"));
  // Without this frame the four keep-alives above would still count as unanswered, and the tunnel
  // would be lost inside the next loop.
  Direct(ka, Ip("127.0.0.1"), PortAt(0));
  for (int k = 0; k < CUDPTunnal::kKeepAliveMisses; ++k) {
    Ticks(CUDPTunnal::kKeepAliveEvery);
    EXPECT_EQ(tunnel_->State(), CUDPTunnal::kOpen) << k;
    EXPECT_EQ(PeerAt(0).Drain().size(), 1u) << k;
  }
  Ticks(CUDPTunnal::kKeepAliveEvery);
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kLost);
  // The round that declares the loss sends no keep-alive of its own.
  EXPECT_TRUE(PeerAt(0).Drain(20).empty());
  // A lost tunnel punches again.
  Ticks(CUDPTunnal::kPunchEvery);
  EXPECT_EQ(server_.Drain().size(), 1u);
  EXPECT_EQ(tunnel_->State(), CUDPTunnal::kPunchSent);
}

// The same call, handle_output, goes by way of the server while the tunnel is not open and
// straight to the peer afterwards. Incoming data is checked on both paths, and last a frame split
// in two.
TEST_F(TunnelTest, FramesAreRelayedUntilOpenThenSentDirectlyWithTheRoute) {
  // Set after the tunnel was made, so the expected names below show that the own name is read when
  // sending and not kept from construction.
  CSystemInfo::Instance().SetOwnName("a-name-of-twenty-chars");
  CCommFrame f(4242, 99);
  AddRecord(f, 300, "hello");
  auto b = Bytes(f);
  ASSERT_GT(
      tunnel_->handle_output(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), false), 0);
  Datagram d;
  ASSERT_TRUE(server_.Recv(d));
  EXPECT_EQ(AttributeTypes(d.bytes), (std::vector<uint16_t>{214, 216, 215, 104}));
  auto relay = d.Frame();
  const std::string lv = Text(attr::kLocation, *relay);
  p2p_location loc;
  ASSERT_TRUE(loc.Decode(reinterpret_cast<const unsigned char*>(lv.data()), lv.size()));
  EXPECT_EQ(loc.type, p2p_location::kData);
  EXPECT_STREQ(loc.name, "a-name-of-twent") << "the own name travels with at most 15 characters";
  const std::string in = Text(attr::kInnerFrame, *relay);
  std::unique_ptr<CCommFrame> inner(CCommFrame::FromBytes(in.data(), in.size()));
  ASSERT_TRUE(inner);
  EXPECT_EQ(Text(300, *inner), "hello");
  // The route record is added to the inner frame as well, so a relayed frame names its sender just
  // as a direct one does.
  EXPECT_EQ(Text(attr::kP2PRoute, *inner), RouteInfo("a-name-of-twent"));

  // Relayed data from the peer is delivered as the frame it carries.
  const size_t before = sink_.frames.size();
  // Both seen address and port are 0 and the tunnel is still idle: delivering relayed data depends
  // on neither.
  auto rb = Bytes(Relay(f, 0, 0, Location("bob", p2p_location::kData)));
  tunnel_->OnRelayed(rb.data(), static_cast<uint32_t>(rb.size()), Location("bob", p2p_location::kData));
  ASSERT_EQ(sink_.frames.size(), before + 1);
  // The sink gets the inner frame only, with the relay wrapping taken off.
  EXPECT_EQ(sink_.frames.back(), b);

  ToResponderProbing();
  Ticks(1);
  DrainPeers();
  Direct(Probe(COMM_CONST::TUNNEL_PROBE, 0, 0, 0, "bob"), Ip("127.0.0.1"), PortAt(0));
  ASSERT_TRUE(tunnel_->IsContacted());
  // Clears the answer to the confirmation, so the next datagram at this port is the frame sent
  // below.
  PeerAt(0).Drain();
  ASSERT_GT(
      tunnel_->handle_output(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), false), 0);
  ASSERT_TRUE(PeerAt(0).Recv(d));
  auto direct = d.Frame();
  EXPECT_EQ(direct->GetCmdCode(), 4242);
  EXPECT_EQ(Text(attr::kP2PRoute, *direct), RouteInfo("a-name-of-twent"));
  EXPECT_TRUE(server_.Drain(20).empty());

  // On an open tunnel every datagram is delivered.
  Direct(f, Ip("127.0.0.1"), PortAt(0));
  // This frame has no route record, and yet it is passed on unchanged.
  EXPECT_EQ(sink_.frames.back(), b);

  // A split frame is joined, delivered whole and confirmed three times to the peer.
  CCommFrame big(4243, 0x5150);
  AddRecord(big, 300, std::string(3000, 'z'));
  const auto whole = Bytes(big);
  // The first fragment covers bytes 0 to half - 1 and the second the rest, which is one byte
  // longer when the size is odd.
  const size_t half = whole.size() / 2;
  for (uint32_t index = 0; index < 2; ++index) {
    // A fragment's serial is its position, 0 or 1, and the group attribute ties the pieces
    // together. The group used here is the serial of the whole frame, 0x5150.
    CCommFrame fragment(COMM_CONST::UDP_FRAGMENT, index);
    fragment.AddU32Attribute(COMM_CONST::FRAGMENT_GROUP, 0x5150);
    const size_t at = index == 0 ? 0 : half;
    const size_t n = index == 0 ? half : whole.size() - half;
    fragment.AddAttribute(COMM_CONST::FRAGMENT_BYTES, whole.data() + at, static_cast<uint32_t>(n));
    Direct(fragment, Ip("127.0.0.1"), PortAt(0));
  }
  EXPECT_EQ(sink_.frames.back(), whole);
  const auto acks = PeerAt(0).Drain();
  // Three copies for the whole group, none for single fragments; each names the group, so the peer
  // can tell which frame has arrived.
  ASSERT_EQ(acks.size(), 3u);
  for (const Datagram& ack : acks) {
    auto a = ack.Frame();
    uint32_t group = 0;
    EXPECT_EQ(a->GetCmdCode(), COMM_CONST::FRAGMENT_JOINED_ACK);
    EXPECT_TRUE(a->GetU32Attribute(COMM_CONST::UDPSTREAM_ACK_COMPLETE_SEQNO, group));
    EXPECT_EQ(group, 0x5150u);
    EXPECT_EQ(Text(attr::kP2PRoute, *a), RouteInfo("a-name-of-twent"));
  }
}

}  // namespace lanyard_test
