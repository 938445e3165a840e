/*
 * Carries the TCP side of the engine: peer connections, the listener that accepts them and the
 * announces to trackers. A peer connection gathers bytes in its receive buffer, takes the greeting
 * off the front first and then cuts the rest into messages for the owning task. The peer state
 * records how many greetings have passed, and the direction of the connection tells whose came
 * first. Accepted connections start without an owner, and their messages stay buffered until one
 * is set. An announce sends one request and hands on a single reply, once the tracker closes, the
 * size limit is reached or the final read comes.
 */
#include <cstring>

#include "hawser/announce_redirect.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/peer_wire.h"
#include "hawser/task_base.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/tracker_announce.h"
#include "platform/clock.h"

namespace hawser {

using namespace plat;

namespace {
using wire::kOwnGreetingSize;
using wire::kStandardGreetingSize;
constexpr uint32_t kReadChunk = 8192;
// One largest message and one read; a peer that sends more before it is read is dropped.
constexpr uint64_t kReceiveLimit = uint64_t{wire::kLargestMessage} + 4 + kReadChunk;
}  // namespace

CPeerConnection::CPeerConnection(std::unique_ptr<CPeerRecord> peer, CTaskBase* owner)
    : CSocketBase(kKindPeer, std::move(peer), owner), mgr_(&CTaskMgr::Instance()) {
  SetBufferSizes(kTcpReceiveBuffer, kTcpSendBuffer);
}

// An accepted socket has neither record nor owner yet. The incoming_ mark makes AwaitingGreeting
// read state 1 as "the peer has greeted", not as "we have".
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

// Sends our greeting if the state still lacks it and both record and owner are there; otherwise
// returns 0 and sends nothing. Both layouts are a length byte, the name, eight zero bytes, the
// hash and the id: 1+14+8+20+20 = 63 for our own client and 1+19+8+20+20 = 68 for a standard one.
int CPeerConnection::SendGreeting() {
  const uint32_t now = GetTickCount();
  // Zero is kept out of the stamp, so a greeting sent at tick 0 is stored as 1.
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
  // The copies below read exactly 20 bytes, so a shorter id is padded and a longer one cut.
  id.resize(20, '0');
  if (peer_->Kind() == CPeerRecord::kOwnClient) {
    n = kOwnGreetingSize;
    g[0] = 14;
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a counted name
    std::memcpy(g + 1, wire::kOwnName, 14);
    std::memcpy(g + 23, hash, 20);
    std::memcpy(g + 43, id.data(), 20);
  } else {
    n = kStandardGreetingSize;
    g[0] = 19;
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a counted name
    std::memcpy(g + 1, wire::kStandardName, 19);
    std::memcpy(g + 28, hash, 20);
    std::memcpy(g + 48, id.data(), 20);
  }
  int r = Send(g, n);
  // An outgoing connection greets first and goes to one greeting; an accepted one answers the
  // peer's and goes to both.
  peerState_ = ps == kPeerNothing ? kPeerOneGreeting : kPeerBothGreetings;
  return r;
}

// Reads until the socket has nothing more, handling complete messages after each chunk. A return
// of -1 means the connection is finished or its stream unusable; 0 means wait for more.
int CPeerConnection::OnRead() {
  if (State() != kSocketOpen) return -1;
  uint8_t chunk[kReadChunk];
  uint32_t total = 0;
  int r;
  bool dropped = false;
  while ((r = plat::recv(socket_, chunk, sizeof chunk, 0)) > 0) {
    total += static_cast<uint32_t>(r);
    // Tested before the append, so the buffer never grows past the limit, even while messages wait
    // for an owner.
    if (receiveBuffer_.Size() + static_cast<uint64_t>(r) > kReceiveLimit ||
        !receiveBuffer_.Append(chunk, static_cast<uint64_t>(r))) {
      dropped = true;
      break;
    }
    // The stream is taken apart after every read, so the buffer holds at most one message
    // and one read however fast the peer sends.
    if (TakeStream() < 0) {
      dropped = true;
      break;
    }
  }
  // Fetched before the calls below can overwrite the error, and only when recv itself failed;
  // after a drop r is still positive.
  const int err = !dropped && r < 0 ? plat::WSAGetLastError() : 0;
  if (total > 0) CountReceived(total, true);
  if (dropped) {
    receiveBuffer_.Clear();
    return -1;
  }
  if (r < 0 && err != WSAEWOULDBLOCK) {
    Close();
    return -1;
  }
  // A close that follows data in the same call is not reported here: the data is handled first,
  // and a later recv returns 0 again.
  if (r == 0 && total == 0) return -1;
  // Messages that waited for an owner go out once it is there.
  return TakeStream();
}

bool CPeerConnection::AwaitingGreeting() const {
  const int32_t ps = peerState_.load();
  // An accepted connection in state 1 has the peer's greeting; an outgoing one waits for it.
  return ps == kPeerNothing || (ps == kPeerOneGreeting && !incoming_);
}

// Once the greeting is complete it goes straight on to the messages, since a peer may send its
// first ones in the same segment and no further read need follow.
int CPeerConnection::TakeStream() {
  if (AwaitingGreeting()) {
    const int r = ReadGreeting();
    if (r != 0 || AwaitingGreeting()) return r;
  }
  return TakeMessages();
}

int CPeerConnection::ReadGreeting() {
  if (receiveBuffer_.Empty()) return 0;
  const uint8_t* b = receiveBuffer_.Data();
  uint32_t size, idAt;
  switch (wire::RecogniseGreeting(b, receiveBuffer_.Size())) {
    case wire::Greeting::kIncomplete:
      return 0;
    case wire::Greeting::kOwn:
      size = wire::kOwnGreetingSize;
      idAt = wire::kOwnIdOffset;
      break;
    case wire::Greeting::kStandard:
      size = wire::kStandardGreetingSize;
      idAt = wire::kStandardIdOffset;
      break;
    default:
      receiveBuffer_.Clear();
      return -1;
  }
  // b points into the receive buffer, so the greeting is copied out before Consume and before
  // calls that may touch the buffer again.
  std::vector<uint8_t> greeting(b, b + size);
  receiveBuffer_.Consume(size);
  if (peerState_.load() == kPeerNothing) {
    // Set before routing, so that a SendGreeting made from within the call finds one greeting and
    // moves on to both.
    peerState_ = kPeerOneGreeting;
    mgr_->RouteIncomingGreeting(kMsgGreeting, greeting.data(), size, this);
  } else {
    // Our greeting went first, so this one completes the exchange. Taking the id also settles the
    // record's kind, which decides how TakeMessages judges the message ids.
    if (peer_) peer_->SetPeerId(greeting.data() + idAt);
    peerState_ = kPeerBothGreetings;
    HandOn(kMsgGreeting, nullptr, 0);
  }
  // The handlers above may have closed the connection, and then the rest of the buffer must not be
  // parsed.
  return State() == kSocketOpen ? 0 : -1;
}

// Hands on each complete message and leaves a partial one for the next read. A "have" with length
// field 5 takes 9 bytes off the buffer; four zero bytes are a keep-alive and are dropped.
int CPeerConnection::TakeMessages() {
  const bool ownClient = peer_ && peer_->Kind() == CPeerRecord::kOwnClient;
  while (receiveBuffer_.Size() >= 4) {
    CTaskBase* owner = Owner();
    if (!owner) return 0;  // an accepted connection waits for its task
    uint32_t total = 0;
    switch (wire::NextFrame(receiveBuffer_.Data(), receiveBuffer_.Size(), ownClient, &total)) {
      case wire::Frame::kIncomplete:
        return 0;
      case wire::Frame::kBad:
        receiveBuffer_.Clear();
        return -1;
      case wire::Frame::kKeepAlive:
      case wire::Frame::kIgnored:
        receiveBuffer_.Consume(total);
        continue;
      case wire::Frame::kMessage:
        break;
    }
    // Handed on from a copy: the owner may send, close or be read again meanwhile.
    std::vector<uint8_t> message(receiveBuffer_.Data(), receiveBuffer_.Data() + total);
    receiveBuffer_.Consume(total);
    // The id is the byte after the four-byte length. For a stopped task the message is consumed
    // but not delivered.
    if (owner->GetRunState() != kRunStopped) owner->OnMessage(message[4], message.data(), total, this, 0);
    if (State() != kSocketOpen) return -1;
  }
  return 0;
}

// ---- listener ----

CListenConnection::CListenConnection(uint16_t port, CTaskMgr* mgr)
    : CPeerConnection(INVALID_SOCKET, sockaddr_in{}, mgr), port_(port) {
  // The base constructor marks the connection as incoming, which a listener is not.
  incoming_ = false;
  bind_.sin_family = AF_INET;
  bind_.sin_addr.s_addr = htonl(INADDR_ANY);
  bind_.sin_port = htons(port);
}

// For a listener, connecting means bind and listen; the socket must have been created before. The
// reuse option has to be set ahead of bind to have an effect.
int CListenConnection::Connect() {
  if (socket_ == INVALID_SOCKET) return -1;
  int one = 1;
  // A restart must not wait for the previous run's connections to leave TIME_WAIT.
  plat::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (plat::bind(socket_, reinterpret_cast<const sockaddr*>(&bind_), sizeof bind_) != 0) return -1;
  return plat::listen(socket_, 5) == 0 ? 0 : -1;
}

// Takes one connection per call. A failed accept still returns 0 and keeps the listener open; only
// an error reported with the event closes it.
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
    // OnRead calls recv until it would block, so a blocking socket would hold up its thread there.
    plat::ioctlsocket(s, FIONBIO_CMD, &on);
    mgr_->AcceptPeer(s, from);
    accepted_.fetch_add(1);
  }
  inHandler_ = 0;
  return 0;
}

