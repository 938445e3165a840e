/*
 * Binds the UDP sockets of the peer tunnels and passes datagrams and write readiness from the
 * reactor to the tunnels. AttachTunnal and DetachTunnal only queue a request; Upkeep works off
 * both queues, opening a socket where no listed one has the wanted port, and ProcessAttachments
 * does the attach half at once. Incoming datagrams pass RouteOf and go to the attached tunnel of
 * the same kind and name. lock_ guards the lists and queues, while traffic goes into a tunnel
 * outside it. The use taken when a tunnel is queued moves with it to attached_ and is given back
 * on detachment.
 */
#include "lanyard/TunnelSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "IMCommon/CommFrame.h"
#include "lanyard/LocalAddress.h"
#include "lanyard/P2PRecords.h"
#include "lanyard/SystemInfo.h"
#include "scrivener/TraceManager.h"

// Stands between the reactor and its owner. After Forget, a late event no longer reaches the
// owner: reading answers -1 and write readiness is ignored. The class serves both the read
// registrations listed in sockets_ and the write registrations of WatchWritable.
class CTunnelSockets::Registration : public CReactorHandler {
 public:
  explicit Registration(CTunnelSockets* owner) : owner_(owner) {}
  int handle_input(plat::SOCKET s) override { return owner_ != nullptr ? owner_->OnInput(s) : -1; }
  int handle_output(plat::SOCKET s) override {
    if (owner_ != nullptr) owner_->OnWritable(s, this);
    return 0;
  }
  void Forget() { owner_ = nullptr; }

 private:
  CTunnelSockets* owner_;
};

CTunnelSockets::CTunnelSockets(CReactor* reactor) : reactor_(reactor), buf_(kReceiveSize) {}

CTunnelSockets::~CTunnelSockets() {
  std::vector<CUDPTunnal*> drop;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (Entry& e : sockets_) {
      e.reg->Forget();
      if (reactor_ != nullptr) {
        reactor_->unregister_comm_handler(e.s, e.reg, false);
      } else {
        delete e.reg;
      }
      plat::closesocket(e.s);
    }
    sockets_.clear();
    // Attached and still pending tunnels both carry a use taken by AttachTunnal, so both go on the
    // drop list. pendingDetach_ holds no uses and is just cleared.
    drop = attached_;
    for (auto& p : pendingAttach_) drop.push_back(p.first);
    attached_.clear();
    pendingAttach_.clear();
    pendingDetach_.clear();
  }
  for (CUDPTunnal* t : drop) t->Release();
}

bool CTunnelSockets::AttachTunnal(CUDPTunnal* tunnel, uint16_t portHostOrder) {
  if (tunnel == nullptr) return false;
  tunnel->AddRef();
  std::lock_guard<std::mutex> g(lock_);
  pendingAttach_.emplace_back(tunnel, portHostOrder);
  return true;
}

// Takes no use: Upkeep only compares the pointer with the entries of attached_, and the use it
// then gives back is the one AttachTunnal took.
void CTunnelSockets::DetachTunnal(CUDPTunnal* tunnel) {
  if (tunnel == nullptr) return;
  std::lock_guard<std::mutex> g(lock_);
  pendingDetach_.push_back(tunnel);
}

