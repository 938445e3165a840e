/*
 * Receives datagrams on one UDP socket and posts those that form a frame to the dispatcher. Init
 * opens the socket, falling back to other ports when the wanted one cannot be bound, and registers
 * a Reader that passes read events to handle_input. ShutDown undoes this and also runs from the
 * destructor, so the Reader has to lose its owner there.
 */
#include "lanyard/UDPSock.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "IMCommon/CommFrame.h"
#include "lanyard/Dispatcher.h"
#include "lanyard/LocalAddress.h"
#include "lanyard/SystemInfo.h"
#include "scrivener/TraceManager.h"

class CUDPSock::Reader : public CReactorHandler {
 public:
  explicit Reader(CUDPSock* owner) : owner_(owner) {}
  int handle_input(plat::SOCKET s) override { return owner_ != nullptr ? owner_->handle_input(s) : -1; }
  // A null registration clears the owner's pointer, so a later ShutDown does not touch or
  // unregister this reader.
  void read_note(CReactorHandler* registration) override {
    if (registration == nullptr && owner_ != nullptr && owner_->reader_ == this) owner_->reader_ = nullptr;
  }
  void Forget() { owner_ = nullptr; }

 private:
  CUDPSock* owner_;
};

CUDPSock::~CUDPSock() { ShutDown(); }

plat::SOCKET CUDPSock::Open(uint16_t portHostOrder) {
  plat::SOCKET s = plat::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == plat::INVALID_SOCKET) return s;
  plat::u_long on = 1;
  plat::ioctlsocket(s, plat::FIONBIO_CMD, &on);
  // The zeroed address is INADDR_ANY, so the socket receives on every local interface.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(portHostOrder);
  if (plat::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    plat::closesocket(s);
    return plat::INVALID_SOCKET;
  }
  return s;
}

bool CUDPSock::Init(uint16_t port) {
  if (socket_ != plat::INVALID_SOCKET) return false;
  plat::SOCKET s = Open(port);
  if (s == plat::INVALID_SOCKET) {
    CSystemInfo& info = CSystemInfo::Instance();
    {
      plat::CritSecLock g(info.Lock());
      // The second try is one above the port recorded in CSystemInfo, not above the one passed in:
      // with 17000 recorded it is 17001. Reading and storing share one hold of the lock, so no
      // other change made under it falls between them.
      port = static_cast<uint16_t>(ntohs(info.LocalUdpPort()) + 1);
      info.SetLocalUdpPort(htons(port));
    }
    s = Open(port);
  }
  if (s == plat::INVALID_SOCKET) {
    // Other readers on this machine hold both: any free port serves.
    s = Open(0);
    const uint16_t bound = s != plat::INVALID_SOCKET ? lanyard::BoundPort(s) : 0;
    if (s != plat::INVALID_SOCKET && bound == 0) {
      plat::closesocket(s);
      s = plat::INVALID_SOCKET;
    }
    if (s == plat::INVALID_SOCKET) {
      CTraceManager::Instance()->Trace(3, "Open UDP port fail!%d,error = %d", port, plat::WSAGetLastError());
      return false;
    }
    port = ntohs(bound);
  }
  int tos = 0xB8;
  plat::setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  socket_ = s;
  port_ = htons(port);
  CTraceManager::Instance()->Trace(0, " CUDPSock::Init _handle :%d\n", s);
  if (reactor_ != nullptr) {
    reader_ = new Reader(this);
    if (!reactor_->register_comm_handler(s, reader_, false)) {
      delete reader_;
      reader_ = nullptr;
      plat::closesocket(socket_);
      socket_ = plat::INVALID_SOCKET;
    }
  }
  return true;
}

void CUDPSock::ShutDown() {
  if (socket_ == plat::INVALID_SOCKET) return;
  CTraceManager::Instance()->Trace(0, " CUDPSock::ShutDown _handle :%d\n", socket_);
  // The order matters: cut the reader loose, unregister it, then close. Once closed, the handle's
  // number may be given to a new socket.
  if (reader_ != nullptr) {
    reader_->Forget();
    if (reactor_ != nullptr) reactor_->unregister_comm_handler(socket_, reader_, false);
    reader_ = nullptr;
  }
  plat::closesocket(socket_);
  socket_ = plat::INVALID_SOCKET;
}

int CUDPSock::handle_input(plat::SOCKET s) {
  if (s != socket_ || s == plat::INVALID_SOCKET) return -1;
  int n = plat::recvfrom(socket_, buf_.data(), kReceiveSize, 0, nullptr, nullptr);
  CTraceManager::Instance()->Trace(0, "CUDPSock::handle_input len : %d \n", n);
  if (n <= 0) return 0;
  // One stray datagram must not cost the socket its registration: drop it alone.
  CCommFrame* f = CCommFrame::FromBytes(buf_.data(), static_cast<size_t>(n));
  if (f == nullptr) {
    CTraceManager::Instance()->Trace(3, "CUDPSock::handle_input bad datagram of %d bytes dropped\n", n);
    return 0;
  }
  CFrameDispatcher::Instance().Post(f);
  return n;
}
