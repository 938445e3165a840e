#include "testing/loopback.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

namespace morvex::test {

namespace {
// Below the kernel's default range for connecting sockets (32768 on), and between the fixed ports
// the programs and emulators use (8080, the link layer's 16000 and 17000 below; its 30000 and
// 30001 above).
constexpr int kFirstChosenPort = 18000, kLastChosenPort = 29999;
}  // namespace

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
  // The port is bound by a server only later. One the kernel hands out to connecting sockets can
  // be taken in between by a connection of a test running beside this one, and a port free for
  // one protocol need not be for the other (several servers listen on TCP and UDP alike): the
  // port comes from below the kernel's range for connecting sockets, free for both.
  static std::mutex lock;
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(kFirstChosenPort, kLastChosenPort);
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint16_t port = 0;
    {
      std::lock_guard<std::mutex> g(lock);
      port = static_cast<uint16_t>(pick(random));
    }
    const int tcp = BindLoopback(SOCK_STREAM, port), udp = BindLoopback(SOCK_DGRAM, port);
    if (tcp >= 0) ::close(tcp);
    if (udp >= 0) ::close(udp);
    if (tcp >= 0 && udp >= 0) return port;
  }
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

bool ListensOn(pid_t pid, uint16_t port) {
  // The listening socket's inode, from the kernel's table of IPv4 TCP sockets: bound to
  // 127.0.0.1 or to every address, the two cannot listen on one port at once.
  char loopback[16], any[16];
  std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
  std::snprintf(any, sizeof any, "00000000:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);  // the heading
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, skip;
    fields >> slot >> local >> remote >> state;
    if ((local != loopback && local != any) || state != "0A") continue;  // 0A: listening
    for (int i = 0; i < 5; ++i) fields >> skip;  // queues, timer, retransmits, uid, time-out
    fields >> inode;
  }
  if (inode.empty()) return false;
  const std::string socket = "socket:[" + inode + "]";
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(fd.path(), unreadable).string() == socket) return true;
  }
  return false;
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
