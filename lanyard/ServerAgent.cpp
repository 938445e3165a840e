/*
 * Connects the layer to its server over UDP or TCP: it holds an adapter for each, and one flag
 * picks which of them reads, sends and closes. The reactor reports input through a Reader, the
 * adapter turns it into a frame, and OnFrame either handles that frame here or posts a copy to the
 * dispatcher. A contact reply updates the shared CSystemInfo and the relay list, and a disconnect
 * fails the pending requests and empties that list. initialize has to run before RegisterCurrent,
 * which needs an open UDP socket or a connected TCP link. OnTimer drives resends, the session pool
 * and the active adapter.
 */
#include "lanyard/ServerAgent.h"

#include <arpa/inet.h>

#include <cstring>

#include "IMCommon/CommFrame.h"
#include "lanyard/AddressInfo.h"
#include "lanyard/CommConst.h"
#include "lanyard/ContactAddress.h"
#include "lanyard/Dispatcher.h"
#include "lanyard/LocalAddress.h"
#include "lanyard/MultiQuerySessionPool.h"
#include "lanyard/RequestMgr.h"
#include "lanyard/SystemInfo.h"
#include "platform/socket.h"
#include "scrivener/TraceManager.h"

namespace {
constexpr uint16_t kAttrSysInfoValue = 101;
constexpr uint16_t kAttrServerAddr = 108;
constexpr uint16_t kAttrMediaAddr = 110;
constexpr uint16_t kAttrRoute = 214;
// Carries a complete inner frame in both directions: RelayToPeer writes it and OnFrame unpacks it.
constexpr uint16_t kAttrInnerFrame = 215;
constexpr uint16_t kAttrContactAddress = 219;
constexpr uint16_t kAttrServerListEntry = 2003;
constexpr uint16_t kAttrRelayDirect = 2004;
constexpr uint16_t kAttrKillRequest = 2013;
constexpr uint16_t kAttrCurrentServer = 2014;

}  // namespace

// The agent's read registration for the current link.
class CServerAgent::Reader : public CReactorHandler {
 public:
  // `slot` is the address of the agent's own pointer to this registration (reader_ or udpReader_),
  // so that the Reader can clear it when the reactor drops the registration.
  Reader(CServerAgent* a, Reader** slot) : agent_(a), slot_(slot) {}
  // After Forget the agent is no longer reached, and input is answered with -1.
  int handle_input(plat::SOCKET s) override { return agent_ != nullptr ? agent_->handle_input(s) : -1; }
  void handle_close(plat::SOCKET s) override {
    if (agent_ != nullptr) agent_->handle_close(s);
  }
  // Removed by the reactor itself (a failed read): the agent must not use it any more.
  void read_note(CReactorHandler* registration) override {
    // The slot is cleared only while it still points here; a newer Reader that has taken the slot
    // keeps it. agent_ is tested before slot_ is read, because the slot lies inside the agent and
    // goes away with it.
    if (registration == nullptr && agent_ != nullptr && *slot_ == this) *slot_ = nullptr;
  }
  // Cuts the link to the agent before unregistering, so that a late callback from the reactor
  // becomes a no-op.
  void Forget() { agent_ = nullptr; }

 private:
  CServerAgent* agent_;
  Reader** slot_;
};

// Both adapters are built whichever transport is chosen, so a later switch to TCP only has to
// change the flag. The TCP adapter gets the host text and the port in host order, the UDP adapter
// a numeric address and the port in network order. The address is 0 when the name is not numeric
// and there is no agent host to look it up or a proxy is configured.
CServerAgent::CServerAgent(const std::string& host, uint16_t portHostOrder, bool useTcp, IAgentHost* h)
    : host_(h), useTcp_(useTcp) {
  tcp_ = std::make_unique<CTCPAdapter>(host, portHostOrder, this);
  uint32_t addr = plat::inet_addr(host.c_str());
  // Behind a proxy names are the proxy's to resolve: a local lookup could only stall the start.
  if (addr == plat::INADDR_NONE_VALUE)
    addr = h != nullptr && !lanyard::ProxyConfigured() ? h->Records().FindAddress(host) : 0;
  udp_ = std::make_unique<CUDPAdapter>(addr, htons(portHostOrder), this, &CServerLiveness::Instance());
  if (host_ != nullptr) {
    CServerRecord* r = new CServerRecord(host);
    // This reference keeps the record alive through AddRecord; after Release the pointer is not
    // used here again.
    r->AddRef();
    host_->Records().AddRecord(r);
    r->Release();
    tcp_->SetRecords(&host_->Records());
  } else {
    tcp_->SetRecords(nullptr);
  }
}

