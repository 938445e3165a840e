// Frames per second over one TCP link on loopback: the framed link with its HTTP head, one frame
// out and its echo back at a time, against a plain length-prefixed echo over a loopback socket
// pair in the same run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/TCPIO.h"
#include "testing/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 20000;
constexpr size_t kText = 200;

// TCP may deliver a message in pieces, so this loops until n bytes are in. End of stream and
// errors both give false. The descriptor must be blocking, since an empty non-blocking one would
// look like a failure.
bool ReadAll(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into a false return instead of a SIGPIPE that
// would end the process.
bool WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A connected loopback TCP pair without Nagle's delay: [0] client, [1] server side.
bool TcpPair(int out[2]) {
  if (!morvex::test::LoopbackTcpPair(out)) return false;
  int one = 1;
  ::setsockopt(out[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(out[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// The socket is already connected when it is attached, so the connection state can be a constant.
class Link : public CTCPIO {
 public:
  bool IsKeepAliveWanted() override { return false; }
  bool IsConnected() override { return true; }
};

double FramedLink(const std::vector<unsigned char>& frame) {
  int fd[2];
  if (!TcpPair(fd)) return 0;
  // The echo peer: skips the head, reads the frame by its length field, answers behind a head.
  std::thread peer([&] {
    std::vector<unsigned char> buf(CTCPIO::kHeadSize + 65536);
    for (int i = 0; i < kFrames; ++i) {
      // The frame's length field lies in its first 10 bytes, so these are read together with the
      // head. The length counts those 10 bytes too: for a 216-byte frame, 206 remain to be read.
      if (!ReadAll(fd[1], buf.data(), CTCPIO::kHeadSize + 10)) return;
      const unsigned char* h = buf.data() + CTCPIO::kHeadSize;
      uint32_t total = CCommFrame::HeaderLength(h);
      if (!ReadAll(fd[1], buf.data() + CTCPIO::kHeadSize + 10, total - 10)) return;
      // The received head goes back unchanged in front of the frame, so the link reads the same
      // form it wrote.
      if (!WriteAll(fd[1], buf.data(), CTCPIO::kHeadSize + total)) return;
    }
  });
  ::fcntl(fd[0], F_SETFL, ::fcntl(fd[0], F_GETFL) | O_NONBLOCK);
  Link link;
  link.Attach(fd[0]);
  auto start = Clock::now();
  int done = 0;
  for (int i = 0; i < kFrames; ++i) {
    link.handle_output(reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()), true);
    for (;;) {
      pollfd p{fd[0], POLLIN, 0};
      ::poll(&p, 1, 1000);
      // A positive result counts one echo and ends the round, zero goes back to poll for more
      // bytes, and a negative one ends the round uncounted.
      int r = link.handle_input(fd[0], nullptr);
      if (r > 0) {
        ++done;
        break;
      }
      if (r < 0) break;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  peer.join();
  ::close(fd[1]);
  // Dividing done, not kFrames, keeps rounds without an echo out of the rate.
  return done / secs;
}

// size is the payload without the 4-byte prefix and must not exceed the peer's 65,536-byte room.
// The prefix stays in host byte order because both ends run in this process.
double PlainEcho(size_t size) {
  int fd[2];
  if (!TcpPair(fd)) return 0;
  std::thread peer([&] {
    std::vector<unsigned char> buf(65536 + 4);
    for (int i = 0; i < kFrames; ++i) {
      if (!ReadAll(fd[1], buf.data(), 4)) return;
      uint32_t n;
      std::memcpy(&n, buf.data(), 4);
      if (!ReadAll(fd[1], buf.data() + 4, n) || !WriteAll(fd[1], buf.data(), 4 + n)) return;
    }
  });
  std::vector<unsigned char> msg(4 + size, 'p');
  uint32_t n = static_cast<uint32_t>(size);
  std::memcpy(msg.data(), &n, 4);
  std::vector<unsigned char> back(4 + size);
  auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    if (!WriteAll(fd[0], msg.data(), msg.size()) || !ReadAll(fd[0], back.data(), back.size())) break;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  peer.join();
  ::close(fd[0]);
  ::close(fd[1]);
  return kFrames / secs;
}

}  // namespace

int main() {
  CCommFrame f(1306, 1);
  std::string text(kText, 't');
  f.AddAttribute(300, text.data(), static_cast<uint32_t>(text.size()));
  uint32_t len = 0;
  const unsigned char* b = f.GetFrameBuffer(len);
  std::vector<unsigned char> frame(b, b + len);
  // The plain payload is as long as the whole frame, so the two runs differ in the link's own work
  // and its head, not in frame size.
  double plain = PlainEcho(frame.size());
  double framed = FramedLink(frame);
  std::printf("plain length-prefixed echo: %.0f frames/s\n", plain);
  std::printf("framed link with HTTP head: %.0f frames/s\n", framed);
  // A rate of 0 means no socket pair could be made, and the check avoids dividing by it.
  std::printf("tcp link vs plain echo: %.2f\n", plain > 0 ? framed / plain : 0.0);
  return 0;
}
