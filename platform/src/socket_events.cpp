// Network events for WSAEventSelect and WSAAsyncSelect: one monitor thread waits on an
// edge-triggered epoll set holding every selected socket and records, per socket, the events
// that happened; an event is signalled (or a message posted) when a wanted one is recorded.
#include "platform/src/socket_events.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/socket.h"
#include "platform/src/sync_core.h"

namespace plat {

namespace {

struct Selected {
  uint64_t identity = 0;
  WSAEVENT event;  // event mode
  HWND hwnd;       // message mode
  UINT msg = 0;
  long mask = 0;
  long recorded = 0;  // event mode: reported by the next WSAEnumNetworkEvents
  int errors[FD_MAX_EVENTS] = {};
  bool listening = false;
  bool connecting = false;
  bool unconnected = false;  // a stream socket neither connected nor connecting: nothing to report
  bool closeReported = false;
  bool writeEnabled = true;  // FD_WRITE once, then again only after a send would have blocked
};

struct Monitor {
  std::mutex m;
  std::unordered_map<SOCKET, Selected> sockets;
  int epfd = -1;
  bool started = false;
};

Monitor& Mon() {
  static Monitor* monitor = new Monitor;  // lives as long as the process: its thread does too
  return *monitor;
}

// Records `events` for the socket and tells its owner. Called with the monitor's lock held.
void Record(SOCKET s, Selected& sel, long events, const int* errors) {
  long wanted = events & sel.mask;
  if (!wanted) return;
  if (sel.event) {
    sel.recorded |= wanted;
    for (int bit = 0; bit < FD_MAX_EVENTS; ++bit) {
      if (wanted & (1L << bit)) sel.errors[bit] = errors ? errors[bit] : 0;
    }
    SetEvent(sel.event);
  } else if (sel.hwnd) {
    for (int bit = 0; bit < FD_MAX_EVENTS; ++bit) {
      long ev = 1L << bit;
      if (!(wanted & ev)) continue;
      int err = errors ? errors[bit] : 0;
      PostMessage(
          sel.hwnd, sel.msg, static_cast<WPARAM>(s),
          static_cast<LPARAM>((static_cast<uint32_t>(err & 0xFFFF) << 16) | static_cast<uint32_t>(ev)));
    }
  }
}

int SoError(SOCKET s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return WsaErrorFromErrno(errno);
  return WsaErrorFromErrno(err);
}

// A connect under way and an edge (or a look right after the connect call): FD_CONNECT once the
// connect has ended. Called with the monitor's lock held.
void ConnectEdge(SOCKET s, Selected& sel, uint32_t ev) {
  if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
  int err = SoError(s);
  if (err == 0) {
    // An edge from before the connect began (a fresh socket is writable) says nothing yet.
    sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return;
  }
  sel.connecting = false;
  int errors[FD_MAX_EVENTS] = {};
  long events = FD_CONNECT;
  errors[FD_CONNECT_BIT] = err;
  if (err == 0 && (ev & EPOLLOUT) && (sel.mask & FD_WRITE)) {
    events |= FD_WRITE;
    sel.writeEnabled = false;
  }
  if (err != 0) sel.closeReported = true;  // a failed connect reports no close
  if (err == 0 && (ev & EPOLLIN)) events |= FD_READ;
  Record(s, sel, events, errors);
}

// An edge may be older than the socket's state (the hang-up of a fresh socket can arrive after
// its connect succeeded): a close is reported only while the socket still shows it, and with
// the flags it shows now.
bool StillClosed(SOCKET s, uint32_t* ev) {
  pollfd p{s, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  *ev &= ~static_cast<uint32_t>(EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  if (p.revents & POLLRDHUP) *ev |= EPOLLRDHUP;
  if (p.revents & POLLHUP) *ev |= EPOLLHUP;
  if (p.revents & POLLERR) *ev |= EPOLLERR;
  return true;
}

void HandleEpoll(SOCKET s, uint32_t ev) {
  Monitor& mon = Mon();
  std::lock_guard<std::mutex> lock(mon.m);
  auto it = mon.sockets.find(s);
  if (it == mon.sockets.end()) return;
  Selected& sel = it->second;
  if (sel.identity != SocketIdentity(s)) {  // closed and the number reused meanwhile
    mon.sockets.erase(it);
    return;
  }
  int errors[FD_MAX_EVENTS] = {};
  long events = 0;
  if (sel.unconnected) return;  // a fresh socket polls as hung up; that is no close
  if (sel.connecting) {
    ConnectEdge(s, sel, ev);
    return;
  }
  if (ev & EPOLLIN) events |= sel.listening ? FD_ACCEPT : FD_READ;
  if (ev & EPOLLPRI) events |= FD_OOB;
  if ((ev & EPOLLOUT) && sel.writeEnabled && (sel.mask & FD_WRITE)) {
    events |= FD_WRITE;
    sel.writeEnabled = false;
  }
  if (!sel.listening && !sel.closeReported && (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) &&
      StillClosed(s, &ev)) {
    sel.closeReported = true;
    events |= FD_CLOSE;
    errors[FD_CLOSE_BIT] = (ev & EPOLLERR) ? SoError(s) : 0;
    if (errors[FD_CLOSE_BIT] == 0 && (ev & EPOLLHUP) && !(ev & EPOLLRDHUP))
      errors[FD_CLOSE_BIT] = WSAECONNRESET;
  }
  Record(s, sel, events, errors);
}

void MonitorLoop(int epfd) {
  // Named, so that a program that counts its threads can tell this process-long one apart.
  pthread_setname_np(pthread_self(), "socket events");
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epfd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) HandleEpoll(static_cast<SOCKET>(events[i].data.fd), events[i].events);
  }
}

// Bytes (or a datagram) still waiting after a receive re-enable FD_READ at once.
void OnReceived(SOCKET s) {
  Monitor& mon = Mon();
  std::lock_guard<std::mutex> lock(mon.m);
  auto it = mon.sockets.find(s);
  if (it == mon.sockets.end() || it->second.listening) return;
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
    int avail = 0;
    if (::ioctl(s, FIONREAD, &avail) == 0 && avail == 0 && (p.revents & POLLRDHUP)) return;
    Record(s, it->second, FD_READ, nullptr);
  }
}

void OnAccepted(SOCKET s) {
  Monitor& mon = Mon();
  std::lock_guard<std::mutex> lock(mon.m);
  auto it = mon.sockets.find(s);
  if (it == mon.sockets.end() || !it->second.listening) return;
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) Record(s, it->second, FD_ACCEPT, nullptr);
}