// Each Reader is forgotten before it is unregistered: unregistering can lead to handle_close,
// which must not enter an agent that is being destroyed.
CServerAgent::~CServerAgent() {
  if (udpReader_ != nullptr) {
    udpReader_->Forget();
    if (Reactor() != nullptr) Reactor()->unregister_comm_handler(udp_->get_handle(), udpReader_, false);
    udpReader_ = nullptr;
  }
  if (reader_ != nullptr) {
    reader_->Forget();
    if (Reactor() != nullptr) Reactor()->unregister_comm_handler(tcp_->get_handle(), reader_, false);
    reader_ = nullptr;
  }
}

// The result reports the TCP adapter alone; a UDP failure shows only in the switch to TCP.
bool CServerAgent::initialize(uint32_t localAddr, uint16_t localUdpPort) {
  // Without a UDP port the server is still reached over TCP, and the layer keeps its reactor.
  if (udp_->initialize(localAddr, localUdpPort) == 0) SwitchToTcp();
  return tcp_->initialize(localAddr, localUdpPort) != 0;
}

// Changes only the flag. No link is opened or registered here; later reads, sends and closes
// follow the new value.
void CServerAgent::SwitchToTcp() {
  if (useTcp_) return;
  CTraceManager::Instance()->Trace("CServerAgent switches to TCP\n");
  useTcp_ = true;
}

CReactor* CServerAgent::Reactor() { return host_ != nullptr ? host_->Reactor() : nullptr; }

plat::SOCKET CServerAgent::get_handle() { return useTcp_ ? tcp_->get_handle() : udp_->get_handle(); }

// Replaces the registration of the TCP link. The old Reader is forgotten first, so that its
// closing callback cannot reach the agent and close the link now being registered.
void CServerAgent::RegisterLink(plat::SOCKET s) {
  CReactor* r = Reactor();
  if (r == nullptr || s == plat::INVALID_SOCKET) return;
  if (reader_ != nullptr) {
    reader_->Forget();
    r->unregister_comm_handler(s, reader_, false);
  }
  reader_ = new Reader(this, &reader_);
  // A refused registration is still ours and is deleted. An accepted one is not deleted by the
  // agent, only forgotten or unregistered.
  if (!r->register_comm_handler(s, reader_, false)) {
    delete reader_;
    reader_ = nullptr;
  }
}

// May be called repeatedly. Over TCP each call renews the registration, and does nothing until the
// link is connected; over UDP a second call does nothing while udpReader_ is set.
void CServerAgent::RegisterCurrent() {
  if (useTcp_) {
    if (tcp_->IsConnected()) RegisterLink(tcp_->get_handle());
    return;
  }
  CReactor* r = Reactor();
  if (r == nullptr || udp_->get_handle() == plat::INVALID_SOCKET || udpReader_ != nullptr) return;
  udpReader_ = new Reader(this, &udpReader_);
  if (!r->register_comm_handler(udp_->get_handle(), udpReader_, false)) {
    delete udpReader_;
    udpReader_ = nullptr;
  }
}

void CServerAgent::OnTcpPassiveClose(plat::SOCKET s) {
  CTraceManager::Instance()->Trace(0, "CCommLayer::OnTcpPassiveClose %d\n", s);
  if (s == plat::INVALID_SOCKET) return;
  if (reader_ != nullptr && Reactor() != nullptr) {
    // The reactor closes the link through handle_close once the registration is gone.
    Reader* r = reader_;
    // The slot is emptied before the reactor is called, so code that runs during the unregistering
    // sees no registration. The Reader is deliberately not forgotten, since its handle_close must
    // still reach the adapter to close the link.
    reader_ = nullptr;
    Reactor()->unregister_comm_handler(s, r, false);
  } else {
    tcp_->handle_close(s);
  }
}

void CServerAgent::LocalAddressChanged(uint32_t addr) {
  if (host_ != nullptr) host_->LocalAddressChanged(addr);
}

int CServerAgent::handle_close(plat::SOCKET s) {
  return useTcp_ ? tcp_->handle_close(s) : udp_->handle_close(s);
}

