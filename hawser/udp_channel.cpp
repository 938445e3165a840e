/*
 * Carries server and peer traffic over one UDP socket. Outgoing datagrams wait in a server queue
 * and a peer queue, longer messages as fragments in per-peer links, and a single sender thread
 * empties them whenever senderEvent_ wakes it or its wait runs out. Incoming datagrams are told
 * apart by their length fields and go to the sink, except the reliable controls, which the channel
 * answers itself. Connect starts the sender, so nothing queued leaves before it. A full socket
 * buffer sets channelBlocked_, which pauses sending until a write event leads to Flush.
 */
#include "hawser/udp_channel.h"

#include <cstring>

#include "hawser/engine_thread_list.h"
#include "hawser/engine_utils.h"
#include "hawser/task_base.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace hawser {

using namespace plat;

namespace {

// Linux charges each datagram's whole buffer: 20480 bytes would hold only 17 fragments.
constexpr int kChannelBuffer = 131072;
constexpr uint32_t kReceiveSize = 1600;
// Bounds the reads of one event, so that a steady stream of datagrams cannot keep the caller in
// OnRead.
constexpr int kReadsPerEvent = 64;
constexpr char kOwnProtocol[] = "Rivlo protocol";

SOCKET MakeUdpSocket() { return plat::socket(AF_INET, SOCK_DGRAM, 0); }

// A port is at most 65535, below the factor 100000, so two different pairs never share a key. Both
// parts are used in network order; a host-order port would miss the link.
uint64_t LinkKey(uint32_t address, uint16_t port) { return uint64_t(address) * 100000 + port; }
uint64_t LinkKey(const sockaddr_in& a) { return LinkKey(a.sin_addr.s_addr, a.sin_port); }

// Byte 14, then exactly the own protocol name up to the first zero byte.
bool IsOwnGreeting(const uint8_t* b, uint32_t n) {
  // 14 is also the length of the protocol name, so a greeting needs at least 16 bytes: this one,
  // the name and a zero.
  if (n < 2 || b[0] != 14) return false;
  const auto* end = static_cast<const uint8_t*>(std::memchr(b + 1, 0, n - 1));
  if (!end) return false;
  const size_t nameLength = size_t(end - (b + 1));
  return nameLength == sizeof kOwnProtocol - 1 && std::memcmp(b + 1, kOwnProtocol, nameLength) == 0;
}

}  // namespace

// Stores both values as given, so they must already be in network order.
sockaddr_in UdpSockaddr(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = port;
  return a;
}

// ---- record pool and queues ----

CDatagramPool& CDatagramPool::Instance() {
  static CDatagramPool pool;
  return pool;
}

CDatagramPool::CDatagramPool() {
  free_.reserve(kInitialRecords);
  for (size_t i = 0; i < kInitialRecords; ++i) free_.push_back(std::make_unique<UdpDatagramRecord>());
}

// An empty pool makes a new record outside the lock, so a caller never waits for one to come back.
std::unique_ptr<UdpDatagramRecord> CDatagramPool::Take() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!free_.empty()) {
      auto r = std::move(free_.back());
      free_.pop_back();
      return r;
    }
  }
  return std::make_unique<UdpDatagramRecord>();
}

void CDatagramPool::Give(std::unique_ptr<UdpDatagramRecord> r) {
  if (!r) return;
  std::lock_guard<std::mutex> g(lock_);
  // Records made beyond the first set while the pool was empty are freed again.
  if (free_.size() < kInitialRecords) free_.push_back(std::move(r));
}

size_t CDatagramPool::FreeCount() {
  std::lock_guard<std::mutex> g(lock_);
  return free_.size();
}

// Copies the bytes, so the caller may reuse its buffer at once. False means that nothing was
// queued: the input was empty or too long, or the queue already held kLimit records.
bool CDatagramQueue::Push(const uint8_t* data, uint32_t length, const sockaddr_in& to) {
  if (!data || length == 0 || length > kMaxDatagram) return false;
  auto r = CDatagramPool::Instance().Take();
  std::memcpy(r->data, data, length);
  r->length = length;
  r->to = to;
  r->queued = GetTickCount();
  std::lock_guard<std::mutex> g(lock_);
  if (records_.size() >= kLimit) return false;
  records_.push_back(std::move(r));
  return true;
}

