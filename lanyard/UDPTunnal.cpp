/*
 * Moves one tunnel through a state machine that finds a direct path to a peer and keeps it alive.
 * Tick drives Punch, which sends what the current state calls for and gives up after a set number
 * of ticks, while OnDatagram and OnRelayed pass handshake frames to ControlInput, which changes
 * state on the peer's answers. Received frames leave through DeliverFrame, which joins fragments
 * first; outgoing ones enter at handle_output, which picks the direct path or the relay by state.
 * One recursive lock guards the state, counters and addresses; the private methods expect it to be
 * held, and the sink is called under it. Until AttachSocket has supplied a socket, Punch does
 * nothing and sends fail.
 */
#include "lanyard/UDPTunnal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "lanyard/CommConst.h"
#include "lanyard/Dispatcher.h"
#include "lanyard/SystemInfo.h"
#include "scrivener/TraceManager.h"

namespace attr = lanyard::p2p_attr;

// The position in this table, not the offset, travels in the probes, so both peers need the same
// order: index 3 means port +3, but index 4 means +2 and index 15 means +4. The entries cover each
// offset from -1 to 15 once.
const int CUDPTunnal::kProbeOffsets[CUDPTunnal::kProbeCount] = {0, -1, 1,  3,  2,  5,  6, 7, 8,
                                                                9, 10, 11, 12, 13, 14, 4, 15};

namespace {

// Selects the attribute order in SendRelay, the location type, and whether our server and mapped
// addresses are filled in.
enum RelayForm { kPunchRequestForm, kPunchReplyForm, kDataForm };

// The offset index whose offset is `delta`, or -1.
int OffsetIndex(int delta) {
  for (int i = 0; i < CUDPTunnal::kProbeCount; ++i) {
    if (CUDPTunnal::kProbeOffsets[i] == delta) return i;
  }
  return -1;
}

// Both ports are in network order and are swapped before subtracting; int keeps the sign, so 39999
// against 40000 gives -1 and not 65535.
int PortDelta(uint16_t fromNet, uint16_t toNet) { return int{ntohs(fromNet)} - int{ntohs(toNet)}; }

bool Attr(const CCommFrame& f, uint16_t type, const unsigned char*& v, uint32_t& n) {
  return f.GetAttributeByType(type, v, n);
}

// Null means either that the attribute is absent or that its bytes are no frame; callers treat
// both alike.
std::unique_ptr<CCommFrame> InnerFrame(const CCommFrame& relay) {
  const unsigned char* v = nullptr;
  uint32_t n = 0;
  if (!Attr(relay, attr::kInnerFrame, v, n)) return nullptr;
  return std::unique_ptr<CCommFrame>(CCommFrame::FromBytes(v, n));
}

bool RouteName(const CCommFrame& f, p2p_route_info& route) {
  const unsigned char* v = nullptr;
  uint32_t n = 0;
  return Attr(f, attr::kP2PRoute, v, n) && route.Decode(v, n);
}

bool Address(const CCommFrame& f, p2p_address& a) {
  const unsigned char* v = nullptr;
  uint32_t n = 0;
  return Attr(f, attr::kAddress, v, n) && a.Decode(v, n);
}

bool AddText(CCommFrame& f, uint16_t type, const std::string& value) {
  return f.AddAttribute(type, value.data(), static_cast<uint32_t>(value.size()));
}

// Parses the bytes into a new frame and passes that pointer to the dispatcher without deleting it
// here. Bytes that do not parse are dropped silently.
class DispatcherSink : public ITunnalSink {
 public:
  void Deliver(const unsigned char* frame, uint32_t length) override {
    if (CCommFrame* copy = CCommFrame::FromBytes(frame, length)) CFrameDispatcher::Instance().Post(copy);
  }
};

DispatcherSink& DefaultSink() {
  static DispatcherSink sink;
  return sink;
}

}  // namespace

