/*
 * Runs one datagram link to a peer or the tracker and adds the repeats and reassembly that
 * datagrams lack. Outgoing messages go into a queue that Flush drains to the socket; those sent
 * through the three-argument Send are also kept in a pending slot, one for the server and one for
 * the peer, and the timer queues them again with a growing time-out until an answer clears them.
 * Incoming datagrams go from OnRead to Classify, which hands whole messages on and gathers
 * fragments first. The pending slots and the reassembly have a lock each, released before a
 * message is handed on.
 */
#include "hawser/udp_socket.h"

#include <cstring>

#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "hawser/peer_wire.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/task_base.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace hawser {

using namespace plat;

namespace {

// Linux charges each datagram's whole buffer: 20480 bytes would hold only one block.
constexpr int kSocketBuffer = 131072;
constexpr uint32_t kReceiveSize = 1600;

// Address and port share one 64-bit value, the port in the low 16 bits, so destination_ can be
// swapped atomically and no thread pairs a new address with an old port. Destination() undoes it.
uint64_t Pack(uint32_t address, uint16_t port) { return uint64_t(address) << 16 | port; }

bool IsOwnGreeting(const uint8_t* b, uint32_t n) {
  return n == wire::kOwnGreetingSize && b[0] == 14 && std::memcmp(b + 1, wire::kOwnName, 14) == 0;
}

std::string OwnId() {
  std::lock_guard<std::mutex> g(Engine().textLock);
  std::string id = Engine().peerId;
  id.resize(20, '0');
  return id;
}

// Whether a peer message with id `reply` (or fragments on that channel) answers the pending
// peer message: its own id, a request's piece or choke, a metainfo request's metainfo, a refusal.
bool Answers(const std::vector<uint8_t>& pending, uint8_t reply) {
  // The pending bytes must be a length-prefixed peer message: a 17-byte request has 13 in its
  // prefix, and 13 + 4 = 17. A pending greeting starts with byte 14, which reads as a huge length,
  // so no reply id clears it here.
  if (pending.size() < 5 || GetBE32(pending.data()) + 4 != pending.size()) return false;
  const uint8_t asked = pending[4];
  return asked == reply || reply == wire::kRefusal ||
         (asked == wire::kRequest && (reply == wire::kPiece || reply == wire::kChoke)) ||
         (asked == wire::kMetainfoRequest && reply == wire::kMetainfo);
}

}  // namespace

UdpStartPlan PlanUdpStart(int own, int peer) {
  UdpStartPlan p;
  if (peer == 0) return p;
  if (own == 0) {
    p.introduction = true;
    return p;
  }
  // Tested before the switch because it overrides it: own type 4 towards peer type 1 gets a plain
  // greeting, where the switch would give -1.
  if (peer == 1) {
    p.greeting = true;
    return p;
  }
  switch (own) {
    case 1:
      p.introduction = true;
      break;
    case 2:
      p.probe = p.introduction = true;
      break;
    case 3:
      if (peer == 4)
        p.result = -1;
      else
        p.probe = p.introduction = true;
      break;
    case 4:
      if (peer == 2 || peer == 6)
        p.introduction = p.greeting = true;
      else
        p.result = -1;
      break;
    case 6:
      if (peer == 2 || peer == 3)
        p.introduction = p.greeting = true;
      else
        p.result = -1;
      break;
    default:
      p.result = -1;
  }
  return p;
}

