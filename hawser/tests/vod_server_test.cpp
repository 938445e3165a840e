// The play control port, spoken to by a test player over real sockets on 127.0.0.1:8088 in a
// network namespace of the test's own.
#include "hawser/vod_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hawser/peer_wire.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

using wire::ReadBig32;

class FakeServed : public IVodServed {
 public:
  VodInfo MediaInfo() override {
    VodInfo i;
    i.durationUnknown = unknown.load();
    i.seekable = true;
    i.duration = 42;
    i.width = 320;
    i.height = 240;
    i.rate = 5000;
    i.fileSize = 123456;
    for (int k = 0; k < 20; ++k) i.hash[k] = static_cast<uint8_t>(0xA0 + k);
    i.name = "movie01.wmv";
    return i;
  }
  VodProgressValues Progress() override {
    VodProgressValues v;
    v.durationUnknown = unknown.load();
    v.noEntries = unknown.load();
    v.playable = playable.load();
    v.rate = 5000;
    return v;
  }
  void SeekTo(uint32_t second, bool userSeek) override {
    std::lock_guard<std::mutex> g(lock);
    seeks.emplace_back(second, userSeek);
    if (userSeek) playable.store(second == 0 ? 0 : second - 1);
  }
  std::vector<std::pair<uint32_t, bool>> Seeks() {
    std::lock_guard<std::mutex> g(lock);
    return seeks;
  }
  std::atomic<bool> unknown{true};
  std::atomic<uint32_t> playable{7};
  std::mutex lock;
  std::vector<std::pair<uint32_t, bool>> seeks;
};

// A check inside the namespace's child: a failure says what and makes the child fail.
#define CHILD_CHECK(cond)                                             \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return __LINE__;                                                \
    }                                                                 \
  } while (0)

int Connect(const char* address, uint16_t port = kVodControlPort) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(address);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string Words(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words) {
    uint8_t b[4];
    wire::WriteBig32(b, w);
    s.append(reinterpret_cast<char*>(b), 4);
  }
  return s;
}

bool SendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Exactly `n` bytes, or what came before the end (empty on a time-out).
std::string Receive(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, &out[got], n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// True when the server closed the connection (end of stream within the time-out).
bool Closed(int fd) {
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

uint32_t Word(const std::string& s, size_t i) {
  return ReadBig32(reinterpret_cast<const uint8_t*>(s.data()) + 4 * i);
}

int SpeakAllThreeRequests() {
  auto served = std::make_shared<FakeServed>();
  CVodServer server;
  CHILD_CHECK(server.Start(served) == 0);
  const int fd = Connect("127.0.0.1");
  CHILD_CHECK(fd >= 0);
  // Before the index: duration not known yet.
  CHILD_CHECK(SendAll(fd, Words({8, kVodMediaInfo})));
  std::string info = Receive(fd, 96);
  CHILD_CHECK(info.size() == 96);
  CHILD_CHECK(Word(info, 0) == 96 && Word(info, 1) == kVodMediaInfo);
  CHILD_CHECK(Word(info, 2) == 1 && Word(info, 3) == 1 && Word(info, 4) == 0);
  CHILD_CHECK(Word(info, 5) == 320 && Word(info, 6) == 240 && Word(info, 7) == 5000 &&
              Word(info, 8) == 123456);
  CHILD_CHECK(info.substr(36, 40) == "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
  CHILD_CHECK(Word(info, 19) == 11 && Word(info, 20) == 0);
  CHILD_CHECK(info.substr(84, 11) == "movie01.wmv" && info[95] == '\0');
  CHILD_CHECK(SendAll(fd, Words({8, kVodProgress})));
  std::string progress = Receive(fd, 20);
  CHILD_CHECK(progress == Words({20, kVodProgress, 1, 7, 5000}));
  // The connection itself planned the download from the start.
  CHILD_CHECK(served->Seeks().size() == 1 && served->Seeks()[0] == std::make_pair(0u, false));

  // After the index: the duration.
  served->unknown = false;
  CHILD_CHECK(SendAll(fd, Words({8, kVodMediaInfo})));
  info = Receive(fd, 96);
  CHILD_CHECK(Word(info, 2) == 0 && Word(info, 4) == 42);
  // Two requests in one write are both answered, in order.
  CHILD_CHECK(SendAll(fd, Words({12, kVodSeek, 600}) + Words({8, kVodProgress})));
  CHILD_CHECK(Receive(fd, 36) == Words({16, kVodSeek, 0, 599}) + Words({20, kVodProgress, 0, 599, 5000}));
  CHILD_CHECK(served->Seeks().back() == std::make_pair(600u, true));
  // A request split over two writes is answered once it is whole.
  const std::string seek = Words({12, kVodSeek, 30});
  CHILD_CHECK(SendAll(fd, seek.substr(0, 3)));
  usleep(50000);
  CHILD_CHECK(SendAll(fd, seek.substr(3)));
  CHILD_CHECK(Receive(fd, 16) == Words({16, kVodSeek, 0, 29}));
  close(fd);

  // Lengths and codes that are no request close the player.
  const std::string bad[] = {Words({9, kVodProgress}),
                             Words({12, kVodProgress, 0}),
                             Words({8, kVodSeek}),
                             Words({8, 0x5004}),
                             Words({0, 0}),
                             Words({0xFFFFFFFF, kVodSeek, 1})};
  for (const std::string& b : bad) {
    const int p = Connect("127.0.0.1");
    CHILD_CHECK(p >= 0);
    CHILD_CHECK(SendAll(p, b));
    CHILD_CHECK(Closed(p));
    close(p);
  }
  return 0;
}

TEST(VodServer, SpeaksAllThreeRequestsAndFramesWhatArrives) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(SpeakAllThreeRequests), 0);
}

int ServeOnlyTheNewestPlayerOnLoopback() {
  auto served = std::make_shared<FakeServed>();
  {
    CVodServer server;
    CHILD_CHECK(server.Start(served) == 0);
    const int first = Connect("127.0.0.1");
    CHILD_CHECK(first >= 0);
    CHILD_CHECK(SendAll(first, Words({8, kVodProgress})) && Receive(first, 20).size() == 20);
    const int second = Connect("127.0.0.1");
    CHILD_CHECK(second >= 0);
    CHILD_CHECK(Closed(first));
    CHILD_CHECK(SendAll(second, Words({8, kVodProgress})) && Receive(second, 20).size() == 20);
    // Each player's arrival plans from the start again.
    CHILD_CHECK(served->Seeks().size() == 2);
    // Only loopback's own address listens.
    CHILD_CHECK(Connect("127.0.0.2") < 0);
    // A second server cannot take the port while the first holds it.
    CVodServer other;
    CHILD_CHECK(other.Start(served) == -1 && !other.Listening());
    other.Stop();
    close(first);
    // Its stop closes the player.
    server.Stop();
    CHILD_CHECK(Closed(second));
    close(second);
  }
  // Once stopped, the next server takes the port at once, with the last connection in TIME_WAIT.
  CVodServer again;
  CHILD_CHECK(again.Start(served) == 0);
  const int fd = Connect("127.0.0.1");
  CHILD_CHECK(fd >= 0 && SendAll(fd, Words({8, kVodProgress})) && Receive(fd, 20).size() == 20);
  close(fd);
  return 0;
}

TEST(VodServer, ServesOnlyTheNewestPlayerOnLoopbackOnly) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(ServeOnlyTheNewestPlayerOnLoopback), 0);
}