// The creator holds the first use, since uses_ starts at 1. The NAT flag is read once here, so a
// later change in CSystemInfo does not reach this tunnel's punch frames.
CUDPTunnal::CUDPTunnal(const liaison_address& liaison, const address_info& peer, const char* name,
                       uint16_t kind)
    : kind_(kind), liaison_(liaison), peer_(peer) {
  lanyard::CopyPeerName(name_, name);
  ownNat_ = CSystemInfo::Instance().GetLocation().natFlag;
}

CUDPTunnal::~CUDPTunnal() = default;

void CUDPTunnal::AddRef() { uses_.fetch_add(1); }

// fetch_sub returns the count before the decrement, so 1 marks the last user. The object must come
// from new, and the last release must not happen while lock_ is held, because the mutex is
// destroyed with the tunnel.
void CUDPTunnal::Release() {
  if (uses_.fetch_sub(1) == 1) delete this;
}

// The socket and host are stored before the address is read, so a getsockname failure still leaves
// a usable socket; OwnLocal then falls back to chosenPort_ if no port was read earlier.
void CUDPTunnal::AttachSocket(plat::SOCKET s, ITunnalSocketHost* host) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  sock_ = s;
  host_ = host;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (plat::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    CTraceManager::Instance()->Trace(4, "getsockname() fail : %d", plat::WSAGetLastError());
    return;
  }
  // A socket bound to "any" reports address 0, which a peer behind the same NAT could not send to,
  // so the machine's own address takes its place.
  localAddr_ = local.sin_addr.s_addr != 0 ? local.sin_addr.s_addr : CSystemInfo::Instance().LocalAddr();
  localPort_ = local.sin_port;
}

// With the handle invalid, Punch returns at once and SendTo fails before reaching the socket. The
// tunnel's state and addresses are left as they are.
void CUDPTunnal::DropSocket() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  sock_ = plat::INVALID_SOCKET;
  writer_ = nullptr;
  writeBlocked_ = false;
}

bool CUDPTunnal::HasSocket() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return sock_ != plat::INVALID_SOCKET;
}

plat::SOCKET CUDPTunnal::get_handle() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return sock_;
}

bool CUDPTunnal::IsContacted() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return state_ == kOpen;
}

bool CUDPTunnal::IsWriteBlocked() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return writeBlocked_;
}

// Returned by value under the lock, as in the getters below, so the caller's address and port
// belong together even if the tunnel changes afterwards.
liaison_address CUDPTunnal::Liaison() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return liaison_;
}
address_info CUDPTunnal::Peer() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return peer_;
}
address_info CUDPTunnal::Working() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return working_;
}
int CUDPTunnal::State() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return state_;
}
// reportedPort_ keeps the server's view while working_ moves to the port the probes found:
// reported 40000 and working 40003 give 3. A result of 0 can also mean that the reported port
// itself worked.
int CUDPTunnal::ProbeOffsetUsed() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (reportedPort_ == 0 || working_.port == 0) return 0;
  return PortDelta(working_.port, reportedPort_);
}

void CUDPTunnal::SetStateForTest(int state) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  SetState(state);
}

// Clears the back-off too, so a caller that wants a counter to start at another value must set it
// after this call, as the crossing case in ControlInput does.
void CUDPTunnal::SetState(int state) {
  state_ = state;
  ticks_ = rounds_ = waits_ = misses_ = backOff_ = 0;
}

// Callers set working_ first, because from here on handle_output sends straight to it. The notice
// goes to the sink inside this call, so it arrives ahead of any peer frame delivered after
// opening.
void CUDPTunnal::Open() {
  SetState(kOpen);
  CCommFrame notice(COMM_CONST::LOCAL_TUNNEL_OPENED, 0);
  notice.AddU32Attribute(attr::kOpenedValue, kOpenedValue);
  std::string wire;
  // localPort_ is already in network order, while chosenPort_ is in host order and needs htons.
  uint16_t port = localPort_ != 0 ? localPort_ : htons(chosenPort_);
  address_info(localAddr_, port).Encode(wire);
  AddText(notice, attr::kOpenedAddress, wire);
  uint32_t n = 0;
  const unsigned char* b = notice.GetFrameBuffer(n);
  DeliverFrame(b, n);
}

