#pragma once
// The bare Unix socket request that cross-process benchmarks compare against: 64 bytes in, a
// 13-byte reply out, over a connection the client keeps.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace bench {

inline sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// A listening socket at `path`, or -1. It is bound under another name and appears at `path` once
// it listens: a client that waits for the file to exist is never refused.
inline int ListenUnix(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const std::string bound = path + ".new";
  sockaddr_un a = UnixAddress(bound);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
      std::rename(bound.c_str(), path.c_str()) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Reads all of `size` bytes from `s`; false when the peer left first.
inline bool ReceiveAll(int s, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(s, buf + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// One request on connection `c`: 13 bytes out once 64 arrived. False when the client left first.
inline bool AnswerUnixRequest(int c) {
  char buf[64];
  if (!ReceiveAll(c, buf, sizeof buf)) return false;
  return ::send(c, "HTTP/1.1 200\n", 13, MSG_NOSIGNAL) == 13;
}

// The client's side of one request on `s`; false when the server left.
inline bool UnixRequest(int s) {
  char payload[64], reply[13];
  std::memset(payload, 'p', sizeof payload);
  if (::send(s, payload, sizeof payload, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof payload)) return false;
  return ReceiveAll(s, reply, sizeof reply);
}

// Answers request after request on each connection until its client closes it, a thread to a
// connection. Never returns.
[[noreturn]] inline void ServeKeptUnixConnections(int s) {
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      while (AnswerUnixRequest(c)) {
      }
      ::close(c);
    }).detach();
  }
}

// A client of ServeKeptUnixConnections that sends all its requests over one connection.
class KeptUnixConnection {
 public:
  explicit KeptUnixConnection(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un a = UnixAddress(path);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KeptUnixConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeptUnixConnection(const KeptUnixConnection&) = delete;
  KeptUnixConnection& operator=(const KeptUnixConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // Microseconds per request; -1 when the connection is gone.
  double RequestsUs(int requests) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i)
      if (fd_ < 0 || !UnixRequest(fd_)) return -1;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
           requests;
  }

 private:
  int fd_;
};

}  // namespace bench
