#pragma once
// Feeds fuzz input to an engine connection through a local socket pair, in chunks whose size
// the first input byte picks, so that readers meet their input split at every point.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "hawser/task_base.h"

namespace hawser_fuzz {

// A running task that takes whatever its connections hand it.
class SinkTask : public hawser::CTaskBase {
 public:
  SinkTask() : CTaskBase(hawser::kTaskHttp, "") { SetRunState(hawser::kRunRunning); }
  int Start() override { return 0; }
  int OnMessage(int, const uint8_t*, uint32_t, hawser::CSocketBase*, int) override { return 0; }
};

// `make` builds the connection on the given end; `read` lets it read once (its OnRead).
// Returns false when the pair cannot be made.
inline bool Feed(const uint8_t* data, size_t size, const std::function<bool(int fd)>& make,
                 const std::function<int()>& read, const std::function<void()>& finish) {
  if (size == 0) return true;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
  int big = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (!make(fds[0])) {
    ::close(fds[1]);
    return true;
  }
  const size_t chunk = size_t(data[0]) + 1;
  bool open = true;
  for (size_t at = 1; at < size && open; at += chunk) {
    size_t n = size - at < chunk ? size - at : chunk;
    if (::write(fds[1], data + at, n) != ssize_t(n)) break;
    // Reads until the pair is empty or the reader gives up.
    for (int i = 0; i < 64 && open; ++i) {
      int avail = 0;
      if (::recv(fds[0], &avail, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
      open = read() == 0;
    }
  }
  ::close(fds[1]);
  if (open) finish();
  return true;
}

}  // namespace hawser_fuzz