// The buffer is zeroed first, so with no name set it holds an empty string that can still be
// copied and compared. False reports that case.
bool CUDPTunnal::OwnName(char (&name)[16]) {
  std::memset(name, 0, sizeof name);
  CSystemInfo::Instance().GetOwnName(name);
  return name[0] != '\0';
}

std::string CUDPTunnal::OwnRoute() {
  p2p_route_info r;
  r.kind = kind_;
  OwnName(r.name);
  std::string v;
  r.Encode(v);
  return v;
}

void CUDPTunnal::OwnLocal(uint32_t& addr, uint16_t& port) {
  addr = localAddr_;
  port = localPort_ != 0 ? localPort_ : htons(chosenPort_);
}

int CUDPTunnal::SendTo(const unsigned char* bytes, uint32_t length, uint32_t addr, uint16_t port) {
  // Never towards "any" or port 0: nothing outside the peer and its server is ever written to.
  if (sock_ == plat::INVALID_SOCKET || addr == 0 || addr == 0xFFFFFFFFu || port == 0)
    return plat::SOCKET_ERROR;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  to.sin_port = port;
  return plat::sendto(sock_, bytes, static_cast<int>(length), 0, reinterpret_cast<const sockaddr*>(&to),
                      sizeof to);
}

int CUDPTunnal::SendFrame(const CCommFrame& f, uint32_t addr, uint16_t port) {
  uint32_t n = 0;
  const unsigned char* b = f.GetFrameBuffer(n);
  return SendTo(b, n, addr, port);
}

// Wraps a frame for the server to pass on to the peer. The three forms carry the same four
// attributes and differ in their order after the route; the receiving code here looks them up by
// type. If an attribute cannot be added, nothing is sent and SOCKET_ERROR is returned.
int CUDPTunnal::SendRelay(const CCommFrame& inner, int form, uint32_t serial) {
  char own[16];
  OwnName(own);
  uint32_t innerLen = 0;
  const unsigned char* innerBytes = inner.GetFrameBuffer(innerLen);
  route_record route;
  route.destAddr = peer_.addr;
  route.destPort = peer_.port;
  std::string routeWire;
  route.Encode(routeWire);
  p2p_location loc;
  loc.type = form == kDataForm ? p2p_location::kData : p2p_location::kControl;
  loc.kind = kind_;
  std::memcpy(loc.name, own, sizeof own);
  // Only a punch request tells the other side our server and mapped address; the other forms leave
  // these fields at their defaults.
  if (form == kPunchRequestForm) {
    ISystemInfo::Location me = CSystemInfo::Instance().GetLocation();
    loc.serverAddr = me.serverAddr;
    loc.serverPort = me.serverPort;
    loc.mapAddr = me.mapAddr;
    loc.mapPort = me.mapPort;
  }
  std::string locWire;
  loc.Encode(locWire);
  // The length is bounded by strnlen, so a name that fills its space without a terminator is not
  // read past its end.
  const std::string peerName(name_, strnlen(name_, lanyard::kMaxPeerName));

  CCommFrame relay(COMM_CONST::RELAY_FRAME, serial);
  bool ok = AddText(relay, attr::kRoute, routeWire);
  switch (form) {
    case kPunchRequestForm:
      ok = ok && relay.AddAttribute(attr::kInnerFrame, innerBytes, innerLen) &&
           AddText(relay, COMM_CONST::E164NAME, peerName) && AddText(relay, attr::kLocation, locWire);
      break;
    case kPunchReplyForm:
      ok = ok && AddText(relay, COMM_CONST::E164NAME, peerName) && AddText(relay, attr::kLocation, locWire) &&
           relay.AddAttribute(attr::kInnerFrame, innerBytes, innerLen);
      break;
    default:
      ok = ok && AddText(relay, attr::kLocation, locWire) &&
           relay.AddAttribute(attr::kInnerFrame, innerBytes, innerLen) &&
           AddText(relay, COMM_CONST::E164NAME, peerName);
      break;
  }
  if (!ok) return plat::SOCKET_ERROR;
  uint32_t toAddr = liaison_.addr;
  uint16_t toPort = liaison_.port;
  if (toAddr == 0) {
    // A peer without a known liaison is reached through our own server.
    ISystemInfo::Location me = CSystemInfo::Instance().GetLocation();
    toAddr = me.serverAddr;
    toPort = me.serverPort;
  }
  return SendFrame(relay, toAddr, toPort);
}