void OnConnecting(SOCKET s) {
  Monitor& mon = Mon();
  std::lock_guard<std::mutex> lock(mon.m);
  auto it = mon.sockets.find(s);
  if (it == mon.sockets.end()) return;
  it->second.connecting = true;
  it->second.unconnected = false;
  it->second.closeReported = false;
  // On loopback the connect may have ended before this line, its edge already ignored.
  pollfd p{s, POLLIN | POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1) {
    uint32_t ev = 0;
    if (p.revents & POLLOUT) ev |= EPOLLOUT;
    if (p.revents & POLLERR) ev |= EPOLLERR;
    if (p.revents & POLLHUP) ev |= EPOLLHUP;
    if (p.revents & POLLIN) ev |= EPOLLIN;
    ConnectEdge(s, it->second, ev);
  }
}

void OnSendBlocked(SOCKET s) {
  Monitor& mon = Mon();
  std::lock_guard<std::mutex> lock(mon.m);
  auto it = mon.sockets.find(s);
  if (it == mon.sockets.end()) return;
  it->second.writeEnabled = true;
  // Room may have come back between the failed send and now: the edge would then be lost.
  pollfd p{s, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
    it->second.writeEnabled = false;
    Record(s, it->second, FD_WRITE, nullptr);
  }
}

void OnClosing(SOCKET s) {
  Monitor& mon = Mon();
  std::lock_guard<std::mutex> lock(mon.m);
  if (mon.sockets.erase(s) && mon.epfd >= 0) ::epoll_ctl(mon.epfd, EPOLL_CTL_DEL, s, nullptr);
}

const detail::SocketEventHooks kHooks = {&OnReceived, &OnAccepted, &OnConnecting, &OnClosing, &OnSendBlocked};

// Starts the monitor on first use. Called with the monitor's lock held.
bool EnsureStarted(Monitor& mon) {
  if (mon.started) return mon.epfd >= 0;
  mon.started = true;
  mon.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (mon.epfd < 0) return false;
  detail::g_socketEventHooks.store(&kHooks, std::memory_order_release);
  std::thread(MonitorLoop, mon.epfd).detach();
  return true;
}

enum class StreamState { kOther, kUnconnected, kConnecting };

