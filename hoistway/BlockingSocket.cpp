/*
 * Wraps a non-blocking TCP descriptor so that callers can connect, send and receive with bounded
 * waits. Open connects directly or hands the work to a proxy layer, which uses this same object
 * for its connection and reports a finished tunnel through OnTunnelReady. SendAll and ReceiveExact
 * wait for readiness before each transfer and close the socket when they fall short, since a
 * partly moved message would leave the stream out of step. closeLock_ guards the descriptor when
 * another thread calls Shutdown.
 */
#include "hoistway/BlockingSocket.h"

#include <arpa/inet.h>

#include "scrivener/TraceManager.h"

namespace hoistway {

namespace {

// Three tries of three waits of 1000 ms make 9 s of waiting at worst, without the name lookup.
constexpr int kConnectTries = 3;
constexpr int kConnectWaits = 3;
constexpr uint32_t kConnectWaitMs = 1000;

enum class Readiness { kReady, kTimeout, kCancelled };

// Whether `s` becomes ready within `ms` of the platform clock, or `cancelFd` readable first.
Readiness Ready(plat::SOCKET s, bool forWrite, uint32_t ms, int cancelFd = -1) {
  plat::FdSet reads, writes;
  plat::FdSetAdd(s, forWrite ? &writes : &reads);
  if (cancelFd >= 0) plat::FdSetAdd(cancelFd, &reads);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  // An error from select counts as a timeout too, so the caller just goes on to its next round.
  if (plat::select(0, &reads, forWrite ? &writes : nullptr, nullptr, &tv) <= 0) return Readiness::kTimeout;
  // Looked at first, so a cancel wins when data is ready as well.
  if (cancelFd >= 0 && plat::FdIsSet(cancelFd, &reads)) return Readiness::kCancelled;
  return Readiness::kReady;
}

}  // namespace

CBlockingSocket::CBlockingSocket(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

CBlockingSocket::~CBlockingSocket() { CloseSocket(); }

bool CBlockingSocket::Open(std::unique_ptr<CAsyncProxySocketLayer> layer) {
  if (!layer) return ConnectDirect(host_.c_str(), port_);
  layer_ = std::move(layer);
  // The layer is given the port in network order, while ConnectDirect takes it in host order.
  if (!layer_->Connect(host_.c_str(), htons(port_)) || !connected_) return false;
  layer_->OnConnect(0);
  layer_->OnReceive(0);
  // The layer is driven by events, and here its handlers are called by hand. With the call above,
  // the handshake gets at most seven OnReceive calls.
  for (int i = 0; i < 6 && layer_->IsAwaitingAnswer() && connected_; ++i) layer_->OnReceive(0);
  if (!tunnelReady_) {
    CloseSocket();
    return false;
  }
  return true;
}

bool CBlockingSocket::ConnectDirect(const char* host, unsigned port) {
  uint32_t addr = 0;
  if (plat::ResolveIpv4(host, &addr) != 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    // Each try takes a new descriptor, because a socket whose connect failed cannot be relied on
    // for another.
    plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == plat::INVALID_SOCKET) return false;
    plat::u_long on = 1;
    // Set before connect so that it returns at once and the wait below sets the limit. The
    // descriptor stays non-blocking, which is why later sends and receives handle WSAEWOULDBLOCK.
    plat::ioctlsocket(s, plat::FIONBIO_CMD, &on);
    bool ok = plat::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (!ok && plat::WSAGetLastError() == plat::WSAEWOULDBLOCK) {
      // Connected only once writable with no error pending: a failed connect is writable too.
      for (int w = 0; w < kConnectWaits && !ok; ++w) {
        if (Ready(s, true, kConnectWaitMs) == Readiness::kReady) {
          ok = plat::ConnectResult(s) == 0;
          break;
        }
      }
    }
    if (ok) {
      std::lock_guard<std::mutex> g(closeLock_);
      socket_ = s;
      peerAddr_ = addr;
      peerPort_ = static_cast<uint16_t>(port);
      connected_ = true;
      return true;
    }
    CTraceManager::Instance()->Trace(0, "CBlockingSocket connect %s:%u failed, error %d\n", host, port,
                                     plat::WSAGetLastError());
    plat::shutdown(s, SHUT_RDWR);
    plat::closesocket(s);
  }
  return false;
}

bool CBlockingSocket::WaitReady(bool forWrite) {
  for (int round = 0; round < kWaitRounds; ++round) {
    plat::SOCKET s;
    {
      // The lock covers only the copy, not the wait; otherwise Shutdown could not get in to wake
      // this thread.
      std::lock_guard<std::mutex> g(closeLock_);
      if (!connected_) return false;
      s = socket_;
    }
    switch (Ready(s, forWrite, kWaitRoundMs, cancelFd_)) {
      case Readiness::kReady:
        return true;
      case Readiness::kCancelled:
        return false;
      case Readiness::kTimeout:
        break;
    }
  }
  return false;
}

bool CBlockingSocket::SendAll(const void* data, size_t length) {
  const auto* p = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < length) {
    if (!WaitReady(true)) break;
    // The cap of 1 MiB per call keeps the length within an int. Each partial send starts a new
    // wait with its full rounds.
    int n = plat::send(socket_, p + sent, static_cast<int>(std::min<size_t>(length - sent, 1 << 20)), 0);
    if (n < 0 && plat::WSAGetLastError() == plat::WSAEWOULDBLOCK) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (sent == length) return true;
  CloseSocket();
  return false;
}

size_t CBlockingSocket::ReceiveExact(void* buffer, size_t length) {
  auto* p = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < length) {
    if (!WaitReady(false)) break;
    int n = plat::recv(socket_, p + got, static_cast<int>(length - got), 0);
    if (n < 0 && plat::WSAGetLastError() == plat::WSAEWOULDBLOCK) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < length) CloseSocket();
  return got;
}