// Reads one frame from the active adapter and passes it on with its sender. A result below 1 is
// the adapter's own and goes back unchanged.
int CServerAgent::handle_input(plat::SOCKET s) {
  sockaddr_in sender{};
  if (!useTcp_) {
    int n = udp_->handle_input(s, &sender);
    if (n < 1) return n;
    CTraceManager::Instance()->Trace(0, "CServerAgent::handle_input fromaddr %s\n",
                                     plat::Ipv4ToText(sender.sin_addr.s_addr).c_str());
    // A datagram counts as a sign of life from its sender before its content is looked at.
    CServerLiveness::Instance().MarkAlive(sender.sin_addr.s_addr, sender.sin_port);
    return OnFrame(reinterpret_cast<const unsigned char*>(udp_->get_frame()), static_cast<uint32_t>(n),
                   sender.sin_addr.s_addr, sender.sin_port);
  }
  int n = tcp_->handle_input(s, &sender);
  if (n < 1) return n;
  // A stream has no datagram source: its frames come from the server it is connected to.
  uint32_t addr = 0;
  uint16_t port = 0;
  CSystemInfo::Instance().GetServer(addr, port);
  return OnFrame(reinterpret_cast<const unsigned char*>(tcp_->get_frame()), static_cast<uint32_t>(n), addr,
                 port);
}

// Sorts a frame by command code. A dropped frame still returns its length; 0 comes back only for a
// server notice that OnServerNotice refuses. The size test comes first because reading the code
// needs a complete header.
int CServerAgent::OnFrame(const unsigned char* frame, uint32_t length, uint32_t senderAddr,
                          uint16_t senderPort) {
  if (frame == nullptr || length < CCommFrame::kHeaderSize) return static_cast<int>(length);
  const uint16_t code = CCommFrame::HeaderCmdCode(frame);
  switch (code) {
    case COMM_CONST::SERVER_KICK_348:
    case COMM_CONST::SERVER_KICK_351: {
      // The frame is read in place: its length field must not reach past what arrived.
      if (CCommFrame::HeaderLength(frame) != length) {
        CTraceManager::Instance()->Trace("CServerAgent::handle_input frm.GetFrameLen() != ret error frame\n");
        return static_cast<int>(length);
      }
      CCommFrame f(const_cast<unsigned char*>(frame), false);
      if (OnServerNotice(f, senderAddr, senderPort) == 0) return 0;
      Dispatch(frame, length, true, length);
      return static_cast<int>(length);
    }
    // Consumed here: a contact reply is not posted to the dispatcher.
    case COMM_CONST::CONTACT: {
      if (CCommFrame::HeaderLength(frame) != length) return static_cast<int>(length);
      CCommFrame f(const_cast<unsigned char*>(frame), false);
      OnContactReply(f);
      return static_cast<int>(length);
    }
    // The session pool sees the reply first, and only if its length is right; Dispatch then
    // repeats the length test before posting.
    case COMM_CONST::QUERY_SESSION_RSP: {
      if (CCommFrame::HeaderLength(frame) == length) {
        CCommFrame f(const_cast<unsigned char*>(frame), false);
        CMultiQuerySessionPool::Instance().HandInitSessionRsp(f);
      }
      Dispatch(frame, length, true, length);
      return static_cast<int>(length);
    }
    case COMM_CONST::RELAY_FRAME:
    case COMM_CONST::TUNNEL_NOTICE: {
      if (CCommFrame::HeaderLength(frame) != length) return static_cast<int>(length);
      ITunnelDirectory* tunnels = CLayerServices::Tunnels();
      if (tunnels != nullptr && tunnels->TakeRelayed(frame, length, senderAddr, senderPort)) {
        return static_cast<int>(length);
      }
      // Not a tunnel's: the carried frame goes to the dispatcher.
      CCommFrame f(const_cast<unsigned char*>(frame), false);
      const unsigned char* inner = nullptr;
      uint32_t innerLen = 0;
      // The size is tested before HeaderLength reads the inner header. An attribute of 40 bytes
      // whose inner header claims 60 is dropped. Dispatch is then told not to check again.
      if (f.GetAttributeByType(kAttrInnerFrame, inner, innerLen) && innerLen >= CCommFrame::kHeaderSize &&
          CCommFrame::HeaderLength(inner) == innerLen) {
        Dispatch(inner, innerLen, false, innerLen);
      }
      return static_cast<int>(length);
    }
    default:
      Dispatch(frame, length, true, length);
      return static_cast<int>(length);
  }
}

// Posts a copy, because `frame` points into the adapter's receive buffer or into a frame carried
// there, while the dispatcher handles it later.
void CServerAgent::Dispatch(const unsigned char* frame, uint32_t length, bool checkLength,
                            uint32_t received) {
  if (checkLength && CCommFrame::HeaderLength(frame) != received) {
    CTraceManager::Instance()->Trace("CServerAgent::handle_input frm.GetFrameLen() != ret error frame\n");
    return;
  }
  if (CCommFrame* copy = CCommFrame::FromBytes(frame, length)) CFrameDispatcher::Instance().Post(copy);
}

