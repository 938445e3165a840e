/*
 * Receives an HTTP response and splits it into messages for the owning task. Bytes are queued in
 * receiveBuffer_ until the blank line ends the header; the status code then picks the message
 * kind. After a 200 or 206 peerState_ changes, and later reads skip the queue and go out as body.
 * When the connection ends, the final read drains the socket and tells the task whether the body
 * ended with it.
 */
#include <strings.h>

#include <cstring>

#include "hawser/task_base.h"
#include "hawser/tcp_connections.h"

namespace hawser {

using namespace plat;

namespace {
constexpr uint32_t kReadChunk = 8192, kDrainChunk = 4096;
}

CHttpConnection::CHttpConnection(std::unique_ptr<CPeerRecord> peer, CTaskBase* owner, SOCKET s)
    : CSocketBase(kKindHttp, std::move(peer), owner, s) {
  SetBufferSizes(kTcpReceiveBuffer, kTcpSendBuffer);
}

void CHttpConnection::OnConnected() {
  if (CTaskBase* o = Owner()) o->OnHttpHandShake(this);
}

int CHttpConnection::StatusCode(const uint8_t* header, size_t length) {
  if (length < 5 || strncasecmp(reinterpret_cast<const char*>(header), "HTTP/", 5) != 0) return 0;
  const auto* blank = static_cast<const uint8_t*>(std::memchr(header, ' ', length));
  if (!blank) return 0;
  const size_t at = static_cast<size_t>(blank - header) + 1;
  // Three characters must follow the first blank, so "HTTP/1.1 20" gives 0, while "HTTP/1.1 206"
  // gives 206.
  if (at + 3 > length) return 0;
  int code = 0;
  for (size_t i = at; i < at + 3; ++i) {
    if (header[i] < '0' || header[i] > '9') return 0;
    code = code * 10 + (header[i] - '0');
  }
  return code;
}

int CHttpConnection::TakeHeader() {
  const uint8_t* b = receiveBuffer_.Data();
  const uint64_t n = receiveBuffer_.Size();
  const uint8_t* end = nullptr;
  for (uint64_t i = 0; i + 4 <= n; ++i)
    if (std::memcmp(b + i, "\r\n\r\n", 4) == 0) {
      end = b + i + 4;
      break;
    }
  // An unfinished header waits for more bytes, until more than kHeaderLimit are queued without a
  // blank line; then the connection is given up.
  if (!end) return receiveBuffer_.Size() > kHeaderLimit ? -1 : 0;
  if (!OwnerRunning()) {
    Close();
    return -1;
  }
  const auto headerLength = static_cast<uint32_t>(end - b);
  const int code = StatusCode(b, headerLength);
  if (code == 200 || code == 206) {
    HandOn(kMsgHttpHeader, b, headerLength);
    peerState_ = kPeerRequestOut;
    const auto rest = static_cast<uint32_t>(n - headerLength);
    // Body bytes often arrive in the same read as the header. They are handed on only if the
    // connection is still open once the header has been dealt with.
    if (rest > 0 && State() == kSocketOpen) HandOn(kMsgHttpBody, end, rest);
  } else if (code == 301 || code == 302) {
    HandOn(kMsgHttpRedirect, b, headerLength);
  } else {
    HandOn(kMsgHttpOther, b, headerLength);
  }
  // Cleared last, because b and end point into this buffer.
  receiveBuffer_.Clear();
  return 0;
}

int CHttpConnection::OnRead() {
  uint8_t chunk[kReadChunk];
  int r = plat::recv(socket_, chunk, sizeof chunk, 0);
  if (r == 0 || (r < 0 && plat::WSAGetLastError() != WSAEWOULDBLOCK)) return -1;
  if (r < 0) return 0;
  CountReceived(static_cast<uint32_t>(r), false);
  if (peerState_.load() != kPeerNothing) {
    HandOn(kMsgHttpBody, chunk, static_cast<uint32_t>(r));
    return 0;
  }
  if (!receiveBuffer_.Append(chunk, static_cast<uint64_t>(r))) return -1;
  return TakeHeader();
}

int CHttpConnection::OnFinalRead() {
  uint8_t chunk[kDrainChunk];
  uint64_t before = receiveBuffer_.Size();
  int r;
  while ((r = plat::recv(socket_, chunk, sizeof chunk, 0)) > 0) {
    CountReceived(static_cast<uint32_t>(r), false);
    if (!receiveBuffer_.Append(chunk, static_cast<uint64_t>(r))) break;
  }
  // A reset is no end of the body: a stream of unknown length then stays unfinished.
  const bool reset = closeError_.load() != 0 || (r < 0 && plat::WSAGetLastError() != WSAEWOULDBLOCK);
  // Without an accepted header the drained bytes belong to no body, so none are handed on.
  if (peerState_.load() == kPeerNothing) return -1;
  if (OwnerRunning()) {
    CTaskBase* o = Owner();
    const auto n = static_cast<uint32_t>(receiveBuffer_.Size());
    // With wholeBody set and no reset, the close itself ends the body, so OnStreamEnd is called
    // even when n is 0.
    if (wholeBody.load() && !reset)
      o->OnStreamEnd(receiveBuffer_.Data(), n, this);
    else if (receiveBuffer_.Size() > before || n > 0)
      HandOn(kMsgHttpBody, receiveBuffer_.Data(), n);
  }
  receiveBuffer_.Clear();
  return 0;
}

}  // namespace hawser