// The state advances whatever the send returns, so a lost or failed request is simply repeated:
// five ticks waiting for the reply and six idle put the next one 11 ticks later.
void CUDPTunnal::SendPunchRequest() {
  ISystemInfo::Location me = CSystemInfo::Instance().GetLocation();
  // Equal public addresses mean that both sides sit behind one NAT, where local addresses can be
  // used directly. An unknown mapped address (0) counts as different, which leads to the probing
  // path.
  const uint32_t sameNat = me.mapAddr != 0 && me.mapAddr == peer_.addr ? 1 : 0;
  CCommFrame req(COMM_CONST::TUNNEL_PUNCH_REQ, static_cast<uint32_t>(GetSerialNumber()));
  std::string punch;
  punch_info{ownNat_}.Encode(punch);
  AddText(req, attr::kPunchInfo, punch);
  if (sameNat == 1) {
    p2p_address local;
    OwnLocal(local.addr, local.port);
    std::string wire;
    local.Encode(wire);
    AddText(req, attr::kAddress, wire);
  }
  req.AddU32Attribute(attr::kSameNat, sameNat);
  SendRelay(req, kPunchRequestForm, static_cast<uint32_t>(GetSerialNumber()));
  const uint32_t to = liaison_.addr != 0 ? liaison_.addr : me.serverAddr;
  CTraceManager::Instance()->Trace(1, "CUDPTunnal::Punch addr %d port %d \n", static_cast<int>(ntohl(to)),
                                   ntohs(liaison_.addr != 0 ? liaison_.port : me.serverPort));
  SetState(sameNat == 1 ? kPunchSentSameNat : kPunchSent);
}

// Sends one burst around the peer's reported port, because its NAT may use a nearby port towards
// us. Each probe carries its table index so that the peer can tell which offset got through.
// Skipped ports do not shift the indexes: from port 65530, offsets up to 5 are sent and 6 to 15
// are left out.
void CUDPTunnal::SendProbes() {
  const std::string route = OwnRoute();
  for (int i = 0; i < kProbeCount; ++i) {
    const int port = int{ntohs(working_.port)} + kProbeOffsets[i];
    // A port the offsets push out of range is not probed.
    if (port < 1 || port > 65535) continue;
    p2p_address dest;
    dest.index = static_cast<uint32_t>(i);
    dest.addr = working_.addr;
    dest.port = htons(static_cast<uint16_t>(port));
    std::string wire;
    dest.Encode(wire);
    CCommFrame probe(COMM_CONST::TUNNEL_PORT_PROBE, static_cast<uint32_t>(GetSerialNumber()));
    AddText(probe, attr::kAddress, wire);
    AddText(probe, attr::kP2PRoute, route);
    SendFrame(probe, dest.addr, dest.port);
  }
}

