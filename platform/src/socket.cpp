/*
 * Offers Winsock-style socket calls on top of POSIX descriptors. A failing system call has its
 * errno translated into a WSA code, which is kept per thread, and the caller gets SOCKET_ERROR or
 * the code itself. Calls that affect readiness also notify an optional hook table, with errno
 * protected around the hook where it is still needed. Descriptors made here get an identity number
 * that outlives descriptor reuse, select is built on poll, and name lookup goes through a
 * replaceable resolver.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/src/socket_events.h"
#include "platform/src/sync_core.h"

namespace plat {

namespace detail {
// Null means no hooks, so callers test the loaded pointer before use.
std::atomic<const SocketEventHooks*> g_socketEventHooks{nullptr};
}  // namespace detail

namespace {

// Per thread, so one thread's failure cannot replace another's. Success does not always reset it:
// connect and select store 0, while send and recv leave the old value.
thread_local int t_lastError = 0;

const detail::SocketEventHooks* Hooks() { return detail::g_socketEventHooks.load(std::memory_order_acquire); }

// Identities of the sockets this layer made, by descriptor.
std::mutex g_idMutex;
// The kernel reuses descriptor numbers, but the counter only grows, so a new socket on an old
// number gets a different identity.
std::unordered_map<int, uint64_t> g_ids;
uint64_t g_nextId = 0;

void Remember(int fd) {
  std::lock_guard<std::mutex> lock(g_idMutex);
  try {
    g_ids[fd] = ++g_nextId;
  } catch (...) {
    g_ids.erase(fd);  // without memory for it the socket simply has no identity
  }
}

void Forget(int fd) {
  std::lock_guard<std::mutex> lock(g_idMutex);
  g_ids.erase(fd);
}

// Guards g_resolver. Lookups copy it under the lock and call the copy after releasing it, so a
// slow lookup does not block others and a resolver may itself call SetResolver.
std::mutex g_resolverMutex;
Resolver g_resolver;

// Sets the last error from errno and returns SOCKET_ERROR.
int Fail() {
  // Reads errno as it stands, so nothing that may change errno can run between the failed call and
  // this one. Callers that run a hook in between save and restore it.
  t_lastError = WsaErrorFromErrno(errno);
  return SOCKET_ERROR;
}

int FailWith(int wsa) {
  t_lastError = wsa;
  return SOCKET_ERROR;
}

// Every IPv4 address of `host` in the system resolver's order, without repeats.
int SystemResolveAll(const std::string& host, std::vector<uint32_t>* addrs) {
  // Returns 0 or a WSA code and leaves the thread's last error to its callers. Fixing the socket
  // type keeps getaddrinfo from listing an address once for each type.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    if (res) ::freeaddrinfo(res);
    switch (rc) {
      case EAI_AGAIN:
        return WSATRY_AGAIN;
      case EAI_NODATA:
        return WSANO_DATA;
      default:
        return WSAHOST_NOT_FOUND;
    }
  }
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, p->ai_addr, sizeof sin);
      if (std::find(addrs->begin(), addrs->end(), sin.sin_addr.s_addr) == addrs->end())
        addrs->push_back(sin.sin_addr.s_addr);
    }
  }
  ::freeaddrinfo(res);
  // Success implies at least one address; SystemResolve relies on that when it takes the front
  // element.
  return addrs->empty() ? WSANO_DATA : 0;
}

int SystemResolve(const std::string& host, uint32_t* addr) {
  std::vector<uint32_t> all;
  int rc = SystemResolveAll(host, &all);
  if (rc == 0) *addr = all.front();
  return rc;
}

}  // namespace

int WSAGetLastError() { return t_lastError; }
void WSASetLastError(int err) { t_lastError = err; }

// Several errno values share one code, so the mapping cannot be reversed: EBADF and ENOTSOCK both
// give WSAENOTSOCK. Values not listed become WSAEINVAL.
int WsaErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
    case EINPROGRESS:  // Winsock reports a pending non-blocking connect as would-block
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return WSAEINVAL;
  }
}

SOCKET socket(int af, int type, int protocol) {
  // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
  // exec could inherit the descriptor.
  int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Fail();
  Remember(fd);
  return fd;
}

SOCKET accept(SOCKET s, sockaddr* addr, socklen_t* addrLen) {
  int fd = ::accept4(s, addr, addrLen, SOCK_CLOEXEC);
  // The hook gets the listening socket whether or not a connection was taken, and it may overwrite
  // errno, so the value is saved first.
  int err = errno;
  if (const auto* h = Hooks()) h->accepted(s);
  if (fd < 0) {
    errno = err;
    return Fail();
  }
  Remember(fd);
  return fd;
}

int bind(SOCKET s, const sockaddr* addr, socklen_t len) { return ::bind(s, addr, len) == 0 ? 0 : Fail(); }

int listen(SOCKET s, int backlog) { return ::listen(s, backlog) == 0 ? 0 : Fail(); }

int closesocket(SOCKET s) {
  if (s < 0) return FailWith(WSAENOTSOCK);
  // The identity goes first: a descriptor number handed out again after close() must never
  // still carry it.
  Forget(s);
  // Runs while the descriptor is still open, so its number cannot yet belong to another socket.
  // SocketIdentity already returns 0 for it here.
  if (const auto* h = Hooks()) h->closing(s);
  return ::close(s) == 0 ? 0 : Fail();
}

int shutdown(SOCKET s, int how) { return ::shutdown(s, how) == 0 ? 0 : Fail(); }

int getsockname(SOCKET s, sockaddr* addr, socklen_t* len) {
  return ::getsockname(s, addr, len) == 0 ? 0 : Fail();
}

int getpeername(SOCKET s, sockaddr* addr, socklen_t* len) {
  return ::getpeername(s, addr, len) == 0 ? 0 : Fail();
}

// Zero means no identity: the socket was not made by socket or accept here, was closed, or could
// not be recorded. Real identities start at 1.
uint64_t SocketIdentity(SOCKET s) {
  std::lock_guard<std::mutex> lock(g_idMutex);
  auto it = g_ids.find(s);
  return it == g_ids.end() ? 0 : it->second;
}

int ioctlsocket(SOCKET s, long cmd, u_long* arg) {
  if (!arg) return FailWith(WSAEFAULT);
  // Both this layer's command constant and the system's own are accepted, here and for FIONREAD.
  if (cmd == FIONBIO_CMD || cmd == static_cast<long>(FIONBIO)) {
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0) return Fail();
    // Starts from the current flags so that only the blocking mode changes.
    flags = *arg ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, flags) == 0 ? 0 : Fail();
  }
  if (cmd == FIONREAD_CMD || cmd == static_cast<long>(FIONREAD)) {
    // The kernel writes an int while the caller passes a u_long, so the count goes through a local
    // of the right size.
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) != 0) return Fail();
    *arg = static_cast<u_long>(n < 0 ? 0 : n);
    return 0;
  }
  return FailWith(WSAEINVAL);
}

int setsockopt(SOCKET s, int level, int name, const void* value, socklen_t len) {
  return ::setsockopt(s, level, name, value, len) == 0 ? 0 : Fail();
}

int getsockopt(SOCKET s, int level, int name, void* value, socklen_t* len) {
  if (::getsockopt(s, level, name, value, len) != 0) return Fail();
  // The kernel stores an errno value for SO_ERROR; callers expect WSA codes, so ECONNREFUSED is
  // rewritten as WSAECONNREFUSED. This happens only if a whole int was returned.
  if (level == SOL_SOCKET && name == SO_ERROR && value && len && *len >= sizeof(int)) {
    int err;
    std::memcpy(&err, value, sizeof err);
    err = WsaErrorFromErrno(err);
    std::memcpy(value, &err, sizeof err);
  }
  return 0;
}

int connect(SOCKET s, const sockaddr* addr, socklen_t len) {
  if (::connect(s, addr, len) == 0) {
    t_lastError = 0;
    return 0;
  }
  int err = errno;
  // A non-blocking connect that has started is reported to the hook, then still returned as a
  // failure with WSAEWOULDBLOCK. ConnectResult tells later how it ended.
  if (err == EINPROGRESS) {
    if (const auto* h = Hooks()) h->connecting(s);
  }
  errno = err;
  return Fail();
}

// Tells how a non-blocking connect stands, returning 0 or a WSA code and storing the same value as
// the last error. It asks three things in order: is an error pending, is there a peer, and is the
// attempt still running.
int ConnectResult(SOCKET s) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a failed connect gives its real cause once; a later call
  // falls through to the checks below.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    Fail();
    return t_lastError;
  }
  if (err != 0) {
    t_lastError = WsaErrorFromErrno(err);
    return t_lastError;
  }
  sockaddr_storage peer;
  socklen_t peerLen = sizeof peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) {
    t_lastError = 0;
    return 0;
  }
  if (errno != ENOTCONN) {
    Fail();
    return t_lastError;
  }
  // Not connected and no error pending: still under way, or the error was already taken.
  pollfd p{s, POLLOUT, 0};
  // A zero time-out only samples the state. A connect in progress is not yet writable, so no event
  // means WSAEWOULDBLOCK; otherwise the socket is simply not connected.
  int ready = ::poll(&p, 1, 0);
  t_lastError = (ready == 0) ? WSAEWOULDBLOCK : WSAENOTCONN;
  return t_lastError;
}

int send(SOCKET s, const void* buf, int len, int flags) {
  if (len < 0 || (len > 0 && !buf)) return FailWith(WSAEFAULT);
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, reported as WSAECONNRESET,
    // instead of a SIGPIPE that would by default end the process. The loop repeats calls
    // interrupted by a signal, so EINTR does not reach the caller.
    n = ::send(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (const auto* h = Hooks()) h->sendBlocked(s);
    // The hook may have changed errno, and Fail needs it to produce WSAEWOULDBLOCK.
    errno = EAGAIN;
  }
  return n < 0 ? Fail() : static_cast<int>(n);
}

int sendto(SOCKET s, const void* buf, int len, int flags, const sockaddr* to, socklen_t toLen) {
  if (len < 0 || (len > 0 && !buf)) return FailWith(WSAEFAULT);
  ssize_t n;
  do {
    n = ::sendto(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL, to, toLen);
  } while (n < 0 && errno == EINTR);
  // As in send, the hook hears of a full send buffer before the caller sees WSAEWOULDBLOCK.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (const auto* h = Hooks()) h->sendBlocked(s);
    errno = EAGAIN;
  }
  return n < 0 ? Fail() : static_cast<int>(n);
}

int recv(SOCKET s, void* buf, int len, int flags) {
  if (len < 0 || (len > 0 && !buf)) return FailWith(WSAEFAULT);
  ssize_t n;
  do {
    n = ::recv(s, buf, static_cast<size_t>(len), flags);
  } while (n < 0 && errno == EINTR);
  // The hook runs after each finished attempt, including one that found no data or the end of the
  // stream, so errno is kept across it.
  int err = errno;
  if (const auto* h = Hooks()) h->received(s);
  errno = err;
  return n < 0 ? Fail() : static_cast<int>(n);
}

int recvfrom(SOCKET s, void* buf, int len, int flags, sockaddr* from, socklen_t* fromLen) {
  if (len < 0 || (len > 0 && !buf)) return FailWith(WSAEFAULT);
  ssize_t n;
  do {
    n = ::recvfrom(s, buf, static_cast<size_t>(len), flags, from, fromLen);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  if (const auto* h = Hooks()) h->received(s);
  errno = err;
  if (n < 0) {
    // A datagram larger than the buffer: Winsock fills the buffer and reports WSAEMSGSIZE.
    return Fail();
  }
  return static_cast<int>(n);
}

// Adding a socket twice has no effect, and a full set drops the new socket without telling the
// caller.
void FdSetAdd(SOCKET s, FdSet* set) {
  for (unsigned i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) return;
  }
  if (set->fd_count < kFdSetSize) set->fd_array[set->fd_count++] = s;
}

void FdClear(SOCKET s, FdSet* set) {
  for (unsigned i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) {
      // Closes the gap by shifting, which keeps the order: removing 7 from 5, 7, 9 leaves 5, 9.
      for (unsigned j = i + 1; j < set->fd_count; ++j) set->fd_array[j - 1] = set->fd_array[j];
      --set->fd_count;
      return;
    }
  }
}

bool FdIsSet(SOCKET s, const FdSet* set) {
  if (!set) return false;
  for (unsigned i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) return true;
  }
  return false;
}

// Merges the three sets into one poll list, waits, then cuts each set down to its ready sockets.
// The sets are rewritten only after a successful wait, time-out included; on an error return they
// keep their contents.
int select(int /*nfds*/, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, const timeval* timeout) {
  // At most three sets of 64: no allocation on this path.
  struct PollSet {
    pollfd items[3 * kFdSetSize];
    size_t count = 0;
    pollfd* begin() { return items; }
    pollfd* end() { return items + count; }
    const pollfd* begin() const { return items; }
    const pollfd* end() const { return items + count; }
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    pollfd* data() { return items; }
  } fds;
  auto add = [&](const FdSet* set, short events) {
    if (!set) return;
    for (unsigned i = 0; i < set->fd_count && i < kFdSetSize; ++i) {
      SOCKET s = set->fd_array[i];
      bool merged = false;
      for (auto& p : fds) {
        // One entry per descriptor carries the events of all the sets it is in, so a socket in
        // both the read and write sets is polled once.
        if (p.fd == s) {
          p.events |= events;
          merged = true;
          break;
        }
      }
      if (!merged) fds.items[fds.count++] = pollfd{s, events, 0};
    }
  };
  add(readSet, POLLIN);
  add(writeSet, POLLOUT);
  add(exceptSet, POLLPRI);
  // With no sockets at all the call fails at once, even if a time-out was given, so it cannot
  // serve as a sleep.
  if (fds.empty()) return FailWith(WSAEINVAL);
  for (const auto& p : fds) {
    // poll skips negative descriptors without an error, so they have to be refused here.
    if (p.fd < 0) return FailWith(WSAENOTSOCK);
  }

  // Stays -1, meaning wait without limit, when no time-out is given.
  long long timeoutMs = -1;
  if (timeout) {
    long long us = static_cast<long long>(timeout->tv_sec) * 1000000LL + timeout->tv_usec;
    // Rounds up to whole milliseconds, so 1500 microseconds become 2 and a tiny wait does not turn
    // into a zero one. Zero or negative times just sample the sockets.
    timeoutMs = us <= 0 ? 0 : (us + 999) / 1000;
  }
  int rc;
  // Only a positive time-out depends on the clock; a plain check and an endless wait take the
  // other branch even with a virtual clock installed.
  if (timeoutMs > 0 && VirtualClock::Installed()) {
    // The time-out runs on the process clock: poll in short real slices until a socket is
    // ready or the (virtual) deadline has passed; the mark lets tests see the wait.
    const uint64_t deadline = detail::Now() + static_cast<uint64_t>(timeoutMs);
    detail::TimedWaitMark mark(deadline);
    for (;;) {
      // A ready socket ends the slice at once, while a jump of the virtual clock is noticed within
      // about 5 real milliseconds.
      rc = ::poll(fds.data(), fds.size(), 5);
      if (rc < 0 && errno == EINTR) continue;
      if (rc != 0 || detail::Now() >= deadline) break;
    }
  } else {
    using Clock = std::chrono::steady_clock;
    // A fixed deadline makes an interrupted wait resume with the time that is left, not the full
    // time-out. It is not used for an endless wait.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
      int waitMs = -1;
      if (timeoutMs >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        waitMs = left <= 0 ? 0 : static_cast<int>(left);
      }
      rc = ::poll(fds.data(), fds.size(), waitMs);
      if (rc >= 0 || errno != EINTR) break;
    }
  }
  if (rc < 0) return Fail();
  for (const auto& p : fds) {
    // One descriptor that is not open fails the whole call, before any set has been changed.
    if (p.revents & POLLNVAL) return FailWith(WSAENOTSOCK);
  }

  auto keepReady = [&](FdSet* set, short mask) -> int {
    if (!set) return 0;
    FdSet out;
    for (unsigned i = 0; i < set->fd_count && i < kFdSetSize; ++i) {
      SOCKET s = set->fd_array[i];
      for (const auto& p : fds) {
        // Walks the caller's set, not the poll list, so the surviving sockets keep their order.
        if (p.fd == s && (p.revents & mask)) {
          out.fd_array[out.fd_count++] = s;
          break;
        }
      }
    }
    *set = out;
    return static_cast<int>(out.fd_count);
  };
  int total = 0;
  // Hang-up and error count as readable and writable because the next recv or send would return at
  // once instead of blocking.
  total += keepReady(readSet, POLLIN | POLLHUP | POLLERR);
  total += keepReady(writeSet, POLLOUT | POLLERR | POLLHUP);
  total += keepReady(exceptSet, POLLPRI);
  t_lastError = 0;
  // Counts set entries, not distinct sockets: one that is both readable and writable adds 2. After
  // a time-out the sets are empty and the result is 0.
  return total;
}

