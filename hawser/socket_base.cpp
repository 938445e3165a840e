/*
 * Carries the part of a connection that does not depend on its protocol: an outgoing byte queue,
 * readiness events, idle timing and the close. Send only queues bytes; FlushSend writes them, from
 * the dispatcher's pass through StandardHandler or from a task thread, and the connection lock
 * keeps the two apart. StandardHandler turns network events into the virtual read, write and close
 * handlers, and its -1 tells the dispatcher to look for closed sockets. A close moves the state
 * from open through closing to closed, and the dispatcher lets go only of closed objects.
 */
#include "hawser/socket_base.h"

#include <algorithm>

#include "hawser/engine_utils.h"
#include "hawser/socket_dispatcher.h"
#include "hawser/task_base.h"
#include "platform/clock.h"

namespace hawser {

using namespace plat;

CSocketBase::CSocketBase(int32_t kind, std::unique_ptr<CPeerRecord> peer, CTaskBase* owner, SOCKET s)
    : peer_(std::move(peer)), kind_(kind) {
  // All clocks start at creation, so a connection that never receives anything still ages toward
  // the idle limits.
  const uint32_t now = GetTickCount();
  tick1_ = now;
  tick2_ = now;
  lastReceive_ = now;
  socket_ = s != INVALID_SOCKET ? s : plat::socket(AF_INET, SOCK_STREAM, 0);
  if (socket_ != INVALID_SOCKET) {
    u_long on = 1;
    plat::ioctlsocket(socket_, FIONBIO_CMD, &on);
  }
  if (peer_) {
    remote_.sin_family = AF_INET;
    remote_.sin_addr.s_addr = peer_->Address();
    remote_.sin_port = peer_->Port();
  }
  if (owner) SetOwner(owner);
}

CSocketBase::~CSocketBase() {
  if (CTaskBase* o = owner_.load()) o->useCount.fetch_sub(1);
  if (socket_ != INVALID_SOCKET) plat::closesocket(socket_);
}

// The exchange succeeds only while there is no owner. A later call neither replaces the first
// owner nor raises a count, so the single decrement in the destructor always balances.
void CSocketBase::SetOwner(CTaskBase* task) {
  CTaskBase* none = nullptr;
  if (task && owner_.compare_exchange_strong(none, task)) task->useCount.fetch_add(1);
}

void CSocketBase::SetPeerRecord(std::unique_ptr<CPeerRecord> record) { peer_ = std::move(record); }

void CSocketBase::SetBufferSizes(int receive, int send) {
  if (socket_ == INVALID_SOCKET) return;
  plat::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  plat::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
}

void CSocketBase::ReleaseDescriptor() {
  // Under the connection lock: a task thread's flush never writes to a number handed out again.
  std::lock_guard<std::mutex> g(lock_);
  if (socket_ != INVALID_SOCKET) plat::closesocket(socket_);
  // Keeps the destructor from closing the same number a second time.
  socket_ = INVALID_SOCKET;
}

void CSocketBase::CloseWith(bool tellOwner) {
  int32_t open = kSocketOpen;
  // Only one caller gets past this line, so repeated or nested closes are harmless and the owner
  // is told at most once.
  if (!state_.compare_exchange_strong(open, kSocketClosing)) return;
  // The descriptor stays ours until the dispatcher lets go of the object, so that no handler
  // ever reads a number the system has handed out again; shutdown ends the traffic now.
  if (socket_ != INVALID_SOCKET) plat::shutdown(socket_, SHUT_RDWR);
  if (tellOwner)
    if (CTaskBase* o = owner_.load()) o->RemoveConnection(this);
  // Set only after the owner was told: the dispatcher reaps nothing but closed sockets, so the
  // object stays listed during RemoveConnection.
  int32_t closing = kSocketClosing;
  state_.compare_exchange_strong(closing, kSocketClosed);
  if (auto d = dispatcher_.lock()) d->Wake();
}

// Returns 0 once the bytes are queued, which does not mean they were sent, and -1 when the buffer
// does not take them.
int CSocketBase::Send(const uint8_t* bytes, uint32_t length, int) {
  bool first;
  {
    std::lock_guard<std::mutex> g(lock_);
    first = sendBuffer_.Empty();
    if (!sendBuffer_.Append(bytes, length)) return -1;
  }
  // The dispatcher's next pass sends it, without waiting out its idle wait.
  if (first) Prompt();
  return 0;
}

// A blocked socket is not signalled, since it would take nothing yet; its FD_WRITE event resumes
// the sending.
void CSocketBase::Prompt() {
  if (event_ && !writeBlocked_.load()) plat::SetEvent(event_);
}

uint64_t CSocketBase::QueuedBytes() {
  std::lock_guard<std::mutex> g(lock_);
  return sendBuffer_.Size();
}

// Returns the bytes written, 0 when closed, blocked or empty, and -1 on a send error. Calls with
// false try even while the blocked mark is set, which is how FD_WRITE lifts it.
int CSocketBase::FlushSend(bool fromEventLoop) {
  if (State() != kSocketOpen) return 0;
  if (fromEventLoop && writeBlocked_.load()) return 0;
  try {
    std::lock_guard<std::mutex> g(lock_);
    if (sendBuffer_.Empty()) {
      // Cleared even with nothing queued; otherwise the mark would outlive the FD_WRITE and the
      // next Send would signal nobody.
      if (!fromEventLoop) writeBlocked_.store(0);
      return 0;
    }
    uint32_t sent = 0;
    int r = 0, err = 0;
    while (!sendBuffer_.Empty() && sent < kFlushChunk) {
      const std::span<const uint8_t> front = sendBuffer_.Front();
      // With 16000 bytes already sent, at most 18432 - 16000 = 2432 more go out, so one busy peer
      // cannot hold up the pass.
      const auto chunk = static_cast<int>(std::min<uint64_t>(front.size(), kFlushChunk - sent));
      r = plat::send(socket_, front.data(), chunk, 0);
      if (r <= 0) {
        err = r < 0 ? plat::WSAGetLastError() : 0;
        break;
      }
      sent += static_cast<uint32_t>(r);
      sendBuffer_.Consume(static_cast<uint64_t>(r));
    }
    // Bytes that left before a failing send are counted too.
    if (sent > 0) {
      bytesSent_.fetch_add(sent);
      sendMeter_.Add(sent);
      EngineUploadMeter().Add(sent);
    }
    if (r < 0 && err == WSAEWOULDBLOCK) {
      writeBlocked_.store(1);
      return static_cast<int>(sent);
    }
    writeBlocked_.store(0);
    // A full chunk went out and more waits: the dispatcher's next pass follows at once.
    moreToSend_.store(r >= 0 && !sendBuffer_.Empty(), std::memory_order_relaxed);
    return r < 0 ? -1 : static_cast<int>(sent);
  } catch (...) {
    return -1;
  }
}

void CSocketBase::QueueDownloadRequest(const uint8_t request[kPacedRequestSize]) {
  if (auto d = dispatcher_.lock()) d->QueueDownload(shared_from_this(), request);
}

void CSocketBase::QueueUploadRequest(const uint8_t request[kPacedRequestSize]) {
  if (auto d = dispatcher_.lock()) d->QueueUpload(shared_from_this(), request);
}

int CSocketBase::SelectWithMask(const WSAEVENT& event, long mask) {
  if (socket_ == INVALID_SOCKET || plat::WSAEventSelect(socket_, event, mask) != 0) return -1;
  // Recorded only after a successful select, because Prompt signals whatever event is stored here.
  event_ = event;
  mask_ = mask;
  return 0;
}

int CSocketBase::ConnectNonBlocking() {
  connectStart_ = GetTickCount();
  // Linux takes 0.0.0.0 for this machine, and port 0 reaches nobody.
  if (remote_.sin_addr.s_addr == 0 || remote_.sin_port == 0 || socket_ == INVALID_SOCKET) return -1;
  remote_.sin_family = AF_INET;
  int r = plat::connect(socket_, reinterpret_cast<const sockaddr*>(&remote_), sizeof remote_);
  // 0 also covers a connect still under way; its outcome arrives later as FD_CONNECT.
  return (r == 0 || plat::WSAGetLastError() == WSAEWOULDBLOCK) ? 0 : -1;
}

bool CSocketBase::OwnerRunning() const {
  CTaskBase* o = owner_.load();
  return o && o->GetRunState() == kRunRunning;
}

bool CSocketBase::OwnerNotStopped() const {
  CTaskBase* o = owner_.load();
  return o && o->GetRunState() != kRunStopped;
}

void CSocketBase::DropOrClose() {
  if (OwnerNotStopped())
    owner_.load()->DropPeer(this);
  else
    Close();
}

void CSocketBase::OnConnectFailed() {
  if (OwnerNotStopped()) owner_.load()->OnConnectionFailed(this);
  Close();
}

void CSocketBase::OnPeerClosed() {
  if (State() != kSocketOpen) return;
  DropOrClose();
}

void CSocketBase::CountReceived(uint32_t n, bool connectionMeter) {
  bytesReceived_.fetch_add(n);
  EngineDownloadMeter().Add(n);
  if (connectionMeter) recvMeter_.Add(n);
  lastReceive_ = GetTickCount();
}

void CSocketBase::HandOn(int code, const uint8_t* bytes, uint32_t length) {
  if (CTaskBase* o = owner_.load()) o->OnMessage(code, bytes, length, this, 0);
}

int CSocketBase::StandardHandler(const WSANETWORKEVENTS& ev, bool link) {
  // The rendezvous link has no owner to ask, and reads what is left as an answer at the close.
  CTaskBase* owner = owner_.load();
  if (!link && owner && owner->GetRunState() == kRunStopped) {
    Close();
    return -1;
  }
  if (State() != kSocketOpen) return -1;
  // While this is set, the dispatcher's housekeeping keeps a closed object; every return below
  // goes through finish to clear it.
  inHandler_.store(1);
  int result = 0;
  bool written = false;
  const long e = ev.lNetworkEvents;
  auto finish = [&](int r) {
    inHandler_.store(0);
    return r;
  };
  if (e & FD_CONNECT) {
    if (ev.iErrorCode[FD_CONNECT_BIT] != 0) {
      OnConnectFailed();
      return finish(-1);
    }
    connected_ = true;
    OnConnected();
  }
  if (e & FD_READ) {
    if (ev.iErrorCode[FD_READ_BIT] != 0 || OnRead() == -1) {
      OnPeerClosed();
      return finish(-1);
    }
  }
  if (e & FD_WRITE) {
    if (ev.iErrorCode[FD_WRITE_BIT] != 0 || Flush() == -1) {
      OnPeerClosed();
      return finish(-1);
    }
    // Skips the flush at the end, so a pass writes one chunk at most.
    written = true;
  }
  if (e & FD_CLOSE) {
    closeError_.store(ev.iErrorCode[FD_CLOSE_BIT]);
    // The read or write above may have closed the connection already.
    if (State() == kSocketOpen) {
      if (link)
        OnRead();
      else
        OnFinalRead();
    }
    OnPeerClosed();
    return finish(-1);
  }
  if (result == 0 && !written) {
    if (FlushSend(true) == -1) {
      OnPeerClosed();
      result = -1;
    }
  }
  return finish(result);
}

void CSocketBase::PeerTimer() {
  if (State() != kSocketOpen) return;
  const uint32_t now = GetTickCount();
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100 gives
  // 512 ms.
  const uint32_t idle = now - lastReceive_.load();
  if (idle > 270000 || keepAlives_.load() >= 3) {
    DropOrClose();
    return;
  }
  CTaskBase* o = owner_.load();
  if (idle > 90000 && peerState_.load() == kPeerRequestOut && o && o->GetRunState() == kRunRunning && peer_) {
    if (QueuedBytes() == 0)
      o->RetryRequest(this);
    else
      FlushSend(false);
    keepAlives_.fetch_add(1);
    // Restarts the 90 s wait although nothing arrived. A silent peer with a request out is thus
    // nudged after about 90, 180 and 270 s, and the next timer call finds three keep-alives and
    // drops it.
    lastReceive_ = now;
  }
}

void CSocketBase::IdleLimit(uint32_t ms) {
  if (State() != kSocketOpen) return;
  if (GetTickCount() - lastReceive_.load() > ms) DropOrClose();
}

}  // namespace hawser