// Returns the index received in the peer's port probe, which lets the peer check it against the
// source port it sees.
void CUDPTunnal::SendConfirm() {
  p2p_address a;
  a.index = confirmIndex_;
  a.addr = working_.addr;
  a.port = working_.port;
  std::string wire;
  a.Encode(wire);
  CCommFrame probe(COMM_CONST::TUNNEL_PROBE, static_cast<uint32_t>(GetSerialNumber()));
  AddText(probe, attr::kAddress, wire);
  AddText(probe, attr::kP2PRoute, OwnRoute());
  SendFrame(probe, working_.addr, working_.port);
}

void CUDPTunnal::SendKeepAlive() {
  CCommFrame ka(COMM_CONST::KEEP_ALIVE, static_cast<uint32_t>(GetSerialNumber()));
  AddText(ka, attr::kP2PRoute, OwnRoute());
  SendFrame(ka, working_.addr, working_.port);
}

void CUDPTunnal::Tick() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Runs ahead of Punch, which returns early without a socket, so fragment ageing goes on
  // regardless.
  TickFragments();
  Punch();
}

void CUDPTunnal::Punch() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (sock_ == plat::INVALID_SOCKET) return;
  switch (state_) {
    case kIdle:
    case kLost:
      if (++ticks_ < kPunchEvery) return;
      ticks_ = 0;
      // Each back-off round uses up one full period of six ticks. With five rounds the request
      // goes out on the 36th tick, and until then the tunnel is idle and can answer the peer's
      // request.
      if (backOff_ > 0) {
        --backOff_;
        return;
      }
      SendPunchRequest();
      return;
    case kPunchSent:
    case kPunchSentSameNat:
      if (++waits_ >= kPunchWait) SetState(kIdle);
      return;
    case kRequesterProbing:
    case kResponderProbing:
      // Bursts go out on three successive ticks, and the fourth returns to idle, from where a new
      // punch request starts the exchange again.
      if (++rounds_ <= kProbeRounds) {
        SendProbes();
      } else {
        SetState(kIdle);
      }
      return;
    case kConfirming:
      if (++rounds_ <= kConfirmRounds) {
        SendConfirm();
      } else {
        SetState(kIdle);
      }
      return;
    case kOpen:
      if (++ticks_ < kKeepAliveEvery) return;
      CTraceManager::Instance()->Trace("TUNNAL handshake! %d", ticks_);
      ticks_ = 0;
      // misses_ counts keep-alives sent since the peer was last heard. In full silence they go out
      // at ticks 11, 22, 33, 44 and 55, and tick 66 marks the tunnel lost; sending then falls back
      // to the relay and punching resumes.
      if (misses_ < kKeepAliveMisses) {
        SendKeepAlive();
        ++misses_;
      } else {
        state_ = kLost;
        ticks_ = rounds_ = waits_ = misses_ = 0;
      }
      return;
    default:
      return;
  }
}

void CUDPTunnal::DeliverFrame(const unsigned char* bytes, uint32_t length) {
  ITunnalSink* sink = sink_ != nullptr ? sink_ : &DefaultSink();
  // The command code is the first two bytes, low byte first. The length test must come before it,
  // so that a short buffer is not read past its end.
  if (length >= CCommFrame::kHeaderSize && (bytes[0] | (bytes[1] << 8)) == COMM_CONST::UDP_FRAGMENT) {
    std::unique_ptr<CCommFrame> fragment(CCommFrame::FromBytes(bytes, length));
    if (!fragment) return;
    uint32_t group = 0;
    fragment->GetU32Attribute(COMM_CONST::FRAGMENT_GROUP, group);
    const uint32_t joined = JoinFragment(*fragment);
    // Zero means there is no complete frame to hand on yet. Once joined, the group is confirmed
    // before delivery, and the sink sees the whole frame rather than its pieces.
    if (joined == 0) return;
    ConfirmJoined(group);
    sink->Deliver(JoinedFrame(), joined);
    return;
  }
  sink->Deliver(bytes, length);
}