// Returns 0 and changes nothing when the sender is not the current server, otherwise 1 after
// ending the session. Over TCP handle_input passes the current server as the sender, so the test
// matters for datagrams.
int CServerAgent::OnServerNotice(const CCommFrame& f, uint32_t senderAddr, uint16_t senderPort) {
  uint32_t addr = 0;
  uint16_t port = 0;
  CSystemInfo::Instance().GetServer(addr, port);
  // Only the current server may end the session.
  if (senderAddr != addr || senderPort != port) return 0;
  CSystemInfo::Instance().SetSysReady(false);
  // Pending requests are failed before the link is closed.
  PostServerDisconnected(lanyard::kReasonServerEnded);
  if (useTcp_) {
    tcp_->close();
  } else {
    udp_->close();
  }
  // From here on OnTransportTimer leaves the adapters alone, while the request scan and the
  // session pool keep running.
  stopped_ = true;
  uint8_t kill = 0;
  // Only the presence of the attribute counts; its value is not looked at.
  if (f.GetU8Attribute(kAttrKillRequest, kill)) {
    if (CSystemInfo::Instance().IsContacted()) {
      lanyard::PostServerConnected();
    } else {
      CTraceManager::Instance()->Trace(3, "error recv  servermsg of NOTIFY_KILL_REQUEST buf not contacted\n");
    }
  }
  return 1;
}

void CServerAgent::OnContactReply(const CCommFrame& f) {
  const unsigned char* v = nullptr;
  uint32_t n = 0;
  // The address the server sees goes in before the link is reported up (2502), so that
  // whoever handles that notice reads this contact's address, not the one before.
  if (f.GetAttributeByType(kAttrContactAddress, v, n)) {
    lanyard::ContactAddress c = lanyard::DecodeContactAddress(v, n);
    // The last argument is true when the mapped address differs from the private one.
    CSystemInfo::Instance().SetMapAddr(c.mapAddr, c.mapPort, c.mapAddr != c.privAddr);
    CTraceManager::Instance()->Trace(0, "CONTACT Get login addr :%x, port %d", ntohl(c.mapAddr),
                                     ntohs(c.mapPort));
  }
  if (useTcp_) tcp_->ContactAnswered();
  CSystemInfo::Instance().SetContacted(true);
  CTraceManager::Instance()->Trace(0, "CServerAgent::ContactServer suc SetContacted\n");
  // The list is read on the first reply and again after a disconnect. The flag falls with the
  // first usable entry, though the loop still takes the remaining ones; a reply without a usable
  // entry leaves it set, so the next reply is searched too.
  if (serverListWanted_) {
    CCommFrame::Cursor cur;
    while (f.NextAttributeByType(kAttrServerListEntry, cur, v, n)) {
      address_info a;
      if (!a.Decode(v, n) || a.addr == 0) continue;
      if (host_ != nullptr) host_->AddServer(plat::Ipv4ToText(a.addr).c_str(), ntohs(a.port));
      serverListWanted_ = false;
    }
    if (host_ != nullptr) host_->WriteServerList();
    std::vector<uint32_t> relayDirect;
    if (f.GetAttributeByType(kAttrRelayDirect, v, n) && n >= 4) {
      uint32_t count = plat::GetLE32(v);
      // The count is the server's word; the attribute's length is the limit.
      uint32_t fits = (n - 4) / 4;
      if (count > fits) count = fits;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t a;
        // Copied bytewise, since the attribute need not be aligned, and left in the byte order it
        // arrived in; RelayToPeer compares it with a server address in that form.
        std::memcpy(&a, v + 4 + 4 * i, 4);
        relayDirect.push_back(a);
      }
    }
    std::lock_guard<std::mutex> g(relayDirectLock_);
    // The new list is built without the lock and swapped in whole. When the reply lacks the
    // attribute, the swap leaves the list empty.
    relayDirect_.swap(relayDirect);
    if (f.GetAttributeByType(kAttrCurrentServer, v, n)) {
      address_info a;
      if (a.Decode(v, n)) CSystemInfo::Instance().SetServerAddr(a.addr);
    }
  }
  uint32_t value = 0;
  if (f.GetU32Attribute(kAttrSysInfoValue, value)) CSystemInfo::Instance().SetSysInfoValue(value);
  if (f.GetAttributeByType(kAttrMediaAddr, v, n)) {
    address_info a;
    if (a.Decode(v, n)) CSystemInfo::Instance().SetMediaAddr(a.addr, a.port);
  }
}