// ---- announce ----

void CAnnounceConnection::OnConnected() {
  connected_ = true;
  CTaskBase* owner = Owner();
  if (!owner) {
    Close();
    return;
  }
  std::string id, host;
  {
    std::lock_guard<std::mutex> l(Engine().textLock);
    id = Engine().peerId;
  }
  // Without a metainfo the request goes out with 0 left and an empty host.
  uint64_t left = 0;
  if (CMetainfo* m = owner->Metainfo()) {
    left = m->TotalLength();
    if (peer_) host = announce::UrlHost(m->TrackerName(peer_->Address(), peer_->Port()));
  }
  const std::string request =
      announce::BuildRequest(owner->InfoHash().hash, id, Engine().listenPort.load(), left, host);
  Send(reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size()));
}

// True when the tracker closed or the read failed, false when more may come or the limit was just
// reached. Each recv asks only for the room that is left, so the buffer ends at the limit exactly.
bool CAnnounceConnection::GatherReply() {
  uint8_t chunk[announce::kReplyLimit];
  int r = 0;
  while (receiveBuffer_.Size() < announce::kReplyLimit) {
    r = plat::recv(socket_, chunk, static_cast<int>(announce::kReplyLimit - receiveBuffer_.Size()), 0);
    if (r <= 0) break;
    CountReceived(static_cast<uint32_t>(r), true);
    receiveBuffer_.Append(chunk, static_cast<uint64_t>(r));
  }
  return r == 0 || (r < 0 && plat::WSAGetLastError() != WSAEWOULDBLOCK);
}