void CUDPTunnal::OnDatagram(const unsigned char* bytes, uint32_t length, uint32_t fromAddr,
                            uint16_t fromPort) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (bytes == nullptr || length < CCommFrame::kHeaderSize) return;
  if (state_ == kPunchSentSameNat && std::unique_ptr<CCommFrame>(CCommFrame::FromBytes(bytes, length))) {
    // The peer opens as soon as our punch request reaches it and sends straight to our local
    // address, while its reply still travels through the server: its first frames would be lost.
    // Only the peer sends directly in this state, and from its local address; a datagram that is
    // no frame opens nothing.
    working_ = address_info(fromAddr, fromPort);
    reportedPort_ = working_.port;
    Open();
  }
  // Also takes the datagram that has just opened the tunnel above, so that first frame is
  // delivered too. Any datagram of at least header size counts as a sign of life, not just
  // keep-alives.
  if (state_ == kOpen) {
    misses_ = 0;
    DeliverFrame(bytes, length);
    return;
  }
  std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(bytes, length));
  if (!f) return;
  ControlInput(*f, fromAddr, fromPort, false);
}

void CUDPTunnal::OnRelayed(const unsigned char* bytes, uint32_t length, const p2p_location& location) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(bytes, length));
  if (!f) return;
  // Relayed data is delivered in whatever state the tunnel is in, since the peer may still be
  // relaying after this side has opened. The inner bytes are parsed only to check that they form a
  // frame; the raw bytes are what gets delivered.
  if (location.type == p2p_location::kData) {
    const unsigned char* v = nullptr;
    uint32_t n = 0;
    if (!Attr(*f, attr::kInnerFrame, v, n)) return;
    std::unique_ptr<CCommFrame> inner(CCommFrame::FromBytes(v, n));
    if (inner) DeliverFrame(v, n);
    return;
  }
  // The sender of a relayed frame is the server, so no peer address is passed; the probing and
  // confirming states refuse relayed frames because they prove nothing about the direct path.
  if (location.type == p2p_location::kControl) ControlInput(*f, 0, 0, true);
}

// Answers under the serial of the relay frame, not of the request inside it, and echoes the
// requester's same-NAT choice so that both sides follow the same path.
void CUDPTunnal::ReplyToPunch(const CCommFrame& relay, uint32_t control) {
  CCommFrame reply(COMM_CONST::TUNNEL_PUNCH_RSP, relay.GetFrameSerial());
  std::string punch;
  punch_info{ownNat_}.Encode(punch);
  AddText(reply, attr::kPunchInfo, punch);
  if (control == 1) {
    p2p_address local;
    OwnLocal(local.addr, local.port);
    std::string wire;
    local.Encode(wire);
    AddText(reply, attr::kAddress, wire);
  }
  reply.AddU32Attribute(attr::kSameNat, control);
  SendRelay(reply, kPunchReplyForm, static_cast<uint32_t>(GetSerialNumber()));
}

