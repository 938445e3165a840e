#include "testing/loopback.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <random>

namespace morvex::test {

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int BindLoopback(int type, uint16_t port, uint16_t* boundPort) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (boundPort) *boundPort = LocalPort(fd);
  return fd;
}

int ListenOnLoopback(uint16_t* boundPort, int backlog) {
  int fd = BindLoopback(SOCK_STREAM, 0, boundPort);
  if (fd >= 0 && ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t FreeLoopbackPort(int type) {
  uint16_t port = 0;
  int fd = BindLoopback(type, 0, &port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

bool LoopbackTcpPair(int out[2]) {
  uint16_t port = 0;
  int listener = ListenOnLoopback(&port, 1);
  if (listener < 0) return false;
  out[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(port);
  out[1] = -1;
  if (out[0] >= 0 && ::connect(out[0], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    out[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (out[1] < 0) {
    if (out[0] >= 0) ::close(out[0]);
    out[0] = -1;
    return false;
  }
  return true;
}

bool AcceptsConnections(uint16_t port, const std::string& address) {
  sockaddr_in a = LoopbackAddress(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string FreeLoopbackAddress(uint16_t port) {
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Away from 127.0.0.x, where other programs' loopback servers usually sit.
    const uint32_t host =
        0x7F000000u | (1 + random() % 254) << 16 | (random() % 256) << 8 | (1 + random() % 254);
    sockaddr_in a = LoopbackAddress(port);
    a.sin_addr.s_addr = htonl(host);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!free) continue;
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) ? text : "";
  }
  return {};
}

}  // namespace morvex::test