// Queues the time-outs of the pending requests, except those sent straight to a peer, before the
// disconnect notice is posted. The qualified call reaches the free function; without the qualifier
// this method would call itself.
void CServerAgent::PostServerDisconnected(uint32_t reason) {
  CRequestMgr::Instance().FailAll();
  lanyard::PostServerDisconnected(reason);
  serverListWanted_ = true;
  std::lock_guard<std::mutex> g(relayDirectLock_);
  relayDirect_.clear();
}

void CServerAgent::OnTimer() {
  // Neither takes the dispatch lock: a sender that holds the request manager's lock or the
  // pool's may be waiting for a transport call made under it.
  CRequestMgr::Instance().Scan();
  CMultiQuerySessionPool::Instance().Tick();
  CReactor* reactor = host_ != nullptr ? host_->Reactor() : nullptr;
  if (reactor == nullptr) {
    OnTransportTimer();
    return;
  }
  plat::CritSecLock guard(reactor->DispatchLock());
  OnTransportTimer();
}

void CServerAgent::OnTransportTimer() {
  if (stopped_) return;
  if (useTcp_) {
    tcp_->handle_timeout(10);
  } else {
    udp_->handle_timeout(10);
  }
}

void CServerAgent::SetProxy(int type, const char* host, int port, const char* user, const char* password) {
  // Holds for type 0 as well: after this call the agent uses TCP.
  useTcp_ = true;
  tcp_->SetProxy(type, host, port, user, password);
  // With a proxy, names are the proxy's to resolve, so local lookups still under way are no longer
  // wanted.
  if (type != 0) CIPParser::CancelPending();
}

int CServerAgent::Send(const unsigned char* bytes, uint32_t length) {
  if (!useTcp_)
    return udp_->handle_output(reinterpret_cast<const char*>(bytes), static_cast<int>(length), true);
  return tcp_->handle_output(reinterpret_cast<const char*>(bytes), static_cast<int>(length), true);
}

int CServerAgent::SendTo(const unsigned char* bytes, uint32_t length, uint32_t addr, uint16_t port) {
  if (!useTcp_)
    return udp_->send_to(reinterpret_cast<const char*>(bytes), static_cast<int>(length), addr, port);
  return tcp_->send_to(reinterpret_cast<const char*>(bytes), static_cast<int>(length), addr, port);
}

// Wraps `inner` in a relay frame with a new serial number and sends it to the given server, which
// is to pass it to the peer. Returns 0 without sending when `inner` is null or empty, otherwise
// the result of SendTo.
int CServerAgent::RelayToPeer(const unsigned char* inner, uint32_t length, uint32_t peerAddr,
                              uint16_t peerPort, const char* name, uint32_t serverAddr, uint16_t serverPort) {
  if (inner == nullptr || length < 1) return 0;
  CCommFrame f(COMM_CONST::RELAY_FRAME, static_cast<uint32_t>(GetSerialNumber()));
  f.AddAttribute(kAttrInnerFrame, inner, length);
  const char* n = name != nullptr ? name : "";
  // At most 15 characters go out, without a terminator, which matches the 16-byte name kept for
  // resends.
  f.AddAttribute(COMM_CONST::E164NAME, n, static_cast<uint32_t>(strnlen(n, 15)));
  // Twelve bytes: six of 0xFF, then the peer's address at offset 6 and its port at offset 10, both
  // copied without changing byte order. Port 4000 in network order ends the block with 0F A0.
  unsigned char route[12];
  std::memset(route, 0xFF, 6);
  std::memcpy(route + 6, &peerAddr, 4);
  std::memcpy(route + 10, &peerPort, 2);
  f.AddAttribute(kAttrRoute, route, sizeof(route));
  bool direct = false;
  // A server on the relay-direct list is sent the frame without the server address attribute. Only
  // the address is compared, not the port.
  for (uint32_t a : RelayDirect()) direct = direct || a == serverAddr;
  if (serverAddr != 0 && !direct) {
    std::string wire;
    address_info(serverAddr, serverPort).Encode(wire);
    f.AddAttribute(kAttrServerAddr, wire.data(), static_cast<uint32_t>(wire.size()));
  }
  uint32_t len = 0;
  // The buffer belongs to `f`, so it must be sent before this method returns.
  const unsigned char* b = f.GetFrameBuffer(len);
  return SendTo(b, len, serverAddr, serverPort);
}

// Relays through the server that is current at the moment of the call.
int CServerAgent::RelayToPeer(const unsigned char* inner, uint32_t length, uint32_t peerAddr,
                              uint16_t peerPort, const char* name) {
  uint32_t a = 0;
  uint16_t p = 0;
  CSystemInfo::Instance().GetServer(a, p);
  return RelayToPeer(inner, length, peerAddr, peerPort, name, a, p);
}