CUdpSocket::CUdpSocket(std::unique_ptr<CPeerRecord> peer, CTaskBase* owner)
    : CSocketBase(kKindUdpSocket, std::move(peer), owner, plat::socket(AF_INET, SOCK_DGRAM, 0)) {
  // The timer measures from these marks. Left at zero, they would make the first OnTimer take the
  // whole tick count for silence and start repeating at once.
  const uint32_t now = GetTickCount();
  lastRememberedSend_ = now;
  lastMissingPass_ = now;
  lastReceive_ = now;
  if (peer_) destination_ = Pack(peer_->Address(), peer_->Port());
  SetBufferSizes(kSocketBuffer, kSocketBuffer);
  sockaddr_in local = UdpSockaddr(htonl(INADDR_ANY), 0);
  plat::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  socklen_t len = sizeof local;
  if (plat::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    localPort_ = ntohs(local.sin_port);
}

CUdpSocket::~CUdpSocket() { queue_.Clear(); }

sockaddr_in CUdpSocket::Destination() const {
  const uint64_t d = destination_.load();
  return UdpSockaddr(uint32_t(d >> 16), uint16_t(d));
}

sockaddr_in CUdpSocket::ServerSockaddr() const {
  return UdpSockaddr(Engine().trackerAddress.load(), Engine().trackerPort.load());
}

bool CUdpSocket::FromServer(const sockaddr_in& from) const {
  return from.sin_addr.s_addr == Engine().trackerAddress.load() &&
         from.sin_port == Engine().trackerPort.load();
}

size_t CUdpSocket::Reassemblies() {
  std::lock_guard<std::mutex> g(reassemblyLock_);
  return reassembly_.Channels();
}

// ---- sending ----

int CUdpSocket::Send(const uint8_t* bytes, uint32_t length, int toServer) {
  if (!bytes || length == 0 || length > kMaxDatagram) return -1;
  const sockaddr_in to = toServer ? ServerSockaddr() : Destination();
  {
    // The message is remembered before it is queued, so a quick answer already finds its slot
    // filled. Each slot holds one message: a new one replaces the old, which is then no longer
    // repeated.
    std::lock_guard<std::mutex> g(pendingLock_);
    Pending& p = toServer ? pendingServer_ : pendingPeer_;
    p.data.assign(bytes, bytes + length);
    p.to = to;
    p.resends = 0;
    if (!toServer && length >= 5 && (bytes[4] == wire::kRequest || bytes[4] == wire::kMetainfoRequest))
      lastAsk_ = p;
  }
  replyAwaited = 1;
  lastRememberedSend_ = GetTickCount();
  if (!queue_.Push(bytes, length, to)) return -1;
  Prompt();
  return static_cast<int>(length);
}

// Only fragments answer a request or a metainfo request, and a lost one leaves the download
// waiting for ever: it waits for its answer like the greeting and goes again until one comes.
int CUdpSocket::Send(const uint8_t* bytes, uint32_t length) {
  if (bytes && length == wire::kRequestMessageSize && bytes[4] == wire::kRequest)
    return Send(bytes, length, 0);
  if (bytes && length == 25 && bytes[4] == wire::kMetainfoRequest) return Send(bytes, length, 0);
  return Queue(bytes, length);
}

int CUdpSocket::Queue(const uint8_t* bytes, uint32_t length) {
  if (!queue_.Push(bytes, length, Destination())) return -1;
  Prompt();
  return static_cast<int>(length);
}

int CUdpSocket::Flush() {
  if (State() != kSocketOpen) return 0;
  uint32_t sent = 0;
  bool blocked = false;
  queue_.Drain(
      [&](const UdpDatagramRecord& r) {
        // Checked before each send, so a flush can pass the limit by part of one datagram: at 1400
        // bytes each, five make 7000, the sixth makes 8400 and the seventh waits.
        if (sent >= kFlushLimit) return 1;  // the rest waits for the next flush
        std::lock_guard<std::mutex> g(lock_);
        const int n = plat::sendto(socket_, r.data, static_cast<int>(r.length), 0,
                                   reinterpret_cast<const sockaddr*>(&r.to), sizeof r.to);
        if (n < 0) {
          if (WSAGetLastError() != WSAEWOULDBLOCK) return 0;  // dropped
          blocked = true;
          return 1;
        }
        sent += uint32_t(n);
        return 0;
      },
      0, GetTickCount());
  if (blocked) writeBlocked_ = 1;
  if (sent) {
    bytesSent_.fetch_add(sent);
    sendMeter_.Add(sent);
    EngineUploadMeter().Add(sent);
  }
  // A flush that found another one sending still counts that one's datagram: only the flush that
  // sends the last closes.
  if (closeOnceSent_.load() && queue_.Size() == 0) Close();
  return 0;
}

void CUdpSocket::CloseOnceSent() {
  closeOnceSent_ = true;
  Flush();
}

// The mark is cleared by whatever arrives (tasks clear it too), but a pending peer message is
// cleared only by its own answer: a bitfield or unchoke that crosses a lost greeting, request or
// metainfo request must not leave it unsent for good.
void CUdpSocket::Resend() {
  std::lock_guard<std::mutex> g(pendingLock_);
  const bool awaited = replyAwaited.load() != 0;
  if (!awaited && pendingPeer_.data.empty()) return;
  // Each round doubles the time-out: from 3000 ms, six rounds without news give 192000, which is
  // over kRtoLimitMs, and the next OnTimer gives the link up.
  const uint32_t rto = rto_.load();
  rto_ = rto > kRtoLimitMs * 2 ? rto : rto * 2;
  for (Pending* p : {&pendingServer_, &pendingPeer_}) {
    if (p->data.empty() || (p == &pendingServer_ && !awaited)) continue;
    ++p->resends;
    queue_.Push(p->data.data(), uint32_t(p->data.size()), p->to);
  }
  Prompt();
}

// ---- receiving ----

int CUdpSocket::OnRead() {
  if (State() != kSocketOpen) return -1;
  uint8_t buf[kReceiveSize];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  const int r = plat::recvfrom(socket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (r < 0) {
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return 0;
    Close();
    return -1;
  }
  if (r == 0) return 0;
  const bool server = FromServer(from);
  if (!server) {
    lastReceive_ = GetTickCount();
    // Whatever the peer sends takes back one doubling, for example 24000 to 12000, but not below
    // the start value. Tracker datagrams don't count, so they can't hide a silent peer.
    const uint32_t rto = rto_.load();
    if (rto > kRtoStartMs) rto_ = rto / 2;
  }
  CountReceived(uint32_t(r), false);
  const int sorted = Classify(buf, uint32_t(r), from);
  // A peer behind a NAT may answer from another port; only a datagram that made sense moves us.
  if (sorted > 0 && !server) destination_ = Pack(from.sin_addr.s_addr, from.sin_port);
  return sorted < 0 ? -1 : 0;
}

// Four forms are told apart in this order: the greeting, a two-byte length equal to n, a four-byte
// length that leaves itself out, and one that counts itself. A 17-byte request starts with 0, 0,
// 0, 13: the two-byte test reads 0 and fails, then 13 + 4 = 17 fits. A 6-byte complete carries 6
// and falls to the last form.
int CUdpSocket::Classify(const uint8_t* b, uint32_t n, const sockaddr_in& from) {
  if (!b || n < 4) return 0;
  const uint32_t now = GetTickCount();
  if (IsOwnGreeting(b, n)) {
    const int32_t ps = peerState_.load();
    // The state counts greetings in both directions, sent ones in OnConnected and received ones
    // here. After two, another is ignored and doesn't move the destination.
    if (ps != kPeerNothing && ps != kPeerOneGreeting) return 0;
    peerState_ = ps == kPeerNothing ? kPeerOneGreeting : kPeerBothGreetings;
    {
      std::lock_guard<std::mutex> g(pendingLock_);
      if (!pendingPeer_.data.empty() && pendingPeer_.data[0] == 14) pendingPeer_.data.clear();
    }
    HandOn(kMsgGreeting, b, n);
    return 1;
  }
  if (n == 4) return 0;
  if (n >= 6 && GetBE16(b) == n) {
    const uint16_t type = GetBE16(b + 2);
    lastReceive_ = now;
    {
      std::lock_guard<std::mutex> g(pendingLock_);
      Pending& p = FromServer(from) ? pendingServer_ : pendingPeer_;
      // A non-zero first half-word marks a pending message of this form. In a peer message those
      // bytes are 0, and the next two belong to its length, not to a type.
      if (p.data.size() >= 4 && GetBE16(p.data.data()) != 0 && GetBE16(p.data.data() + 2) == type)
        p.data.clear();
    }
    HandOn(type, b, n);
    return 1;
  }
  const uint64_t word = GetBE32(b);
  if (n >= 5 && word + 4 == n) {
    lastReceive_ = now;
    {
      std::lock_guard<std::mutex> g(pendingLock_);
      if (Answers(pendingPeer_.data, b[4])) pendingPeer_.data.clear();
    }
    HandOn(b[4], b, n);
    return 1;
  }
  if (n >= 6 && word == n) {
    replyAwaited = 0;
    lastReceive_ = now;
    {
      // A fragment answers the request of its channel; the echo of a complete answers it.
      std::lock_guard<std::mutex> g(pendingLock_);
      const Datagram& p = pendingPeer_.data;
      if (b[4] == kReliableControl ? (n == 6 && p == Datagram(b, b + n)) : Answers(p, b[4]))
        pendingPeer_.data.clear();
    }
    if (b[4] == kReliableControl) {
      if (n == 6) OnComplete(b[5]);
      return n == 6 ? 1 : -1;
    }
    OnFragment(b, n);
    return 1;
  }
  return -1;
}

// When the last gap is filled, a complete goes out remembered, so the timer repeats it until the
// peer echoes it. The message itself is not handed on yet: that happens in OnComplete, when the
// echo arrives.
void CUdpSocket::OnFragment(const uint8_t* b, uint32_t n) {
  CUdpReassembly::Added added;
  {
    std::lock_guard<std::mutex> g(reassemblyLock_);
    added = reassembly_.AddFragment(b, n, GetTickCount());
  }
  if (added == CUdpReassembly::Added::kAllHeld) {
    const Datagram complete = BuildComplete(b[4]);
    Send(complete.data(), uint32_t(complete.size()), 0);
  }
}

void CUdpSocket::OnComplete(uint8_t channel) {
  Datagram whole;
  {
    std::lock_guard<std::mutex> g(reassemblyLock_);
    whole = reassembly_.Assemble(channel);
  }
  if (whole.empty()) return;
  lastReceive_ = GetTickCount();
  HandOn(whole[4], whole.data(), uint32_t(whole.size()));
}

// ---- timer and events ----

void CUdpSocket::MissingListPass() {
  std::vector<Datagram> lists;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(reassemblyLock_);
    lists = reassembly_.MissingLists(GetTickCount(), 2 * rto_.load(), &dropped);
  }
  // Lists go out unremembered: Send would push the awaited message out of the peer slot, and a
  // lost list is made good by a later pass.
  for (auto& d : lists) Queue(d.data(), uint32_t(d.size()));
  if (dropped) AskAgain();
}

void CUdpSocket::AskAgain() {
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    // Only the request that brought the message brings it again; none was sent since.
    if (lastAsk_.data.empty() || !(pendingPeer_.data.empty() || pendingPeer_.data == lastAsk_.data)) return;
    pendingPeer_ = lastAsk_;
    queue_.Push(lastAsk_.data.data(), uint32_t(lastAsk_.data.size()), lastAsk_.to);
  }
  replyAwaited = 1;
  lastRememberedSend_ = GetTickCount();
  Prompt();
}

