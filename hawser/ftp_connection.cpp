/*
 * Reads the two sockets of an FTP exchange and passes what arrives to the owning task. The control
 * side cuts its stream into reply lines and hands them on as kMsgFtpLine, while the data side
 * hands raw bytes on as kMsgFtpData without looking at them. An OnRead returns -1 when the peer
 * has closed or the socket failed, and 0 when there was data or nothing to read yet.
 */
#include <cstring>

#include "hawser/task_base.h"
#include "hawser/tcp_connections.h"

namespace hawser {

using namespace plat;

CFtpControlConnection::CFtpControlConnection(std::unique_ptr<CPeerRecord> peer, CTaskBase* owner, SOCKET s)
    : CSocketBase(kKindFtpControl, std::move(peer), owner, s) {
  SetBufferSizes(kTcpReceiveBuffer, kTcpSendBuffer);
}

int CFtpControlConnection::OnRead() {
  if (!raw_) raw_ = std::make_unique<uint8_t[]>(kBufferSize);
  int r = plat::recv(socket_, raw_.get() + rawFill_, static_cast<int>(kBufferSize - rawFill_), 0);
  if (r == 0 || (r < 0 && plat::WSAGetLastError() != WSAEWOULDBLOCK)) return -1;
  if (r < 0) return 0;
  CountReceived(static_cast<uint32_t>(r), false);
  // A reply line may arrive in pieces; its start waits here for the rest.
  rawFill_ = SplitLines(raw_.get(), rawFill_ + static_cast<uint32_t>(r), kBufferSize,
                        [&](const uint8_t* line, uint32_t n) {
                          // The state is tested for each line, so once the connection is no longer
                          // open the remaining lines of the same read are dropped.
                          if (State() == kSocketOpen) HandOn(kMsgFtpLine, line, n);
                        });
  return 0;
}

CFtpDataConnection::CFtpDataConnection(std::unique_ptr<CPeerRecord> peer, CTaskBase* owner)
    : CSocketBase(kKindFtpData, std::move(peer), owner) {
  SetBufferSizes(kTcpReceiveBuffer, kTcpSendBuffer);
}

void CFtpDataConnection::OnConnected() {
  if (CTaskBase* o = Owner()) o->OnDataConnected(this);
}

int CFtpDataConnection::OnRead() {
  if (!raw_) raw_ = std::make_unique<uint8_t[]>(kBufferSize);
  int r = plat::recv(socket_, raw_.get(), static_cast<int>(kBufferSize), 0);
  if (r == 0 || (r < 0 && plat::WSAGetLastError() != WSAEWOULDBLOCK)) return -1;
  if (r < 0) return 0;
  CountReceived(static_cast<uint32_t>(r), true);
  HandOn(kMsgFtpData, raw_.get(), static_cast<uint32_t>(r));
  return 0;
}

int CFtpDataConnection::OnFinalRead() {
  if (!raw_) raw_ = std::make_unique<uint8_t[]>(kBufferSize);
  uint32_t fill = 0;
  for (;;) {
    int r = plat::recv(socket_, raw_.get() + fill, static_cast<int>(kBufferSize - fill), 0);
    if (r <= 0) break;
    CountReceived(static_cast<uint32_t>(r), true);
    fill += static_cast<uint32_t>(r);
    // A full buffer goes out before the next recv: asked for zero bytes, recv would return 0 and
    // end the loop with data still unread.
    if (fill == kBufferSize) {
      HandOn(kMsgFtpData, raw_.get(), fill);
      fill = 0;
    }
  }
  if (fill > 0) HandOn(kMsgFtpData, raw_.get(), fill);
  return 0;
}

}  // namespace hawser
