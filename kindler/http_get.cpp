/*
 * Makes one blocking HTTP GET over IPv4. The URL is cut into host, port and path, the host
 * resolved, a socket connected within a limit and the request sent whole; the reply is then read
 * until the peer closes, a read fails or the buffer is full. The caller gets the raw bytes,
 * headers included, and the HTTP status is not looked at.
 */
#include "kindler/http_get.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/socket.h"

namespace kindler {
namespace {

constexpr size_t kHostLimit = 519, kPathLimit = 32767;

// Closes the socket on each return path of HttpGet; a negative descriptor is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connects in non-blocking mode so that poll can bound the wait. The old flags come back only on
// success; after a failure the caller just closes the socket.
bool ConnectWithin(int fd, const sockaddr_in& addr, unsigned timeoutMs) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) return false;
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeoutMs)) != 1) return false;
    // A failed connection attempt ends the poll as well, so the outcome is read from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  fcntl(fd, F_SETFL, flags);
  return true;
}

}  // namespace

bool SplitHttpUrl(std::string_view url, HttpUrlParts& parts) {
  enum { WaitColon, Slashes, Host, Port, Path } state = WaitColon;
  int slashes = 0;
  parts = {};
  bool hostEnded = false;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    switch (state) {
      case WaitColon:
        if (c == ':') state = Slashes, slashes = 0;
        break;
      case Slashes:
        if (c != '/') {
          state = WaitColon;
          if (c == ':') state = Slashes, slashes = 0;
        } else if (++slashes == 2) {
          state = Host;
        }
        break;
      case Host:
        if (c == ':' || c == '/') {
          hostEnded = true;
          state = c == ':' ? Port : Path;
          if (c == '/') parts.path.push_back('/');
        } else if (parts.host.size() < kHostLimit) {
          parts.host.push_back(c);
        }
        break;
      case Port:
        if (c == '/') {
          state = Path;
          parts.path.push_back('/');
        } else if (parts.port.size() < kHostLimit) {
          parts.port.push_back(c);
        }
        break;
      case Path:
        if (parts.path.size() < kPathLimit) parts.path.push_back(c);
        break;
    }
  }
  if (!hostEnded) return false;
  if (parts.port.empty()) parts.port = "80";
  return true;
}

std::string HttpGetRequestText(const HttpUrlParts& parts) {
  return "GET " + parts.path +
         " HTTP/1.1\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\nAccept: */*\r\n"
         "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\nHost: " +
         parts.host + "\r\n\r\n";
}

int HttpGet(std::string_view url, char* buffer, size_t size, unsigned timeoutMs, size_t* received) {
  if (received) *received = 0;
  HttpUrlParts parts;
  if (url.empty() || !SplitHttpUrl(url, parts)) return -2;
  uint32_t addr = 0;
  if (parts.host.empty() || plat::ResolveIpv4(parts.host.c_str(), &addr) != 0) return -3;
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -4;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(parts.port.c_str())));
  if (!ConnectWithin(fd.get(), sa, timeoutMs)) return -4;
  std::string request = HttpGetRequestText(parts);
  // send may take only part of the text, so the rest is offered again. MSG_NOSIGNAL turns a closed
  // peer into an error return instead of a SIGPIPE that would end the process.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return -5;
    sent += static_cast<size_t>(n);
  }
  // 1500 ms becomes 1 s and 500000 µs. The limit holds for each recv, not for the whole reply.
  timeval tv{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd.get(), buffer + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (received) *received = got;
  // A reply that exactly fills the buffer also gives -6, since nothing shows whether more would
  // follow. A timeout or read error gives 0, with the bytes so far in `received`.
  return size > 0 && got == size ? -6 : 0;
}

}  // namespace kindler
