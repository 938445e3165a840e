#include <cstring>

#include "hawser/engine_utils.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "platform/clock.h"

namespace hawser {

using namespace plat;

CRendezvousConnection::CRendezvousConnection(std::unique_ptr<CPeerRecord> server, CTaskMgr* mgr, SOCKET s)
    : CSocketBase(kKindPeer, std::move(server), nullptr, s), mgr_(mgr ? mgr : &CTaskMgr::Instance()) {
  SetBufferSizes(kLinkReceiveBuffer, kLinkSendBuffer);
}

int CRendezvousConnection::Connect() {
  // The life limit counts from here: a connect that never ends is dropped like a silent link.
  connectTick_ = GetTickCount();
  if (ConnectNonBlocking() != 0) return -1;
  return 0;
}

int CRendezvousConnection::FrameLength(const uint8_t* buf, uint32_t fill) {
  if (fill < 2) return 0;
  const uint32_t length = uint32_t(buf[0]) << 8 | buf[1];
  // Shorter than its header, or longer than the link's buffer: it can never be read.
  if (length < 6 || length > kBufferSize) return -1;
  return fill >= length ? static_cast<int>(length) : 0;
}

int CRendezvousConnection::OnRead() {
  if (!raw_) raw_ = std::make_unique<uint8_t[]>(kBufferSize);
  // A frame never passes 65535 bytes by its length word, but this buffer holds 16384: a fuller
  // buffer can only carry a frame that never completes.
  if (rawFill_ > kBufferSize - 1) return -1;
  int r = plat::recv(socket_, raw_.get() + rawFill_, static_cast<int>(kBufferSize - rawFill_), 0);
  if (r == 0 || (r < 0 && plat::WSAGetLastError() != WSAEWOULDBLOCK)) return -1;
  if (r > 0) {
    CountReceived(static_cast<uint32_t>(r), true);
    rawFill_ += static_cast<uint32_t>(r);
  }
  if (rawFill_ <= 5) return 0;
  const int length = FrameLength(raw_.get(), rawFill_);
  if (length < 0) return -1;
  if (length == 0) return 0;
  if (answered_) {
    // One answer per link; the server had no business sending more.
    EngineLog("rendezvous link: %u further bytes after the answer dropped", rawFill_);
    rawFill_ = 0;
    return 0;
  }
  answered_ = true;
  requestInFlight = 0;
  std::vector<uint8_t> frame(raw_.get(), raw_.get() + length);
  rawFill_ -= static_cast<uint32_t>(length);
  std::memmove(raw_.get(), raw_.get() + length, rawFill_);
  if (rawFill_ > 0) EngineLog("rendezvous link: %u bytes after the answer dropped", rawFill_);
  rawFill_ = 0;
  mgr_->OnRendezvousMessage(frame.data(), static_cast<uint32_t>(frame.size()));
  return 0;
}

int CRendezvousConnection::OnNetworkEvents(const WSANETWORKEVENTS& ev) { return StandardHandler(ev, true); }

void CRendezvousConnection::OnConnected() {
  const int32_t ps = peerState_.load();
  peerState_ = ps == kPeerNothing ? kPeerOneGreeting : kPeerBothGreetings;
  connectTick_ = GetTickCount();
  mgr_->OnRendezvousConnected();
}

void CRendezvousConnection::OnTimer() {
  if (State() != kSocketOpen) return;
  // Also a link whose connect has not ended: Linux retries a SYN for two minutes.
  if (GetTickCount() - connectTick_.load() > kLifeMs) {
    mgr_->CloseRendezvousLink(this);
    return;
  }
  if (connected_.load()) FlushSend(false);
}

void CRendezvousConnection::OnConnectFailed() { mgr_->CloseRendezvousLink(this); }

void CRendezvousConnection::OnPeerClosed() { mgr_->CloseRendezvousLink(this); }

}  // namespace hawser