int CBlockingSocket::Connect(const char* host, unsigned port) {
  if (ConnectDirect(host, port)) return 1;
  // The layer sees a refused connection whatever the real cause was.
  plat::WSASetLastError(plat::WSAECONNREFUSED);
  return 0;
}

int CBlockingSocket::Send(const void* buf, int len) {
  if (!connected_ || len < 0) return -1;
  return SendAll(buf, static_cast<size_t>(len)) ? len : -1;
}

// Unlike ReceiveExact this does one recv and returns what has arrived, with 0 for the end of the
// stream.
int CBlockingSocket::Receive(void* buf, int len) {
  if (!connected_ || len <= 0) return -1;
  // A cancel or a closed socket ends the wait as well and is reported as a timeout too.
  if (!WaitReady(false)) {
    CloseSocket();
    plat::WSASetLastError(plat::WSAETIMEDOUT);
    return -1;
  }
  int n = plat::recv(socket_, buf, len, 0);
  if (n < 0 && plat::WSAGetLastError() == plat::WSAEWOULDBLOCK) return -1;
  return n;
}

void CBlockingSocket::CloseSocket() {
  std::lock_guard<std::mutex> g(closeLock_);
  tunnelReady_ = false;
  // The exchange lets one call do the closing. A second close could hit a descriptor number the
  // system has since given to something else.
  if (!connected_.exchange(false)) return;
  plat::shutdown(socket_, SHUT_RDWR);
  plat::closesocket(socket_);
  socket_ = plat::INVALID_SOCKET;
}

void CBlockingSocket::Shutdown() {
  std::lock_guard<std::mutex> g(closeLock_);
  // The descriptor stays open and connected_ stays true: the blocked thread wakes, finds its
  // transfer ended and closes the socket itself.
  if (connected_) plat::shutdown(socket_, SHUT_RDWR);
}

}  // namespace hoistway