namespace {

// Exactly four decimal parts of 0-255, each of one to three digits.
bool ParseDotted(const char* text, uint32_t* networkOrderAddr) {
  if (!text) return false;
  uint32_t parts[4];
  int count = 0;
  const char* p = text;
  while (count < 4) {
    if (*p < '0' || *p > '9') return false;
    uint32_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      // Checking after each digit keeps v at 2559 or less, so it cannot overflow however long the
      // text is.
      if (++digits > 3 || v > 255) return false;
      ++p;
    }
    parts[count++] = v;
    if (count < 4) {
      if (*p != '.') return false;
      ++p;
    }
  }
  // Refuses anything after the fourth part, including spaces or a port.
  if (*p != '\0') return false;
  *networkOrderAddr = htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
  return true;
}

}  // namespace

uint32_t inet_addr(const char* text) {
  uint32_t addr;
  return ParseDotted(text, &addr) ? addr : INADDR_NONE_VALUE;
}

std::string Ipv4ToText(uint32_t networkOrderAddr) {
  uint32_t h = ntohl(networkOrderAddr);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (h >> 24) & 255, (h >> 16) & 255, (h >> 8) & 255, h & 255);
  return buf;
}

const char* inet_ntoa(in_addr addr) {
  // The returned pointer refers to this buffer, so the next call on the same thread overwrites the
  // text; other threads have their own.
  thread_local char buf[16];
  std::string s = Ipv4ToText(addr.s_addr);
  std::snprintf(buf, sizeof buf, "%s", s.c_str());
  return buf;
}