// Handles one handshake frame according to the state. Frames that do not fit the state, or lack an
// attribute it needs, are ignored without changing anything, so a stray one cannot derail the
// exchange; the tick counters deal with answers that never come.
void CUDPTunnal::ControlInput(const CCommFrame& f, uint32_t fromAddr, uint16_t fromPort, bool relayed) {
  const uint16_t code = f.GetCmdCode();
  const unsigned char* v = nullptr;
  uint32_t n = 0;
  switch (state_) {
    case kIdle:
    case kLost: {
      if (code != COMM_CONST::RELAY_FRAME || !relayed) return;
      route_record route;
      if (!Attr(f, attr::kRoute, v, n) || !route.Decode(v, n)) return;
      std::unique_ptr<CCommFrame> inner = InnerFrame(f);
      if (!inner || inner->GetCmdCode() != COMM_CONST::TUNNEL_PUNCH_REQ) return;
      uint32_t control = 0;
      punch_info punch;
      if (!inner->GetU32Attribute(attr::kSameNat, control) || control > 1) return;
      if (!Attr(*inner, attr::kPunchInfo, v, n) || !punch.Decode(v, n)) return;
      p2p_address local;
      if (control == 1 && !Address(*inner, local)) return;
      // working_ is written only after every check has passed. Behind one NAT it is the local
      // address the peer sent; otherwise it is the address in the route record, which the probes
      // then search around.
      if (control == 1) {
        working_ = address_info(local.addr, local.port);
      } else {
        working_ = address_info(route.firstAddr, route.firstPort);
      }
      reportedPort_ = working_.port;
      peerNat_ = punch.natFlag;
      ReplyToPunch(f, control);
      if (control == 1) {
        Open();
      } else {
        SetState(kResponderProbing);
      }
      return;
    }
    case kPunchSentSameNat:
    case kPunchSent: {
      if (code == COMM_CONST::TUNNEL_NOTICE) {
        // In the same-NAT state the notice is ignored and the wait runs on, as the peer may still
        // answer directly.
        if (state_ == kPunchSent) SetState(kLost);
        return;
      }
      if (code != COMM_CONST::RELAY_FRAME || !relayed) return;
      p2p_location loc;
      if (!Attr(f, attr::kLocation, v, n) || !loc.Decode(v, n)) return;
      if (std::strncmp(loc.name, name_, sizeof name_) != 0) return;
      std::unique_ptr<CCommFrame> inner = InnerFrame(f);
      if (!inner) return;
      // A same-NAT reply needs no route record, because the peer's own local address is used as it
      // stands. This must come before the route check below, which would otherwise reject a reply
      // without one.
      if (state_ == kPunchSentSameNat && inner->GetCmdCode() == COMM_CONST::TUNNEL_PUNCH_RSP) {
        p2p_address local;
        uint32_t control = 0;
        if (!inner->GetU32Attribute(attr::kSameNat, control) || !Address(*inner, local)) return;
        working_ = address_info(local.addr, local.port);
        reportedPort_ = working_.port;
        Open();
        return;
      }
      route_record route;
      if (!Attr(f, attr::kRoute, v, n) || !route.Decode(v, n)) return;
      uint32_t control = 0;
      punch_info punch;
      if (!inner->GetU32Attribute(attr::kSameNat, control)) return;
      if (!Attr(*inner, attr::kPunchInfo, v, n) || !punch.Decode(v, n)) return;
      if (inner->GetCmdCode() == COMM_CONST::TUNNEL_PUNCH_RSP && state_ == kPunchSent) {
        peerNat_ = punch.natFlag;
        working_ = address_info(route.firstAddr, route.firstPort);
        reportedPort_ = working_.port;
        SetState(kRequesterProbing);
      } else if (inner->GetCmdCode() == COMM_CONST::TUNNEL_PUNCH_REQ) {
        // Both sides asked at once: the lower name asks again at the next tick, the other waits.
        peerNat_ = punch.natFlag;
        char own[16];
        OwnName(own);
        // Must come before the counters are set, since it zeroes them. The lower name starts at 5,
        // so the next tick makes 6 and sends; the other backs off and stays idle to answer. Names
        // compare as text: "1000" is lower than "200".
        SetState(kIdle);
        if (std::strncmp(own, name_, sizeof own) <= 0) {
          ticks_ = kPunchEvery - 1;
        } else {
          backOff_ = kBackOffRounds;
        }
      }
      return;
    }
    case kRequesterProbing: {
      // The peer's address must match but its port may differ, as finding that port is the point.
      // At least one burst of our own must have gone out first, so our NAT has been opened towards
      // the peer.
      if (relayed || fromAddr != working_.addr || rounds_ < 1) return;
      if (code != COMM_CONST::TUNNEL_PORT_PROBE) return;
      p2p_address a;
      p2p_route_info r;
      if (!Address(f, a) || !RouteName(f, r)) return;
      if (std::strncmp(r.name, name_, sizeof name_) != 0) return;
      // The index travels back in the 1003 and indexes the offsets there.
      if (a.index >= static_cast<uint32_t>(kProbeCount)) return;
      // Only ports the table can reach are accepted: with 40000 reported, 39999 to 40015 pass and
      // 40016 is refused.
      if (OffsetIndex(PortDelta(fromPort, working_.port)) < 0) return;
      working_ = address_info(fromAddr, fromPort);
      SetState(kConfirming);
      confirmIndex_ = a.index;
      return;
    }
    case kResponderProbing: {
      if (relayed || fromAddr != working_.addr) return;
      if (code != COMM_CONST::TUNNEL_PROBE) return;
      p2p_address a;
      p2p_route_info r;
      if (!Address(f, a) || !RouteName(f, r)) return;
      if (std::strncmp(r.name, name_, sizeof name_) != 0) return;
      if (a.index >= static_cast<uint32_t>(kProbeCount)) return;
      // The index names the offset at which our probe reached the peer, so the peer must now be
      // sending from that same port. With 40000 reported and index 3, the source has to be 40003.
      if (PortDelta(fromPort, working_.port) != kProbeOffsets[a.index]) return;
      working_ = address_info(fromAddr, fromPort);
      p2p_address answer;
      answer.index = a.index;
      answer.addr = fromAddr;
      answer.port = fromPort;
      std::string wire;
      answer.Encode(wire);
      CCommFrame rsp(COMM_CONST::TUNNEL_PROBE_RSP, f.GetFrameSerial());
      AddText(rsp, attr::kAddress, wire);
      AddText(rsp, attr::kP2PRoute, OwnRoute());
      SendFrame(rsp, fromAddr, fromPort);
      Open();
      return;
    }
    case kConfirming:
      // Both address and port must match, since working_ now holds the exact port that was found.
      // This answer shows that our probe arrived and that the way back works.
      if (!relayed && code == COMM_CONST::TUNNEL_PROBE_RSP && fromAddr == working_.addr &&
          fromPort == working_.port)
        Open();
      return;
    case kOpen:
      // Direct datagrams never get here while open, as OnDatagram delivers them itself; a
      // keep-alive that came through the server still shows the peer is alive.
      if (relayed && code == COMM_CONST::KEEP_ALIVE) misses_ = 0;
      return;
    default:
      return;
  }
}

