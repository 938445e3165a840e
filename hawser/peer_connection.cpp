#include <cstring>

#include "hawser/engine_utils.h"
#include "hawser/task_base.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "platform/clock.h"

namespace hawser {

using namespace plat;

namespace {
constexpr uint32_t kOwnGreetingSize = 63, kStandardGreetingSize = 68;
constexpr uint32_t kReadChunk = 8192;
// Until the peer-wire reader takes the messages after the greeting, this much may wait.
constexpr uint64_t kUnreadLimit = 64 * 1024;
constexpr char kOwnName[] = "Rivlo protocol";
constexpr char kStandardName[] = "BitTorrent protocol";
}  // namespace

CPeerConnection::CPeerConnection(std::unique_ptr<CPeerRecord> peer, CTaskBase* owner)
    : CSocketBase(kKindPeer, std::move(peer), owner), mgr_(&CTaskMgr::Instance()) {
  SetBufferSizes(kTcpReceiveBuffer, kTcpSendBuffer);
}

CPeerConnection::CPeerConnection(SOCKET s, const sockaddr_in& remote, CTaskMgr* mgr)
    : CSocketBase(kKindPeer, nullptr, nullptr, s), mgr_(mgr ? mgr : &CTaskMgr::Instance()) {
  remote_ = remote;
  incoming_ = true;
  SetBufferSizes(kTcpReceiveBuffer, kTcpSendBuffer);
}

void CPeerConnection::OnConnected() {
  connected_ = true;
  SendGreeting();
}

int CPeerConnection::SendGreeting() {
  const uint32_t now = GetTickCount();
  greetingSent_ = now ? now : 1;
  connected_ = true;
  connectDuration_ = now - connectStart_.load();
  const int32_t ps = peerState_.load();
  CTaskBase* owner = Owner();
  if ((ps != kPeerNothing && ps != kPeerOneGreeting) || !peer_ || !owner) return 0;
  uint8_t g[kStandardGreetingSize] = {};
  uint32_t n;
  const uint8_t* hash = owner->HasSecondInfoHash() ? owner->SecondInfoHash().hash : owner->InfoHash().hash;
  std::string id;
  {
    std::lock_guard<std::mutex> l(Engine().textLock);
    id = Engine().peerId;
  }
  id.resize(20, '0');
  if (peer_->Kind() == CPeerRecord::kOwnClient) {
    n = kOwnGreetingSize;
    g[0] = 14;
    std::memcpy(g + 1, kOwnName, 14);  // NOLINT(bugprone-not-null-terminated-result): a counted name
    std::memcpy(g + 23, hash, 20);
    std::memcpy(g + 43, id.data(), 20);
  } else {
    n = kStandardGreetingSize;
    g[0] = 19;
    std::memcpy(g + 1, kStandardName, 19);  // NOLINT(bugprone-not-null-terminated-result): a counted name
    std::memcpy(g + 28, hash, 20);
    std::memcpy(g + 48, id.data(), 20);
  }
  int r = Send(g, n);
  peerState_ = ps == kPeerNothing ? kPeerOneGreeting : kPeerBothGreetings;
  return r;
}

int CPeerConnection::OnRead() {
  if (State() != kSocketOpen) return -1;
  uint8_t chunk[kReadChunk];
  uint32_t total = 0;
  int r;
  while ((r = plat::recv(socket_, chunk, sizeof chunk, 0)) > 0) {
    if (!receiveBuffer_.Append(chunk, static_cast<uint64_t>(r))) return -1;
    total += static_cast<uint32_t>(r);
  }
  const int err = r < 0 ? plat::WSAGetLastError() : 0;
  if (total > 0) CountReceived(total, true);
  if (r < 0 && err != WSAEWOULDBLOCK) {
    Close();
    return -1;
  }
  if (r == 0 && total == 0) return -1;
  if (receiveBuffer_.Empty()) return 0;
  return ReadGreeting();
}

int CPeerConnection::ReadGreeting() {
  while (peerState_.load() == kPeerNothing || peerState_.load() == kPeerOneGreeting) {
    if (receiveBuffer_.Empty()) return 0;
    const uint8_t* b = receiveBuffer_.Data();
    const uint64_t n = receiveBuffer_.Size();
    uint32_t size, idAt;
    if (b[0] == 14) {
      if (n < kOwnGreetingSize) return 0;
      if (std::memcmp(b + 1, kOwnName, 14) != 0) break;
      size = kOwnGreetingSize;
      idAt = 43;
    } else if (b[0] == 19) {
      if (n < kStandardGreetingSize) {
        receiveBuffer_.Clear();
        return -1;
      }
      size = kStandardGreetingSize;
      idAt = 48;
    } else {
      receiveBuffer_.Clear();
      return -1;
    }
    std::vector<uint8_t> greeting(b, b + size);
    receiveBuffer_.Consume(size);
    if (peerState_.load() == kPeerNothing) {
      peerState_ = kPeerOneGreeting;
      mgr_->RouteIncomingGreeting(kMsgGreeting, greeting.data(), size, this);
    } else {
      if (peer_) peer_->SetPeerId(greeting.data() + idAt);
      peerState_ = kPeerBothGreetings;
      HandOn(kMsgGreeting, nullptr, 0);
    }
    if (State() != kSocketOpen) return -1;
  }
  // The messages after the greeting are the peer-wire reader's; it takes them from here.
  if (receiveBuffer_.Size() > kUnreadLimit) return -1;
  return 0;
}

// ---- listener ----

CListenConnection::CListenConnection(uint16_t port, CTaskMgr* mgr)
    : CPeerConnection(INVALID_SOCKET, sockaddr_in{}, mgr), port_(port) {
  incoming_ = false;
  bind_.sin_family = AF_INET;
  bind_.sin_addr.s_addr = htonl(INADDR_ANY);
  bind_.sin_port = htons(port);
}

int CListenConnection::Connect() {
  if (socket_ == INVALID_SOCKET) return -1;
  int one = 1;
  // A restart must not wait for the previous run's connections to leave TIME_WAIT.
  plat::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (plat::bind(socket_, reinterpret_cast<const sockaddr*>(&bind_), sizeof bind_) != 0) return -1;
  return plat::listen(socket_, 5) == 0 ? 0 : -1;
}

int CListenConnection::OnNetworkEvents(const WSANETWORKEVENTS& ev) {
  if (State() != kSocketOpen) return -1;
  if (!(ev.lNetworkEvents & FD_ACCEPT)) return 0;
  if (ev.iErrorCode[FD_ACCEPT_BIT] != 0) {
    Close();
    return -1;
  }
  inHandler_ = 1;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  SOCKET s = plat::accept(socket_, reinterpret_cast<sockaddr*>(&from), &len);
  if (s != INVALID_SOCKET) {
    // Linux gives an accepted socket neither of the listener's modes.
    u_long on = 1;
    plat::ioctlsocket(s, FIONBIO_CMD, &on);
    mgr_->AcceptPeer(s, from);
    accepted_.fetch_add(1);
  }
  inHandler_ = 0;
  return 0;
}

// ---- announce ----

int CAnnounceConnection::OnRead() {
  // The reply is the announce protocol's; until it reads it, bytes wait within a bound.
  uint8_t chunk[kReadChunk];
  int r = plat::recv(socket_, chunk, sizeof chunk, 0);
  if (r == 0 || (r < 0 && plat::WSAGetLastError() != WSAEWOULDBLOCK)) return -1;
  if (r > 0) {
    CountReceived(static_cast<uint32_t>(r), true);
    if (!receiveBuffer_.Append(chunk, static_cast<uint64_t>(r)) || receiveBuffer_.Size() > kUnreadLimit)
      return -1;
  }
  return 0;
}

}  // namespace hawser
