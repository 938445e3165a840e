#pragma once
// Scripted servers of the tests: a socket served by a thread of its own, which tells when it has
// dealt with everything that reached it (for driving the virtual clock alongside).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace hawser::test {

// A socket bound to the address and port (listening, for a stream one); -1 when it cannot be.
inline int BoundSocket(int type, const char* address, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A thread serving one socket; `Idle` when nothing waits on it and it is not busy.
class Served {
 public:
  virtual ~Served() { Stop(); }
  bool Ok() const { return fd_ >= 0; }
  bool Idle() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0 && !busy_;
  }

 protected:
  void Run(int fd) {
    fd_ = fd;
    if (fd_ >= 0) thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  virtual void Serve() = 0;
  int fd_ = -1;

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5) != 1) continue;
      busy_ = true;
      Serve();
      busy_ = false;
    }
  }
  std::atomic<bool> stop_{false}, busy_{false};
  std::thread thread_;
};

}  // namespace hawser::test
