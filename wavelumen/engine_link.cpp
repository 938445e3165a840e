/*
 * Keeps one stream connection to the engine on the loopback address and drives it by window
 * messages, so socket notices, the poll timer and the retry timer take turns in CALLBACK_Proc and
 * need no lock. Connect opens the socket, FD_CONNECT sends the first request and starts the poll,
 * and OnData passes whole replies to the listener. Listener calls may close or reopen the link, so
 * code after them looks at the socket state again.
 */
#include "wavelumen/engine_link.h"

#include <netinet/in.h>

#include <mutex>

namespace wavelumen {

using namespace plat;

namespace {
constexpr const char* kClassName = "WavelumenEngineLink";

// The class belongs to the process, not to a link: the first link built registers it and later
// ones reuse it.
void RegisterLinkClass(WNDPROC proc) {
  static std::once_flag once;
  std::call_once(once, [proc] {
    WNDCLASS wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = kClassName;
    RegisterClass(&wc);
  });
}
}  // namespace

CEngineLink::CEngineLink(EngineLinkListener& listener, bool reconnectOnClose, uint16_t port)
    : listener_(listener), reconnectOnClose_(reconnectOnClose), port_(port) {
  RegisterLinkClass(&CEngineLink::CALLBACK_Proc);
  window_ = CreateWindowEx(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  // Messages sent while the window is being created find no object yet and go to DefWindowProc.
  SetWindowLongPtr(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

CEngineLink::~CEngineLink() {
  CloseSocket();
  // Cleared before the window goes, so messages sent during its destruction cannot reach this
  // object.
  SetWindowLongPtr(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);
}

LRESULT CEngineLink::CALLBACK_Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CEngineLink*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  if (self && msg == kSocketMessage) {
    self->OnSocket(static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
    return 0;
  }
  if (self && msg == WM_TIMER) {
    if (wParam == kPollTimer) self->Poll();
    if (wParam == kReconnectTimer) {
      KillTimer(hwnd, kReconnectTimer);
      self->Connect();
    }
    return 0;
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

void CEngineLink::Connect() {
  // Also drops a half-read reply of the earlier connection, which would put the new one out of
  // step.
  CloseSocket();
  KillTimer(window_, kReconnectTimer);
  ++attempts_;
  socket_ = plat::socket(AF_INET, SOCK_STREAM, 0);
  if (socket_ == INVALID_SOCKET) return Fail(true);
  // Comes before connect so that the outcome arrives as FD_CONNECT. It also makes the socket
  // non-blocking, which is why connect's own result is not looked at.
  WSAAsyncSelect(socket_, window_, kSocketMessage, FD_READ | FD_CONNECT | FD_CLOSE);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  plat::connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

void CEngineLink::Close() {
  CloseSocket();
  KillTimer(window_, kReconnectTimer);
}

void CEngineLink::CloseSocket() {
  KillTimer(window_, kPollTimer);
  if (socket_ != INVALID_SOCKET) {
    WSAAsyncSelect(socket_, window_, 0, 0);
    closesocket(socket_);
  }
  socket_ = INVALID_SOCKET;
  connectDone_ = false;
  duration_ = 0;
  reader_.Reset();
}

void CEngineLink::Fail(bool retry) {
  // Read before CloseSocket clears it: the listener hears of a close only if the connection had
  // been made, not after a refused connect.
  const bool wasConnected = connectDone_;
  CloseSocket();
  if (wasConnected) listener_.OnEngineClosed();
  if (retry) {
    lastDelayMs_ = backoff_.NextDelayMs();
    SetTimer(window_, kReconnectTimer, lastDelayMs_, nullptr);
  }
}

void CEngineLink::StopPoll() { KillTimer(window_, kPollTimer); }

void CEngineLink::RestartPoll() {
  if (connectDone_) SetTimer(window_, kPollTimer, kPollMs, nullptr);
}

void CEngineLink::SendSeek(uint32_t second) {
  if (connectDone_) Send(VodSeekRequest(second));
}

void CEngineLink::Send(const std::string& bytes) {
  if (socket_ != INVALID_SOCKET) plat::send(socket_, bytes.data(), int(bytes.size()), 0);
}

void CEngineLink::OnSocket(SOCKET s, long event, int error) {
  // Notices of an earlier socket are not this connection's.
  if (s != socket_) return;
  switch (event) {
    case FD_CONNECT:
      if (error) return Fail(true);
      connectDone_ = true;
      listener_.OnEngineConnected();
      Send(VodRequest(kVodMediaInfo));
      SetTimer(window_, kPollTimer, kPollMs, nullptr);
      return;
    case FD_READ:
      if (error) return Fail(true);
      return OnData();
    case FD_CLOSE: {
      // Replies that came with the close are still read.
      if (!error) OnData();
      // OnData may already have failed, closed or replaced the socket; this close is then dealt
      // with and must not be handled twice.
      if (socket_ == s) Fail(reconnectOnClose_);
      return;
    }
    default:
      return;
  }
}

void CEngineLink::OnData() {
  uint8_t buf[kMaxReply];
  const int n = plat::recv(socket_, buf, sizeof buf, 0);
  if (n < 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) Fail(true);
    return;
  }
  reader_.Append(buf, std::size_t(n));
  VodReply reply;
  for (;;) {
    const auto result = reader_.Next(reply);
    if (result == CVodReplyReader::kNeedMore) return;
    if (result == CVodReplyReader::kOutOfStep) return Fail(true);
    // A whole reply resets the wait, a mere connect does not: an engine that accepts and then
    // drops the link still meets growing delays.
    backoff_.Reset();
    if (reply.code == kVodMediaInfo) {
      // While the media is pending the duration stays unset, so Poll goes on asking for the media.
      if (!reply.media.pending) duration_ = reply.media.duration;
      listener_.OnMediaInfo(reply.media);
    } else if (reply.code == kVodProgress) {
      listener_.OnProgress(reply.progress);
    }
    // A listener may have closed or reconnected the link.
    if (socket_ == INVALID_SOCKET) return;
  }
}

void CEngineLink::Poll() {
  if (!connectDone_) return;
  listener_.OnPoll(duration_ != 0);
  // Tested again because OnPoll may have closed the link.
  if (!connectDone_) return;
  Send(VodRequest(duration_ ? kVodProgress : kVodMediaInfo));
}

}  // namespace wavelumen