// A stream socket without a peer is either fresh (it polls as hung up) or connecting (it does
// not poll as anything yet).
StreamState StateOf(SOCKET s) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
    return StreamState::kOther;
  sockaddr_storage peer;
  socklen_t plen = sizeof peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 || errno != ENOTCONN)
    return StreamState::kOther;
  pollfd p{s, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 0) return StreamState::kConnecting;
  return (p.revents & POLLERR) ? StreamState::kOther : StreamState::kUnconnected;
}

int Associate(SOCKET s, const WSAEVENT& event, HWND hwnd, UINT msg, long mask) {
  if (s < 0 || SocketIdentity(s) == 0) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  Monitor& mon = Mon();
  std::lock_guard<std::mutex> lock(mon.m);
  if (mask == 0 || (!event && !hwnd)) {
    if (mon.sockets.erase(s) && mon.epfd >= 0) ::epoll_ctl(mon.epfd, EPOLL_CTL_DEL, s, nullptr);
    WSASetLastError(0);
    return 0;
  }
  if (!EnsureStarted(mon)) {
    WSASetLastError(WSAENOBUFS);
    return SOCKET_ERROR;
  }
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO_CMD, &on) != 0) return SOCKET_ERROR;
  bool existed = mon.sockets.count(s) != 0;
  Selected& sel = mon.sockets[s];
  bool sameSocket = existed && sel.identity == SocketIdentity(s);
  if (!sameSocket) sel = Selected{};
  sel.identity = SocketIdentity(s);
  sel.event = event;
  sel.hwnd = event ? HWND{} : hwnd;
  sel.msg = msg;
  sel.mask = mask;
  sel.writeEnabled = true;  // a new selection reports a writable socket once more
  int acc = 0;
  socklen_t len = sizeof acc;
  sel.listening = ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &acc, &len) == 0 && acc != 0;
  if (!sameSocket && !sel.listening) {
    StreamState st = StateOf(s);
    sel.connecting = st == StreamState::kConnecting;
    sel.unconnected = st == StreamState::kUnconnected;
  }
  // Adding (or modifying) an edge-triggered entry reports what is ready right now.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLRDHUP | EPOLLET;
  ev.data.fd = s;
  if (::epoll_ctl(mon.epfd, EPOLL_CTL_MOD, s, &ev) != 0 &&
      ::epoll_ctl(mon.epfd, EPOLL_CTL_ADD, s, &ev) != 0) {
    int err = WsaErrorFromErrno(errno);
    mon.sockets.erase(s);
    WSASetLastError(err);
    return SOCKET_ERROR;
  }
  WSASetLastError(0);
  return 0;
}

}  // namespace

WSAEVENT WSACreateEvent() { return CreateEvent(nullptr, TRUE, FALSE, nullptr); }
BOOL WSACloseEvent(WSAEVENT& event) { return CloseHandle(event); }
BOOL WSASetEvent(const WSAEVENT& event) { return SetEvent(event); }
BOOL WSAResetEvent(const WSAEVENT& event) { return ResetEvent(event); }

DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD ms,
                               BOOL /*alertable*/) {
  return WaitForMultipleObjects(count, events, waitAll, ms);
}

int WSAEventSelect(SOCKET s, const WSAEVENT& event, long mask) {
  try {
    return Associate(s, event, HWND{}, 0, event ? mask : 0);
  } catch (...) {
    WSASetLastError(WSAENOBUFS);
    return SOCKET_ERROR;
  }
}

int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, long mask) {
  try {
    return Associate(s, WSAEVENT{}, hwnd, msg, hwnd ? mask : 0);
  } catch (...) {
    WSASetLastError(WSAENOBUFS);
    return SOCKET_ERROR;
  }
}

int WSAEnumNetworkEvents(SOCKET s, const WSAEVENT& event, WSANETWORKEVENTS* out) {
  if (!out) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  if (s < 0 || SocketIdentity(s) == 0) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  *out = WSANETWORKEVENTS{};
  Monitor& mon = Mon();
  std::lock_guard<std::mutex> lock(mon.m);
  auto it = mon.sockets.find(s);
  if (it != mon.sockets.end()) {
    out->lNetworkEvents = it->second.recorded;
    for (int bit = 0; bit < FD_MAX_EVENTS; ++bit) out->iErrorCode[bit] = it->second.errors[bit];
    it->second.recorded = 0;
    for (int& e : it->second.errors) e = 0;
  }
  // Under the lock, so that an event recorded meanwhile is not reset away.
  if (event) ResetEvent(event);
  WSASetLastError(0);
  return 0;
}

}  // namespace plat
