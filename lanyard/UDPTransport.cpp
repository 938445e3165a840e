/*
 * Carries frames between this client and its server over one UDP socket. initialize opens it,
 * ContactServer and handle_output send through send_to, and handle_input leaves a received frame
 * in out_, joined from fragments where needed. handle_timeout is the upkeep: it follows changes of
 * the local address, sends keep-alives while the server is alive, and otherwise switches server
 * or, after repeated failures, has the owner change to TCP. sendLock_ keeps sends on other threads
 * apart from changes of socket and server. Ports are held in network order and turned round only
 * for arithmetic and traces.
 */
#include "lanyard/UDPTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommConst.h"
#include "lanyard/ContactAddress.h"
#include "lanyard/LocalAddress.h"
#include "lanyard/SystemInfo.h"
#include "platform/socket.h"
#include "scrivener/TraceManager.h"

namespace {
constexpr uint16_t kAttrContactAddress = 219;
constexpr uint16_t kAttrWantServerList = 2002;
}  // namespace

CUDPAdapter::CUDPAdapter(uint32_t serverAddr, uint16_t serverPort, IUdpTransportOwner* owner,
                         CServerLiveness* liveness)
    : owner_(owner),
      liveness_(liveness),
      recv_(kReceiveSize),
      out_(kReceiveSize),
      serverAddr_(serverAddr),
      serverPort_(serverPort) {}

