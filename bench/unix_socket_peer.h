#pragma once
// The bare Unix socket request that cross-process benchmarks compare against: 64 bytes in,
// a 13-byte reply out, a connection each.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace bench {

inline sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// A listening socket at `path`, or -1.
inline int ListenUnix(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = UnixAddress(path);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Answers every connection on `s` with 13 bytes once its 64 arrived. Never returns.
[[noreturn]] inline void ServeUnixRequests(int s) {
  char buf[64];
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::recv(c, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::send(c, "HTTP/1.1 200\n", 13, MSG_NOSIGNAL);
    ::close(c);
  }
}

// Microseconds per request against ServeUnixRequests at `path`.
inline double UnixSocketUs(const std::string& path, int requests) {
  char payload[64], reply[13];
  std::memset(payload, 'p', sizeof payload);
  sockaddr_un a = UnixAddress(path);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::printf("connect failed\n");
    ::send(s, payload, sizeof payload, MSG_NOSIGNAL);
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = ::recv(s, reply + got, sizeof reply - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(s);
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / requests;
}

}  // namespace bench