void CUdpSocket::OnTimer() {
  if (State() != kSocketOpen) return;
  if (rto_.load() > kRtoLimitMs) {
    DropOrClose();
    return;
  }
  const uint32_t now = GetTickCount();
  // Unsigned subtraction stays right when the tick count wraps: from 4294967000 to 704 is 1000 ms.
  const uint32_t sinceSend = now - lastRememberedSend_.load();
  // One time-out of quiet starts the lists of missing fragments, two repeat the pending messages:
  // with rto_ at 3000 that is after 3 and 6 seconds.
  if (sinceSend > rto_.load() && now - lastMissingPass_.load() > kMissingListGapMs) {
    MissingListPass();
    lastMissingPass_ = now;
  }
  if (sinceSend > 2 * rto_.load()) {
    Resend();
    lastRememberedSend_ = now;
  }
}

int CUdpSocket::OnNetworkEvents(const WSANETWORKEVENTS& ev) {
  if (Owner() && !OwnerNotStopped()) {
    Close();
    return -1;
  }
  if (State() != kSocketOpen) return -1;
  const long e = ev.lNetworkEvents;
  if (e & FD_READ) {
    if (ev.iErrorCode[FD_READ_BIT] != 0) {
      Close();
      return -1;
    }
    // OnRead also gives -1 for a refused datagram. Handling stops here only if the link has
    // closed, so a stray datagram doesn't hold up the writes below.
    if (OnRead() < 0 && State() != kSocketOpen) return -1;
  }
  if (e & FD_WRITE) {
    if (ev.iErrorCode[FD_WRITE_BIT] != 0) {
      Close();
      return -1;
    }
    writeBlocked_ = 0;
    Flush();
  }
  if (e & FD_CLOSE) return State() == kSocketOpen ? 0 : -1;
  // Without a write event a flush is still tried, so newly queued datagrams leave now, unless the
  // socket was full: then FD_WRITE brings them out.
  if (!(e & FD_WRITE) && !writeBlocked_.load()) Flush();
  return 0;
}