// Appends our route, by which the receiver matches the datagram to its tunnel, and so works on a
// parsed copy of the caller's bytes. Returns 0 for input that is no frame and also when the socket
// would block; other results are those of the send.
int CUDPTunnal::handle_output(const char* bytes, int len, bool) {
  if (bytes == nullptr || len < static_cast<int>(CCommFrame::kHeaderSize)) return 0;
  std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(bytes, static_cast<size_t>(len)));
  if (!f) return 0;
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!AddText(*f, attr::kP2PRoute, OwnRoute())) return 0;
  int rc;
  if (state_ == kOpen) {
    rc = SendFrame(*f, working_.addr, working_.port);
  } else {
    rc = SendRelay(*f, kDataForm, static_cast<uint32_t>(GetSerialNumber()));
  }
  if (rc < 0 && plat::WSAGetLastError() == plat::WSAEWOULDBLOCK) {
    writeBlocked_ = true;
    // One registration at a time is enough, since it reports once. If the host refuses with null,
    // the next blocked send asks again.
    if (writer_ == nullptr && host_ != nullptr) writer_ = host_->WatchWritable(sock_);
    return 0;
  }
  return rc;
}

void CUDPTunnal::WriteReady(CReactorHandler* fired) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  writeBlocked_ = false;
  // The registration that fired is already used up, so only a different one still pending is
  // withdrawn. Clearing writer_ lets the next blocked send register anew.
  if (writer_ != nullptr && writer_ != fired && host_ != nullptr) host_->UnwatchWritable(sock_, writer_);
  writer_ = nullptr;
}