// Adds to sockets_ without locking, so the caller must hold lock_, as AttachPendingLocked does.
// When the bind fails, nothing is listed.
plat::SOCKET CTunnelSockets::OpenTunnelSocket(uint32_t localAddr, uint16_t portHostOrder) {
  plat::SOCKET s = plat::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == plat::INVALID_SOCKET) return s;
  uint32_t bindAddr = localAddr;
  // A fixed port is bound to the address found now, if there is one, and a changed address is
  // recorded in CSystemInfo. Port 0 is bound to the address passed in.
  if (portHostOrder != 0) {
    const uint32_t found = lanyard::DiscoverLocalAddressValue();
    if (found != 0 && found != localAddr) {
      CSystemInfo::Instance().SetLocalAddr(found);
      bindAddr = found;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = bindAddr;
  a.sin_port = htons(portHostOrder);
  // Port 0: the kernel picks a free port at the bind and getsockname tells which; nothing is sent.
  if (plat::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    CTraceManager::Instance()->Trace(4, "bind(%d) fail,error = %d", portHostOrder, plat::WSAGetLastError());
    plat::closesocket(s);
    return plat::INVALID_SOCKET;
  }
  uint16_t port = portHostOrder;
  if (port == 0) {
    sockaddr_in got{};
    socklen_t len = sizeof got;
    if (plat::getsockname(s, reinterpret_cast<sockaddr*>(&got), &len) != 0) {
      CTraceManager::Instance()->Trace(4, "getsockname() fail : %d", plat::WSAGetLastError());
    } else {
      port = ntohs(got.sin_port);
    }
  }
  // Non-blocking, so a read with nothing waiting returns at once instead of holding up the
  // reactor.
  plat::u_long on = 1;
  plat::ioctlsocket(s, plat::FIONBIO_CMD, &on);
  int tos = kTos;
  plat::setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  Registration* reg = new Registration(this);
  sockets_.push_back(Entry{s, port, reg});
  if (reactor_ == nullptr || !reactor_->register_comm_handler(s, reg, false)) {
    sockets_.back().reg = nullptr;
    delete reg;
  }
  return s;
}

void CTunnelSockets::AttachPendingLocked() {
  std::vector<std::pair<CUDPTunnal*, uint16_t>> pending;
  pending.swap(pendingAttach_);
  for (auto& [tunnel, port] : pending) {
    if (std::find(attached_.begin(), attached_.end(), tunnel) != attached_.end()) {
      tunnel->Release();  // attached already: the extra use goes back
      continue;
    }
    plat::SOCKET s = plat::INVALID_SOCKET;
    // Tunnels with the same fixed port share a socket: the first attachment to port 32000 opens it
    // and the second finds its entry. Port 0 skips the search, so such a tunnel gets a new socket.
    if (port != 0) {
      for (const Entry& e : sockets_) {
        if (e.port == port) s = e.s;
      }
    }
    if (s == plat::INVALID_SOCKET) {
      uint32_t local = 0;
      {
        CSystemInfo& info = CSystemInfo::Instance();
        plat::CritSecLock g(info.Lock());
        local = info.LocalAddr();
      }
      s = OpenTunnelSocket(local, port);
    }
    // Without a socket the pending use is given back, and the request is not queued again.
    if (s == plat::INVALID_SOCKET) {
      tunnel->Release();
      continue;
    }
    tunnel->AttachSocket(s, this);
    attached_.push_back(tunnel);
  }
}

void CTunnelSockets::ProcessAttachments() {
  std::lock_guard<std::mutex> g(lock_);
  AttachPendingLocked();
}

void CTunnelSockets::Upkeep() {
  std::vector<CUDPTunnal*> released;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Attachments go before detachments. If both were queued for one tunnel since the last upkeep,
    // the reverse order would find nothing to detach and then leave the tunnel attached.
    AttachPendingLocked();
    for (CUDPTunnal* t : pendingDetach_) {
      auto it = std::find(attached_.begin(), attached_.end(), t);
      // The use may have gone back already, through ReleaseRTPPort or a failed open. A second
      // Release would take a use that belongs to someone else.
      if (it == attached_.end()) continue;
      attached_.erase(it);
      released.push_back(t);
    }
    pendingDetach_.clear();
  }
  // Uses are given back after the lock is let go, so nothing that a Release sets off runs under
  // lock_.
  for (CUDPTunnal* t : released) t->Release();
}