// The port is in network order and goes into the address as it stands. Failing to size the buffers
// is only traced, and the socket is used all the same; a failed bind closes it.
plat::SOCKET CUDPAdapter::OpenBound(uint16_t port, bool bigBuffers) {
  plat::SOCKET s = plat::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == plat::INVALID_SOCKET) return s;
  if (bigBuffers) {
    int size = kBufferSize;
    if (plat::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
        plat::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
      CTraceManager::Instance()->Trace(3, "set udpsock buf error\n");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  if (plat::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    plat::closesocket(s);
    return plat::INVALID_SOCKET;
  }
  plat::u_long on = 1;
  plat::ioctlsocket(s, plat::FIONBIO_CMD, &on);
  int tos = kTos;
  plat::setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  return s;
}

// Returns 1 when it has opened a socket, and 0 when one was open already or no port could be
// bound. It tries the given port, then the next, then a free one: 4000, 4001, then whatever the
// kernel picks.
int CUDPAdapter::initialize(uint32_t addr, uint16_t port) {
  if (socket_ != plat::INVALID_SOCKET) return 0;
  localAddr_ = lanyard::DiscoverLocalAddressValue();
  if (localAddr_ != addr) {
    CSystemInfo::Instance().SetLocalAddr(localAddr_);
    CTraceManager::Instance()->Trace(0, "CUDPAdapter::initialize set local addr %s\n",
                                     plat::Ipv4ToText(localAddr_).c_str());
  }
  CTraceManager::Instance()->Trace("Prepare to logon server %s(%d)", plat::Ipv4ToText(serverAddr_).c_str(),
                                   ntohs(serverPort_));
  plat::SOCKET s = OpenBound(port, true);
  if (s == plat::INVALID_SOCKET) {
    CTraceManager::Instance()->Trace("Open UDP port fail! Trye next %s/%d,error = %d",
                                     plat::Ipv4ToText(localAddr_).c_str(), ntohs(port),
                                     plat::WSAGetLastError());
    // The sum needs host order. On a little-endian machine port 4000 (0x0FA0) is held as 0xA00F;
    // adding 1 to that gives 0xA010, which is port 4256.
    port = htons(static_cast<uint16_t>(ntohs(port) + 1));
    CSystemInfo::Instance().SetLocalUdpPort(port);
    s = OpenBound(port, false);
  }
  if (s == plat::INVALID_SOCKET) {
    // A third reader on this machine finds both taken: any free port serves, as the server
    // answers the port each datagram comes from.
    CTraceManager::Instance()->Trace("Open UDP port fail! Trye next %s/%d,error = %d",
                                     plat::Ipv4ToText(localAddr_).c_str(), ntohs(port),
                                     plat::WSAGetLastError());
    s = OpenBound(0, false);
    port = s != plat::INVALID_SOCKET ? lanyard::BoundPort(s) : 0;
    // Port 0 here means that the bound port could not be found out. The socket is closed, since
    // there would be no port to record or to reopen later.
    if (s != plat::INVALID_SOCKET && port == 0) {
      plat::closesocket(s);
      s = plat::INVALID_SOCKET;
    }
    if (s == plat::INVALID_SOCKET) {
      CTraceManager::Instance()->Trace(3, "Open UDP port fail! %s/%d,error = %d",
                                       plat::Ipv4ToText(localAddr_).c_str(), ntohs(port),
                                       plat::WSAGetLastError());
      return 0;
    }
    CSystemInfo::Instance().SetLocalUdpPort(port);
  }
  // The socket is published under sendLock_ once it is bound and set up, so a sender finds either
  // none or a finished one.
  std::lock_guard<std::mutex> g(sendLock_);
  socket_ = s;
  boundPort_ = port;
  return 1;
}

void CUDPAdapter::set_server(uint32_t addr, uint16_t port) {
  std::lock_guard<std::mutex> g(sendLock_);
  serverAddr_ = addr;
  serverPort_ = port;
}

bool CUDPAdapter::ContactServer(uint32_t addr, uint16_t port) {
  if (socket_ == plat::INVALID_SOCKET || addr == 0) return false;
  const bool wanted = owner_ != nullptr && owner_->ServerListWanted();
  // Once the system is ready, the current server is contacted again only when the owner wants a
  // server list. A different address is contacted either way.
  if (CSystemInfo::Instance().IsSysReady() && !wanted && addr == serverAddr_) return false;
  CTraceManager::Instance()->Trace(0, "CUDPAdapter::ContactServer begin IP: %s cursrvip :%s\n",
                                   plat::Ipv4ToText(addr).c_str(), plat::Ipv4ToText(serverAddr_).c_str());
  CCommFrame f(COMM_CONST::CONTACT, static_cast<uint32_t>(GetSerialNumber()));
  std::string ca = lanyard::EncodeContactAddress(localAddr_, 0, 0);
  f.AddAttribute(kAttrContactAddress, ca.data(), static_cast<uint32_t>(ca.size()));
  if (wanted) f.AddU8Attribute(kAttrWantServerList, 1);
  uint32_t len = 0;
  const unsigned char* b = f.GetFrameBuffer(len);
  return send_to(reinterpret_cast<const char*>(b), static_cast<int>(len), addr, port) > 0;
}

int CUDPAdapter::handle_output(const char* bytes, int len, bool) {
  uint32_t addr;
  uint16_t port;
  {
    // The pair is copied in its own block because send_to takes sendLock_ again, and a std::mutex
    // must not be locked twice by one thread. Reading both under one hold also keeps an address
    // from being paired with another server's port.
    std::lock_guard<std::mutex> g(sendLock_);
    addr = serverAddr_;
    port = serverPort_;
  }
  return send_to(bytes, len, addr, port);
}

int CUDPAdapter::send_to(const char* bytes, int len, uint32_t addr, uint16_t port) {
  // Callers' threads send while the timer thread may replace the socket or the server.
  std::lock_guard<std::mutex> g(sendLock_);
  // 0.0.0.0 is no server: a send there would reach this machine.
  if (socket_ == plat::INVALID_SOCKET || bytes == nullptr || len < 0 || addr == 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  to.sin_port = port;
  // The lock is held through the send, so handle_timeout cannot close the handle in between.
  return plat::sendto(socket_, bytes, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Returns the length of the frame left in out_, 0 when there is nothing to hand on, or -1 for a
// foreign socket. The sender is written before the count is checked, so the result has to be
// looked at first.
int CUDPAdapter::handle_input(plat::SOCKET s, sockaddr_in* sender) {
  if (s != socket_ || s == plat::INVALID_SOCKET) return -1;
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  int n =
      plat::recvfrom(socket_, recv_.data(), kReceiveSize, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  CTraceManager::Instance()->Trace(0, "CUDPAdapter::handle_input len : %d \n", n);
  if (sender != nullptr) *sender = from;
  if (n <= 0) return 0;
  const uint32_t len = static_cast<uint32_t>(n);
  // The size test guards the two bytes read here; a shorter datagram takes the plain path below
  // and is copied as it came.
  if (len >= CCommFrame::kHeaderSize && (recv_[0] | (recv_[1] << 8)) == COMM_CONST::UDP_FRAGMENT) {
    CCommFrame* frag = CCommFrame::FromBytes(recv_.data(), len);
    if (frag == nullptr) return 0;
    uint32_t group = 0;
    frag->GetU32Attribute(COMM_CONST::FRAGMENT_GROUP, group);
    // The split frame's serial and this fragment's index, which its header serial carries.
    CTraceManager::Instance()->Trace("Comm fragment : %d,%d", static_cast<int>(group),
                                     static_cast<int>(frag->GetFrameSerial()));
    uint32_t joined = JoinFragment(*frag);
    delete frag;
    // Zero means that this fragment has not yielded a whole frame, so out_ is left as it was.
    if (joined == 0) return 0;
    // A joined frame can be longer than one datagram, so out_ grows to fit. It is not shrunk
    // again.
    if (out_.size() < joined) out_.resize(joined);
    std::memcpy(out_.data(), JoinedFrame(), joined);
    return static_cast<int>(joined);
  }
  if (out_.size() < len) out_.resize(len);
  std::memcpy(out_.data(), recv_.data(), len);
  return n;
}

// The steps build on each other: liveness is brought up to date first, then the socket follows the
// local address, and only then is the server judged and written to.
int CUDPAdapter::handle_timeout(int) {
  if (liveness_ != nullptr) {
    // The first call gives the liveness tracker kFirstTickRounds rounds at once; later calls give
    // it one.
    const int rounds = firstTick_ ? kFirstTickRounds : 1;
    firstTick_ = false;
    for (int i = 0; i < rounds; ++i) liveness_->Tick(*this);
  }
  CSystemInfo& info = CSystemInfo::Instance();
  uint32_t local = lanyard::DiscoverLocalAddressValue();
  // A lookup that gives 0 found no address; the socket and the last known address are then kept.
  if (local != localAddr_ && local != 0) {
    localAddr_ = local;
    info.SetLocalAddr(local);
    CTraceManager::Instance()->Trace(0, "CUDPAdapter::handle_timeout set local addr %s\n",
                                     plat::Ipv4ToText(local).c_str());
    plat::SOCKET reopened;
    {
      // Closing and reopening share one hold of the lock, so no sender can use the closed handle.
      // The close comes first because the same port is bound again.
      std::lock_guard<std::mutex> g(sendLock_);
      if (socket_ != plat::INVALID_SOCKET) plat::closesocket(socket_);
      socket_ = OpenBound(boundPort_, false);
      reopened = socket_;
    }
    if (reopened == plat::INVALID_SOCKET) {
      CTraceManager::Instance()->Trace("Reopen UDP port fail! %s/%d,error = %d",
                                       plat::Ipv4ToText(local).c_str(), ntohs(boundPort_),
                                       plat::WSAGetLastError());
      return 0;
    }
  }
  if (liveness_ != nullptr && liveness_->IsAlive(serverAddr_, serverPort_)) {
    if (!info.IsContacted()) info.SetContacted(true);
    // IsSysReady is tested first, so the counter moves only on ready ticks. It goes back to 0 at
    // each keep-alive, which makes one for every kKeepAliveEvery such ticks.
    if (info.IsSysReady() && ++keepAliveTicks_ >= kKeepAliveEvery) {
      keepAliveTicks_ = 0;
      CCommFrame f(COMM_CONST::KEEP_ALIVE, static_cast<uint32_t>(GetSerialNumber()));
      char name[16] = {};
      if (info.GetOwnName(name))
        f.AddAttribute(COMM_CONST::E164NAME, name, static_cast<uint32_t>(strlen(name)));
      uint32_t len = 0;
      const unsigned char* b = f.GetFrameBuffer(len);
      handle_output(reinterpret_cast<const char*>(b), static_cast<int>(len), true);
    }
    AgeFragments(true);
    return 0;
  }
  // Select works on copies, so the trace below can still name the old server before set_server
  // replaces it.
  uint32_t a = serverAddr_;
  uint16_t p = serverPort_;
  if (liveness_ != nullptr && liveness_->Select(a, p)) {
    CTraceManager::Instance()->Trace("%s(%d) seems to be down,switch to %s(%d)",
                                     plat::Ipv4ToText(serverAddr_).c_str(), ntohs(serverPort_),
                                     plat::Ipv4ToText(a).c_str(), ntohs(p));
    set_server(a, p);
    info.SetServer(a, p);
    failures_ = 0;
    info.SetContacted(true);
  } else {
    CTraceManager::Instance()->Trace("%s(%d) seems to be down,but there is no other active server .",
                                     plat::Ipv4ToText(serverAddr_).c_str(), ntohs(serverPort_));
    if (!info.IsSysReady()) {
      // The equality makes the owner's call happen on the one tick that reaches
      // kFailuresBeforeTcp; later failures count past it. Only ticks before the system is ready
      // count, and a switch of server starts again from 0.
      if (++failures_ == kFailuresBeforeTcp && owner_ != nullptr) owner_->SwitchToTcp();
      CTraceManager::Instance()->Trace("retry count %d\n", failures_);
    }
    info.SetContacted(false);
  }
  // Reached after a switch to another server as well, so the ready state ends in both cases. The
  // flag is cleared before the owner is told, and later ticks do not report the same loss again.
  if (info.IsSysReady()) {
    info.SetSysReady(false);
    if (owner_ != nullptr) owner_->ServerLost(lanyard::kReasonUnreachable);
  }
  return 0;
}