int CAnnounceConnection::OnRead() {
  if (State() != kSocketOpen) return -1;
  if (answered_) {
    // Whatever follows the limit is not read; the connection ends with the tracker's close.
    uint8_t chunk[kReadChunk];
    const int r = plat::recv(socket_, chunk, sizeof chunk, 0);
    if (r > 0) CountReceived(static_cast<uint32_t>(r), true);
    return r == 0 || (r < 0 && plat::WSAGetLastError() != WSAEWOULDBLOCK) ? -1 : 0;
  }
  // A reply split over several reads is gathered until the tracker closes or the limit is in.
  const bool closed = GatherReply();
  if (!closed && receiveBuffer_.Size() < announce::kReplyLimit) return 0;
  if (receiveBuffer_.Empty()) return -1;
  if (TakeReply() < 0) return -1;
  // After a close the reply has been handed on, but -1 still ends the connection.
  return closed ? -1 : 0;
}

// Last chance for a reply whose end was never seen: takes what has arrived so far. The answered_
// test keeps a reply from being handed on twice.
int CAnnounceConnection::OnFinalRead() {
  if (answered_ || State() != kSocketOpen) return 0;
  GatherReply();
  return receiveBuffer_.Empty() ? 0 : TakeReply();
}

int CAnnounceConnection::TakeReply() {
  // Set before the reply is judged, so a malformed one also counts as the answer and is not parsed
  // again.
  answered_ = true;
  const uint8_t* b = receiveBuffer_.Data();
  const auto n = static_cast<uint32_t>(receiveBuffer_.Size());
  const size_t body = announce::BodyStart(b, n);
  if (body == 0) {
    Close();
    return -1;
  }
  // The code of the status line, not a "302" or "200" met anywhere in the reply.
  const int code = CHttpConnection::StatusCode(b, body);
  if (code == 302) {
    std::string target;
    CTaskBase* owner = Owner();
    if (owner && mgr_ && announce::RedirectTarget(b, n, &target))
      FollowAnnounceRedirect(*mgr_, owner->TaskNumber(), target, redirectsFollowed.load());
    // Handed on whether or not a target was found and followed, so the owner learns of the
    // redirect either way.
    HandOn(kMsgAnnounceRedirect, b, n);
    return 0;
  }
  // A 200 without a single body byte falls through to the close below, as does any other code.
  if (code == 200 && body < n) {
    HandOn(kMsgAnnouncePeers, b + body, static_cast<uint32_t>(n - body));
    return 0;
  }
  Close();
  return -1;
}

}  // namespace hawser