// Returns 0 or a WSA code and stores the same value as the last error. The output is written only
// on success.
int ResolveIpv4(const char* host, uint32_t* networkOrderAddr) {
  if (!host || !networkOrderAddr || !*host) {
    t_lastError = WSAHOST_NOT_FOUND;
    return t_lastError;
  }
  uint32_t dotted;
  // Dotted text is answered here, so an installed resolver is not asked about it.
  if (ParseDotted(host, &dotted)) {
    *networkOrderAddr = dotted;
    t_lastError = 0;
    return 0;
  }
  Resolver resolver;
  {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    resolver = g_resolver;
  }
  uint32_t addr = 0;
  int rc;
  try {
    // A resolver follows the same contract as SystemResolve: 0 with the address filled in, or an
    // error code. An exception from either becomes WSANO_RECOVERY.
    rc = resolver ? resolver(host, &addr) : SystemResolve(host, &addr);
  } catch (...) {
    rc = WSANO_RECOVERY;
  }
  if (rc == 0) *networkOrderAddr = addr;
  t_lastError = rc;
  return rc;
}

int ResolveIpv4All(const char* host, std::vector<uint32_t>* networkOrderAddrs) {
  if (!networkOrderAddrs) {
    t_lastError = WSAHOST_NOT_FOUND;
    return t_lastError;
  }
  // Cleared first, so a failed lookup leaves no addresses from an earlier one.
  networkOrderAddrs->clear();
  Resolver resolver;
  {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    resolver = g_resolver;
  }
  uint32_t dotted;
  // A null or empty host also goes this way, so that ResolveIpv4 supplies the error code. The
  // parsed address is not used; ResolveIpv4 parses the text again.
  if (!host || !*host || ParseDotted(host, &dotted) || resolver) {
    // A dotted text, or a test's resolver, has one address.
    uint32_t one = 0;
    int rc = ResolveIpv4(host, &one);
    if (rc == 0) networkOrderAddrs->push_back(one);
    return rc;
  }
  int rc;
  try {
    rc = SystemResolveAll(host, networkOrderAddrs);
  } catch (...) {
    // Running out of memory midway may leave some addresses behind; they are dropped so that
    // failure means an empty list.
    networkOrderAddrs->clear();
    rc = WSANO_RECOVERY;
  }
  t_lastError = rc;
  return rc;
}

// An empty resolver brings back the system lookup. Lookups that already hold a copy finish with
// the old one.
void SetResolver(Resolver resolver) {
  std::lock_guard<std::mutex> lock(g_resolverMutex);
  g_resolver = std::move(resolver);
}

int gethostname(char* name, int len) {
  if (!name || len <= 0) return FailWith(WSAEFAULT);
  if (::gethostname(name, static_cast<size_t>(len)) != 0) return Fail();
  // POSIX does not promise a terminator when the name is cut to fit, so one is forced into the
  // last byte.
  name[len - 1] = '\0';
  return 0;
}

}  // namespace plat