// A server thread held up in its task past the stop's 3000 ms is left to end on its own; what
// it uses stays alive until then, and it still closes its player.
TEST(VodServer, AThreadHeldUpPastTheStopIsLeftAndEndsLater) {
  morvex::test::VirtualClockGuard clock;
  struct Held : FakeServed {
    void SeekTo(uint32_t, bool) override {
      entered = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> entered{false}, release{false};
  };
  auto served = std::make_shared<Held>();
  const uint16_t port = morvex::test::FreeLoopbackPort();
  auto server = std::make_unique<CVodServer>(port);
  ASSERT_EQ(server->Start(served), 0);
  const int fd = Connect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(morvex::test::PollUntil([&] { return served->entered.load(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server->Stop();
    stopped = true;
  });
  EXPECT_TRUE(clock.AdvanceUntil([&] { return stopped.load(); }, 500, 10000));
  stopper.join();
  server.reset();
  served->release = true;
  EXPECT_TRUE(Closed(fd));
  close(fd);
}

// The server waits for its sockets a second at a time: waits that run out leave the player
// connected, and a request is answered while the clock stands still, by the socket's event
// rather than by a wait running out.
TEST(VodServer, SecondLongWaitsKeepThePlayerAndRequestsWakeThem) {
  morvex::test::VirtualClockGuard clock;
  auto served = std::make_shared<FakeServed>();
  const uint16_t port = morvex::test::FreeLoopbackPort();
  CVodServer server(port);
  ASSERT_EQ(server.Start(served), 0);
  const int fd = Connect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(clock.WaitForTimedWaiters());
  const std::string progress = Words({8, kVodProgress});
  for (int round = 0; round < 3; ++round) {
    const uint64_t before = clock.Now();
    ASSERT_TRUE(SendAll(fd, progress));
    const std::string reply = Receive(fd, 20);
    ASSERT_EQ(reply.size(), 20u) << round;
    EXPECT_EQ(Word(reply, 3), 7u);
    EXPECT_EQ(clock.Now(), before) << "answered without a wait running out";
    // A quiet stretch of whole waits, each just run out, then one short of the next.
    for (int wait = 0; wait < 5; ++wait) {
      clock.Advance(1000);
      ASSERT_TRUE(clock.WaitForTimedWaiters());
    }
    clock.Advance(999);
    ASSERT_TRUE(clock.WaitForTimedWaiters());
  }
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the player is neither closed nor sent anything unasked";
  server.Stop();
  EXPECT_TRUE(Closed(fd));
  close(fd);
}

// The framing as the fuzz target sees it: lengths decide before codes are read.
TEST(VodServer, RequestFraming) {
  struct Case {
    std::string bytes;
    int result;
    uint32_t code, second;
  } cases[] = {
      {Words({8, kVodMediaInfo}), 8, kVodMediaInfo, 0},
      {Words({12, kVodSeek, 600}) + "x", 12, kVodSeek, 600},
      {Words({12}).substr(0, 3), 0, 0, 0},
      {Words({12, kVodSeek}), 0, 0, 0},
      {Words({13}), -1, 0, 0},
      {Words({8, kVodSeek}), -1, 0, 0},
      {Words({12, kVodProgress}), -1, 0, 0},
  };
  for (const Case& c : cases) {
    VodRequest r;
    EXPECT_EQ(ReadVodRequest(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), r), c.result);
    if (c.result > 0) {
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.second, c.second);
    }
  }
}

}  // namespace
}  // namespace hawser