bool CUdpSocket::BuildGreeting(uint8_t (&g)[wire::kOwnGreetingSize]) {
  CTaskBase* owner = Owner();
  if (!owner || !peer_) return false;
  std::memset(g, 0, sizeof g);
  g[0] = 14;
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a counted name
  std::memcpy(g + 1, wire::kOwnName, 14);
  const uint8_t* hash = owner->HasSecondInfoHash() ? owner->SecondInfoHash().hash : owner->InfoHash().hash;
  std::memcpy(g + wire::kOwnHashOffset, hash, 20);
  const std::string id = OwnId();
  std::memcpy(g + wire::kOwnIdOffset, id.data(), 20);
  return true;
}

void CUdpSocket::OnConnected() {
  const int32_t ps = peerState_.load();
  uint8_t g[wire::kOwnGreetingSize];
  if ((ps != kPeerNothing && ps != kPeerOneGreeting) || !BuildGreeting(g)) return;
  if (Send(g, sizeof g, 0) < 0) {
    Close();
    return;
  }
  peerState_ = ps == kPeerNothing ? kPeerOneGreeting : kPeerBothGreetings;
}

void CUdpSocket::GreetAgain() {
  uint8_t g[wire::kOwnGreetingSize];
  // Queued without being remembered: in this state Classify ignores the peer's greeting before it
  // reaches the pending slot, so a remembered one would be repeated again and again.
  if (peerState_.load() == kPeerBothGreetings && BuildGreeting(g)) Queue(g, sizeof g);
}

int CUdpSocket::Connect() {
  if (socket_ == INVALID_SOCKET || !peer_) return -1;
  const UdpStartPlan plan = PlanUdpStart(Engine().natType.load(), peer_->NatType());
  if (plan.result != 0) return plan.result;
  if (plan.probe) {
    // The probe goes to the peer once and its loss goes unnoticed; the introduction below goes to
    // the tracker and waits in the server slot for its answer.
    const auto probe = rdv::BuildPunch(NextSequence());
    Queue(probe.data(), uint32_t(probe.size()));
  }
  if (plan.introduction) {
    CTaskBase* owner = Owner();
    const std::string id = OwnId();
    const uint8_t* hash = owner ? owner->InfoHash().hash : nullptr;
    uint8_t none[20] = {};
    const auto m = rdv::BuildConnectRequest(reinterpret_cast<const uint8_t*>(id.data()), peer_->PeerId(),
                                            hash ? hash : none, EngineRandomPort());
    Send(m.data(), uint32_t(m.size()), 1);
  }
  if (plan.greeting) OnConnected();
  return 0;
}

}  // namespace hawser