plat::SOCKET CTunnelSockets::ReleaseRTPPort(uint16_t portHostOrder) {
  plat::SOCKET s = plat::INVALID_SOCKET;
  std::vector<CUDPTunnal*> released;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
      if (it->port != portHostOrder) continue;
      s = it->s;
      if (it->reg != nullptr) {
        // The link is cut before unregistering, so an event still on its way does not reach this
        // object for a socket it has given up.
        it->reg->Forget();
        if (reactor_ != nullptr) reactor_->unregister_comm_handler(s, it->reg, false);
      }
      sockets_.erase(it);
      // The erase has made the iterator invalid, so the loop must end here.
      break;
    }
    if (s == plat::INVALID_SOCKET) return s;
    // The handle is the caller's now, to keep or close: the tunnels on it must not write to it.
    for (auto it = attached_.begin(); it != attached_.end();) {
      if ((*it)->get_handle() == s) {
        (*it)->DropSocket();
        released.push_back(*it);
        it = attached_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (CUDPTunnal* t : released) t->Release();
  return s;
}

bool CTunnelSockets::RouteOf(const unsigned char* b, uint32_t count, p2p_route_info& route) {
  // The length in the header must match the datagram exactly: 100 bytes whose header says 60 are
  // refused, and so are 60 bytes whose header says 100.
  if (b == nullptr || count < CCommFrame::kHeaderSize) return false;
  const uint32_t total = CCommFrame::HeaderLength(b);
  if (total != count) return false;
  CCommFrame f(const_cast<unsigned char*>(b), false);
  const unsigned char* v = nullptr;
  uint32_t vn = 0;
  if (!f.GetAttributeByType(lanyard::p2p_attr::kP2PRoute, v, vn) || !route.Decode(v, vn)) {
    CTraceManager::Instance()->Trace(3, "P2P_ROUTE expected! TYPE = %d", f.GetCmdCode());
    return false;
  }
  return true;
}

// buf_ is one buffer for all the sockets here and is filled without lock_, so two calls must not
// overlap. The next call overwrites the bytes that a tunnel was given.
int CTunnelSockets::OnInput(plat::SOCKET s) {
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  const int n = plat::recvfrom(s, buf_.data(), kReceiveSize, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n <= 0) return 0;
  const uint32_t count = static_cast<uint32_t>(n);
  const unsigned char* b = buf_.data();
  p2p_route_info route;
  // A bad datagram is dropped alone: the socket serves every tunnel of its port.
  if (!RouteOf(b, count, route)) return n;
  CUDPTunnal* target = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (CUDPTunnal* t : attached_) {
      if (t->Kind() == route.kind && std::strcmp(t->Name(), route.name) == 0) {
        target = t;
        // Keeps the tunnel alive for OnDatagram, which runs after the lock is let go.
        target->AddRef();
        break;
      }
    }
  }
  if (target != nullptr) {
    target->OnDatagram(b, count, from.sin_addr.s_addr, from.sin_port);
    target->Release();
  }
  return n;
}

// A socket may carry several tunnels, so one event goes to every attached tunnel on it, together
// with the registration that fired.
void CTunnelSockets::OnWritable(plat::SOCKET s, CReactorHandler* fired) {
  std::vector<CUDPTunnal*> on;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (CUDPTunnal* t : attached_) {
      if (t->get_handle() == s) {
        t->AddRef();
        on.push_back(t);
      }
    }
  }
  for (CUDPTunnal* t : on) {
    t->WriteReady(fired);
    t->Release();
  }
}

// Each call makes a new write registration, apart from the socket's read registration. The result
// is null without a reactor or when the reactor refuses; otherwise the caller passes it to
// UnwatchWritable to end the watch.
CReactorHandler* CTunnelSockets::WatchWritable(plat::SOCKET s) {
  if (reactor_ == nullptr) return nullptr;
  Registration* reg = new Registration(this);
  if (!reactor_->register_comm_handler(s, reg, true)) {
    delete reg;
    return nullptr;
  }
  return reg;
}

void CTunnelSockets::UnwatchWritable(plat::SOCKET s, CReactorHandler* registration) {
  if (reactor_ != nullptr && registration != nullptr)
    reactor_->unregister_comm_handler(s, registration, true);
}

size_t CTunnelSockets::SocketCount() {
  std::lock_guard<std::mutex> g(lock_);
  return sockets_.size();
}

bool CTunnelSockets::IsAttached(CUDPTunnal* tunnel) {
  std::lock_guard<std::mutex> g(lock_);
  return std::find(attached_.begin(), attached_.end(), tunnel) != attached_.end();
}

uint16_t CTunnelSockets::PortOf(plat::SOCKET s) {
  std::lock_guard<std::mutex> g(lock_);
  for (const Entry& e : sockets_) {
    if (e.s == s) return e.port;
  }
  return 0;
}