size_t CDatagramQueue::Size() {
  std::lock_guard<std::mutex> g(lock_);
  return records_.size() + (sending_ ? 1 : 0);
}

// Takes the records out under the queue's lock and returns them after it is released, so the
// pool's lock is never taken inside it here.
void CDatagramQueue::Clear() {
  std::deque<std::unique_ptr<UdpDatagramRecord>> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    all.swap(records_);
  }
  for (auto& r : all) CDatagramPool::Instance().Give(std::move(r));
}

// ---- the channel ----

CUdpChannel::CUdpChannel(std::unique_ptr<CPeerRecord> server, CTaskBase* owner, IChannelOwner* sink,
                         uint16_t bindPort)
    : CSocketBase(kKindUdpChannel, std::move(server), owner, MakeUdpSocket()),
      sink_(sink),
      senderEvent_(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {
  if (peer_) SetServer(peer_->Address(), peer_->Port());
  // Starting the clocks at the present keeps OnTimer from taking a new channel for one long
  // silent.
  const uint32_t now = GetTickCount();
  lastServerAnswer = now;
  lastKeepAlive = now;
  lastServerSend_ = now;
  int on = 1;
  plat::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  SetBufferSizes(kChannelBuffer, kChannelBuffer);
  sockaddr_in local = UdpSockaddr(htonl(INADDR_ANY), htons(bindPort));
  // Only a requested port is tried a second time, with port 0, which lets the system choose.
  if (plat::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 && bindPort != 0) {
    EngineLog("UDP port %u is taken; the channel takes one of the system's choice", bindPort);
    local.sin_port = 0;
    plat::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  // Asks the socket for its port, since the system may have chosen it.
  socklen_t len = sizeof local;
  if (plat::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    localPort_ = ntohs(local.sin_port);
}

// The sender must stop first, because it drains the same queues.
CUdpChannel::~CUdpChannel() {
  StopSender();
  serverQueue_.Clear();
  peerQueue_.Clear();
}

// Address and port share one atomic value, the port in the low 16 bits, so that IsServer never
// compares against half of a changed server.
void CUdpChannel::SetServer(uint32_t address, uint16_t port) {
  server_.store(uint64_t(address) << 16 | port);
}

bool CUdpChannel::IsServer(uint32_t address, uint16_t port) const {
  return server_.load() == (uint64_t(address) << 16 | port);
}

sockaddr_in CUdpChannel::ServerSockaddr() const { return UdpSockaddr(ServerAddress(), ServerPort()); }

int CUdpChannel::OnRead() {
  uint8_t buf[kReceiveSize];
  for (int i = 0; i < kReadsPerEvent && State() == kSocketOpen; ++i) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const int r = plat::recvfrom(socket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (r <= 0) break;  // would block, or an error a datagram socket lives through
    CountReceived(uint32_t(r), false);
    Classify(buf, uint32_t(r), from);
  }
  return 0;
}

// Tries the framings in a fixed order: greeting, 16-bit length, 32-bit length without itself,
// 32-bit length with itself. The bytes 00 06 00 0C and two more are a six-byte datagram with code
// 12. A reliable control of six bytes starts 00 00 00 06, so its first 16 bits are 0 and it falls
// through to the last form.
int CUdpChannel::Classify(uint8_t* b, uint32_t n, const sockaddr_in& from) {
  if (!b || !sink_) return 0;
  if (IsOwnGreeting(b, n)) {
    sink_->OnDatagram(100, b, n, from, this);
    RemovePeerLink(from);  // a peer that greets again starts afresh
    return 0;
  }
  if (n <= 4) return 0;
  if (n >= 6 && GetBE16(b) == n) {
    sink_->OnDatagram(GetBE16(b + 2), b, n, from, this);
    return 0;
  }
  // Held in 64 bits so that adding 4 to a huge length cannot wrap.
  const uint64_t word = GetBE32(b);
  if (word + 4 == n) {
    sink_->OnDatagram(b[4], b, n, from, this);
    return 0;
  }
  if (word == n) {
    if (b[4] != kReliableControl) return -1;
    // A complete is 6 bytes, a missing list 6 + 2k with k at least 1.
    if (n != 6 && (n < 8 || (n - 6) % 2 != 0)) return -1;
    OnReliableControl(b, n, from);
    return 0;
  }
  return 0;
}

void CUdpChannel::OnReliableControl(const uint8_t* b, uint32_t n, const sockaddr_in& from) {
  const uint8_t channel = b[5];
  if (n == 6) {
    // The echo tells the asking side to put the message together.
    SendTo(b, n, from.sin_addr.s_addr, from.sin_port);
    std::lock_guard<std::mutex> g(linkLock_);
    auto it = links_.find(LinkKey(from));
    if (it == links_.end()) return;
    it->second->messages.erase(channel);
    // The link goes with its last message; other channels still sending keep it.
    if (it->second->messages.empty()) links_.erase(it);
    return;
  }
  bool queued = false;
  {
    std::lock_guard<std::mutex> g(linkLock_);
    auto it = links_.find(LinkKey(from));
    if (it == links_.end()) return;
    it->second->lastActivity = GetTickCount();
    auto m = it->second->messages.find(channel);
    if (m == it->second->messages.end()) return;
    // Two bytes per missing fragment: a control of 10 bytes names (10 - 6) / 2 = 2 of them.
    queued = m->second->Requeue(b + 6, (n - 6) / 2) > 0;
  }
  if (queued) SetEvent(senderEvent_);
}

void CUdpChannel::RemovePeerLink(const sockaddr_in& from) {
  std::lock_guard<std::mutex> g(linkLock_);
  links_.erase(LinkKey(from));
}

// Takes only messages too long for one datagram. Byte 4 picks the channel, and a new message
// replaces one still held for the same peer and channel. Success is 0, not the length, so callers
// of SendTo should test for a negative result.
int CUdpChannel::SendReliable(uint32_t address, uint16_t port, const uint8_t* bytes, uint32_t length) {
  if (!bytes || length <= kLargestWholeMessage || length > kMaxReliableMessage) return -1;
  auto message = std::make_unique<CUdpMessage>(bytes[4], bytes, length);
  {
    std::lock_guard<std::mutex> g(linkLock_);
    auto& link = links_[LinkKey(address, port)];
    if (!link) {
      link = std::make_unique<CUdpPeerLink>();
      link->to = UdpSockaddr(address, port);
      link->lastActivity = GetTickCount();
    }
    link->messages[bytes[4]] = std::move(message);
  }
  SetEvent(senderEvent_);
  return 0;
}

size_t CUdpChannel::PeerLinkCount() {
  std::lock_guard<std::mutex> g(linkLock_);
  return links_.size();
}

size_t CUdpChannel::FragmentsWaiting(uint32_t address, uint16_t port) {
  std::lock_guard<std::mutex> g(linkLock_);
  auto it = links_.find(LinkKey(address, port));
  size_t waiting = 0;
  if (it != links_.end())
    for (auto& [channel, m] : it->second->messages) waiting += m->Waiting();
  return waiting;
}

// Sends at most one fragment of each message per pass, so a long message cannot hold up the
// others. True asks the sender thread for another pass soon.
bool CUdpChannel::PumpPass() {
  std::lock_guard<std::mutex> g(linkLock_);
  uint32_t sent = 0;
  bool waiting = false;
  Datagram fragment;
  for (auto& [key, link] : links_)
    for (auto& [channel, m] : link->messages) {
      if (!m->Front(&fragment)) continue;
      const int r = SendDatagram(fragment.data(), uint32_t(fragment.size()), link->to);
      if (r != 0) return r == 1;  // blocked: the flag is set; failed: the pump stops
      // Removed only after it was sent, so a blocked fragment is still at the front for the next
      // pass.
      m->PopFront();
      link->lastActivity = GetTickCount();
      sent += uint32_t(fragment.size());
      waiting = waiting || m->Waiting() > 0;
    }
  return waiting && sent > 0;
}

void CUdpChannel::ExpirePeerLinks() {
  std::vector<sockaddr_in> expired;
  {
    std::lock_guard<std::mutex> g(linkLock_);
    for (auto it = links_.begin(); it != links_.end();) {
      if (TickDiff(it->second->lastActivity) <= kPeerLinkLifeMs) {
        ++it;
        continue;
      }
      expired.push_back(it->second->to);
      it = links_.erase(it);
    }
  }
  // Told outside the link lock: the owner takes its own.
  if (sink_)
    for (const sockaddr_in& a : expired) sink_->OnPeerLinkExpired(a);
}

// Keeps a copy for OnTimer to repeat while a reply is awaited. The copy and the flag are set
// before the push, so a message refused by a full queue can still go out later.
int CUdpChannel::Send(const uint8_t* bytes, uint32_t length, int) {
  if (!bytes || length == 0 || length > kMaxDatagram) return -1;
  {
    std::lock_guard<std::mutex> g(lastLock_);
    lastServerMessage_.assign(bytes, bytes + length);
  }
  replyAwaited = 1;
  lastServerSend_ = GetTickCount();
  if (!serverQueue_.Push(bytes, length, ServerSockaddr())) return -1;
  SetEvent(senderEvent_);
  return static_cast<int>(length);
}

// Queues for the server without keeping a copy, so OnTimer does not repeat this message.
int CUdpChannel::Send(const uint8_t* bytes, uint32_t length) {
  if (!serverQueue_.Push(bytes, length, ServerSockaddr())) return -1;
  SetEvent(senderEvent_);
  return static_cast<int>(length);
}

// Chooses the path by length first: long messages go to SendReliable even when the target is the
// server, the rest to the queue that fits the address.
int CUdpChannel::SendTo(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port) {
  if (address == 0 || port == 0) return -1;
  if (length > kLargestWholeMessage) return SendReliable(address, port, bytes, length);
  CDatagramQueue& q = IsServer(address, port) ? serverQueue_ : peerQueue_;
  if (!q.Push(bytes, length, UdpSockaddr(address, port))) return -1;
  SetEvent(senderEvent_);
  return static_cast<int>(length);
}

// Six bytes in three 16-bit fields: the length 6, the code 12 and a sequence number. Classify
// reads this as its 16-bit form.
int CUdpChannel::SendProbeTo(uint32_t address, uint16_t port) {
  uint8_t probe[6];
  PutBE16(probe, 6);
  PutBE16(probe + 2, 12);
  PutBE16(probe + 4, NextSequence());
  return SendTo(probe, sizeof probe, address, port);
}

int CUdpChannel::Flush() {
  // Cleared before the wake, because SenderLoop returns at once while the flag is set.
  channelBlocked_ = 0;
  SetEvent(senderEvent_);
  return 0;
}

int CUdpChannel::OnNetworkEvents(const WSANETWORKEVENTS& ev) {
  CTaskBase* owner = Owner();
  if (owner && owner->GetRunState() == kRunStopped) {
    Close();
    return -1;
  }
  if (State() != kSocketOpen) return -1;
  if ((ev.lNetworkEvents & FD_READ) && ev.iErrorCode[FD_READ_BIT] == 0) OnRead();
  if ((ev.lNetworkEvents & FD_WRITE) && ev.iErrorCode[FD_WRITE_BIT] == 0) Flush();
  return 0;
}

void CUdpChannel::OnTimer() {
  if (State() != kSocketOpen) return;
  if (sink_) sink_->KeepLogin(this);
  // The steps below wait until the server has been sent nothing for two kRtoMs; KeepLogin above
  // runs on each tick of an open channel.
  if (TickDiff(lastServerSend_.load()) < 2 * kRtoMs) return;
  if (IsLoggedIn() && replyAwaited.load()) {
    std::vector<uint8_t> last;
    {
      std::lock_guard<std::mutex> g(lastLock_);
      last = lastServerMessage_;
    }
    if (!last.empty() && serverQueue_.Push(last.data(), uint32_t(last.size()), ServerSockaddr()))
      SetEvent(senderEvent_);
  }
  ExpirePeerLinks();
  // Restarted even when nothing was repeated, which spaces these rounds at least two kRtoMs apart.
  lastServerSend_ = GetTickCount();
}

int CUdpChannel::SendRecord(const UdpDatagramRecord& r) {
  return SendDatagram(r.data, r.length, r.to) == 1 ? 1 : 0;  // a failed record is dropped
}

// Returns 0 when sent, 1 when the socket would block and -1 on other failures. Only bytes that
// went out are counted.
int CUdpChannel::SendDatagram(const uint8_t* data, uint32_t length, const sockaddr_in& to) {
  std::lock_guard<std::mutex> g(lock_);
  if (socket_ == INVALID_SOCKET) return -1;
  const int sent = plat::sendto(socket_, data, static_cast<int>(length), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
    channelBlocked_ = 1;
    return 1;
  }
  bytesSent_.fetch_add(uint32_t(sent));
  sendMeter_.Add(uint32_t(sent));
  EngineUploadMeter().Add(uint32_t(sent));
  return 0;
}

// Starts the sender thread and contacts nobody; a repeated call with the thread present returns 0.
// It needs shared_from_this, so a shared pointer must already own the channel and the constructor
// cannot do this.
int CUdpChannel::Connect() {
  if (socket_ == INVALID_SOCKET || sender_) return socket_ == INVALID_SOCKET ? -1 : 0;
  std::weak_ptr<CSocketBase> weak = shared_from_this();
  HANDLE wake = senderEvent_;
  DWORD id = 0;
  // The thread holds the channel only for one pass at a time, so that the last share never
  // goes on the sender thread while the owner waits for it.
  sender_ = StartEngineThread(
      [weak, wake] {
        bool busy = false;
        for (;;) {
          {
            auto self = std::static_pointer_cast<CUdpChannel>(weak.lock());
            if (!self || self->State() != kSocketOpen) break;
            // Read before the pass, so a stop that arrives during it still gets one more full
            // pass.
            const bool last = self->stop_.load();
            busy = self->SenderLoop();  // on the last pass: what was queued before the stop still goes
            if (last) break;
          }
          // Fragments waiting: the next pump pass comes after 1 ms; else the next queued datagram
          // or a cleared block wakes the thread.
          WaitForSingleObject(wake, busy ? kPumpWaitMs : kBlockedWaitMs);
        }
        return DWORD(0);
      },
      &id);
  senderId_ = id;
  return sender_ ? 0 : -1;
}

// One pass: server datagrams, then peer datagrams, then fragments, ending early if a queue blocks.
// True means that fragments still wait and the socket takes more.
bool CUdpChannel::SenderLoop() {
  // Reset before the queues are read: a push during the pass sets the event again and the next
  // wait returns at once. Resetting afterwards could lose that wake.
  ResetEvent(senderEvent_);
  if (channelBlocked_.load()) return false;
  auto send = [this](const UdpDatagramRecord& r) { return SendRecord(r); };
  const uint32_t now = GetTickCount();
  if (serverQueue_.Drain(send, kServerQueueLifeMs, now)) return false;
  if (peerQueue_.Drain(send, 0, now)) return false;
  return PumpPass() && !channelBlocked_.load();
}

void CUdpChannel::StopSender() {
  // Set before the event, so the woken thread finds it.
  stop_ = true;
  if (senderEvent_) SetEvent(senderEvent_);
  if (!sender_) return;
  // The sender thread itself must not wait here, as it would be waiting for its own end.
  if (senderId_.load() != GetCurrentThreadId() &&
      WaitForSingleObject(sender_, kStopWaitMs) != WAIT_OBJECT_0) {
    StopThread(sender_, 0);
    EngineLog("the UDP channel's sender did not stop within %u ms; left running", kStopWaitMs);
  }
  CloseHandle(sender_);
  // Emptied so that a second call returns early and does not close the handle twice.
  sender_ = HANDLE();
}

}  // namespace hawser
