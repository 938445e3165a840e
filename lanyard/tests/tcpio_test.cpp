// The framed TCP link: heads before frames, frames cut anywhere, bad lengths and closes, the
// write queue and the keep-alive clock.
#include "lanyard/TCPIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IMCommon/CommFrame.h"

namespace {

using Bytes = std::vector<unsigned char>;

class TestLink : public CTCPIO {
 public:
  bool IsKeepAliveWanted() override { return keepAlive; }
  bool IsConnected() override { return true; }
  void OnIdleTimeOut() override { ++idleTimeOuts; }
  void OnHandleIOFailed() override { ++ioFailures; }
  bool KeepAliveName(char (&name)[16]) override {
    std::strcpy(name, "8613900000001");
    return true;
  }
  bool keepAlive = true;
  int idleTimeOuts = 0;
  int ioFailures = 0;
};

Bytes Frame(uint16_t code, uint32_t serial, size_t textBytes = 0) {
  CCommFrame f(code, serial);
  if (textBytes > 0) {
    std::string text(textBytes, 'z');
    f.AddAttribute(300, text.data(), static_cast<uint32_t>(text.size()));
  }
  uint32_t len = 0;
  const unsigned char* b = f.GetFrameBuffer(len);
  return Bytes(b, b + len);
}

Bytes Head() { return Bytes(CTCPIO::kHttpHead, CTCPIO::kHttpHead + CTCPIO::kHeadSize); }

class TcpioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    peer_ = sv[1];
    link_.Attach(sv[0]);
    s_ = sv[0];
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }
  void PeerWrite(const Bytes& b) {
    ASSERT_EQ(::write(peer_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  Bytes PeerRead() {
    Bytes out(1 << 20);
    ssize_t n = ::recv(peer_, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  // Runs handle_input until it gives something other than 0 (at most `tries` calls).
  int Read(int tries = 4) {
    int r = 0;
    for (int i = 0; i < tries && r == 0; ++i) r = link_.handle_input(s_, nullptr);
    return r;
  }
  TestLink link_;
  plat::SOCKET s_ = -1;
  int peer_ = -1;
};

TEST_F(TcpioTest, WritesPutTheHeadBeforeEachFrameAndSwitchReadingToHeads) {
  EXPECT_FALSE(link_.HeadMode());
  Bytes f = Frame(103, 7, 20);
  ASSERT_EQ(link_.handle_output(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size()), true),
            static_cast<int>(f.size()));
  Bytes expect = Head();
  expect.insert(expect.end(), f.begin(), f.end());
  EXPECT_EQ(PeerRead(), expect);
  EXPECT_TRUE(link_.HeadMode());

  // Two headed frames in one segment, the second an exactly 10-byte frame: one per call.
  Bytes a = Frame(104, 1, 5), b = Frame(351, 2);
  Bytes both = Head();
  both.insert(both.end(), a.begin(), a.end());
  Bytes hb = Head();
  both.insert(both.end(), hb.begin(), hb.end());
  both.insert(both.end(), b.begin(), b.end());
  PeerWrite(both);
  EXPECT_EQ(Read(), static_cast<int>(a.size()));
  EXPECT_EQ(0, std::memcmp(link_.get_frame(), a.data(), a.size()));
  EXPECT_EQ(Read(), 10);
  EXPECT_EQ(0, std::memcmp(link_.get_frame(), b.data(), b.size()));
  EXPECT_EQ(link_.handle_input(s_, nullptr), 0);  // nothing more: pending, link kept
}

TEST_F(TcpioTest, FramesCutAnywhereAreJoined) {
  Bytes warm = Frame(101, 1);
  link_.handle_output(reinterpret_cast<const char*>(warm.data()), static_cast<int>(warm.size()), true);
  PeerRead();
  Bytes f = Frame(1307, 9, 300);
  Bytes wire = Head();
  wire.insert(wire.end(), f.begin(), f.end());
  // 40 head bytes, then 6, then the header in two pieces, then the body byte by byte at the end.
  std::vector<size_t> cuts = {40, 46, 50, 56, 200, wire.size() - 1, wire.size()};
  size_t from = 0;
  int result = 0;
  for (size_t cut : cuts) {
    PeerWrite(Bytes(wire.begin() + static_cast<long>(from), wire.begin() + static_cast<long>(cut)));
    from = cut;
    result = link_.handle_input(s_, nullptr);
    if (cut < wire.size()) {
      EXPECT_EQ(result, 0) << "cut at " << cut;
      result = link_.handle_input(s_, nullptr);
      EXPECT_EQ(result, 0) << "cut at " << cut;
    }
  }
  if (result == 0) result = Read();
  EXPECT_EQ(result, static_cast<int>(f.size()));
  EXPECT_EQ(0, std::memcmp(link_.get_frame(), f.data(), f.size()));
}

TEST_F(TcpioTest, BadLengthsAndClosesEndTheLink) {
  struct Case {
    const char* what;
    uint32_t total;
  };
  for (Case c : {Case{"below the header", 9}, Case{"zero", 0}, Case{"above 1 MiB", CTCPIO::kMaxFrame + 1}}) {
    SetUp();
    Bytes h = Frame(200, 1);
    h[6] = uint8_t(c.total >> 24);
    h[7] = uint8_t(c.total >> 16);
    h[8] = uint8_t(c.total >> 8);
    h[9] = uint8_t(c.total);
    PeerWrite(h);
    EXPECT_EQ(Read(), -1) << c.what;
    ::close(peer_);
    link_.handle_close(s_);
  }
  // An orderly close in the middle of a frame, and before any byte: -1, never a busy 0.
  SetUp();
  Bytes f = Frame(200, 1, 50);
  PeerWrite(Bytes(f.begin(), f.begin() + 20));
  ::close(peer_);
  peer_ = -1;
  EXPECT_EQ(Read(), -1);
  link_.handle_close(s_);
  SetUp();
  ::close(peer_);
  peer_ = -1;
  EXPECT_EQ(Read(), -1);
  EXPECT_EQ(link_.handle_input(s_ + 100, nullptr), -1);  // a foreign handle
}

TEST_F(TcpioTest, OversizedFrameIsRefusedWhole) {
  Bytes big = Frame(1306, 3, CTCPIO::kMaxEntry);
  EXPECT_EQ(
      link_.handle_output(reinterpret_cast<const char*>(big.data()), static_cast<int>(big.size()), true), 0);
  EXPECT_TRUE(PeerRead().empty());
  EXPECT_EQ(link_.QueuedCount(), 0u);
  // The largest that fits goes out whole.
  Bytes fits = Frame(1306, 4, CTCPIO::kMaxEntry - CTCPIO::kHeadSize - 16);
  EXPECT_EQ(
      link_.handle_output(reinterpret_cast<const char*>(fits.data()), static_cast<int>(fits.size()), true),
      static_cast<int>(fits.size()));
  size_t got = 0;
  for (Bytes b = PeerRead(); !b.empty(); b = PeerRead()) got += b.size();
  EXPECT_EQ(got, fits.size() + CTCPIO::kHeadSize);
}

TEST_F(TcpioTest, BlockedQueueHoldsAThousandAndDrainsInOrder) {
  Bytes f = Frame(1306, 1, 8000);
  int queuedOk = 0, refused = 0;
  for (int i = 0; i < 1100; ++i) {
    int r = link_.handle_output(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size()), true);
    if (r == static_cast<int>(f.size())) ++queuedOk;
    if (r == 0) ++refused;
  }
  EXPECT_TRUE(link_.IsWriteBlocked());
  EXPECT_GT(refused, 0);
  EXPECT_LE(link_.QueuedCount(), CTCPIO::kMaxQueued + 1);
  // Drain: every accepted frame arrives whole, behind its head.
  size_t got = 0;
  for (int spin = 0; spin < 100000 && link_.QueuedCount() > 0; ++spin) {
    got += PeerRead().size();
    link_.OnWritable();
  }
  for (Bytes b = PeerRead(); !b.empty(); b = PeerRead()) got += b.size();
  EXPECT_EQ(got, static_cast<size_t>(queuedOk) * (f.size() + CTCPIO::kHeadSize));
  EXPECT_FALSE(link_.IsWriteBlocked());
}

TEST_F(TcpioTest, SendersOnSeveralThreadsNeverCutIntoEachOthersFrames) {
  // First sends run on callers' threads while the reactor's threads flush and send keep-alives.
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::atomic<bool> writing{true};
  Bytes wire;
  // The reader counts what it took off the socket, so that the drain below can wait for room.
  std::mutex readMutex;
  std::condition_variable readMore;
  size_t received = 0;
  std::thread reader([&] {
    for (;;) {
      Bytes b = PeerRead();
      if (b.empty()) {
        if (!writing.load()) break;
        std::this_thread::yield();
        continue;
      }
      wire.insert(wire.end(), b.begin(), b.end());
      {
        std::lock_guard<std::mutex> lock(readMutex);
        received += b.size();
      }
      readMore.notify_all();
    }
  });
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes that make the socket block now and then, so that the queue is used too.
        Bytes f = Frame(1306, static_cast<uint32_t>(t * 1000 + i),
                        100 + static_cast<size_t>((t * 7919 + i * 104729) % 6000));
        if (link_.handle_output(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size()), true) !=
            static_cast<int>(f.size()))
          ++refused;
        if (i % 10 == 0) link_.OnWritable();  // as the write thread does when the socket drains
      }
    });
  }
  for (auto& s : senders) s.join();
  // Drain: flush what fits, then wait until the reader made room, as long as frames are queued
  // (however slowly a loaded machine runs the reader).
  while (link_.QueuedCount() > 0) {
    std::unique_lock<std::mutex> lock(readMutex);
    const size_t seen = received;
    lock.unlock();
    link_.OnWritable();
    if (link_.QueuedCount() == 0) break;
    lock.lock();
    // The bound matters only when a flush wrote nothing: then no read will wake the drain.
    readMore.wait_for(lock, std::chrono::milliseconds(20), [&] { return received != seen; });
  }
  writing = false;
  reader.join();
  for (Bytes b = PeerRead(); !b.empty(); b = PeerRead()) wire.insert(wire.end(), b.begin(), b.end());

  ASSERT_EQ(refused.load(), 0);
  std::vector<int> next(kThreads, 0);
  size_t at = 0;
  int frames = 0;
  while (at < wire.size()) {
    ASSERT_GE(wire.size() - at, CTCPIO::kHeadSize + CCommFrame::kHeaderSize);
    ASSERT_EQ(0, std::memcmp(wire.data() + at, CTCPIO::kHttpHead, CTCPIO::kHeadSize)) << "at " << at;
    at += CTCPIO::kHeadSize;
    const uint32_t len = (uint32_t(wire[at + 6]) << 24) | (uint32_t(wire[at + 7]) << 16) |
                         (uint32_t(wire[at + 8]) << 8) | uint32_t(wire[at + 9]);
    ASSERT_LE(len, wire.size() - at);
    std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(wire.data() + at, len));
    ASSERT_TRUE(f);
    const uint32_t serial = f->GetFrameSerial();
    const int t = static_cast<int>(serial / 1000), i = static_cast<int>(serial % 1000);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "each sender's frames go out in its order";
    next[t] = i + 1;
    std::string text;
    ASSERT_TRUE(f->GetStringAttribute(300, text));
    EXPECT_EQ(text, std::string(text.size(), 'z'));
    at += len;
    ++frames;
  }
  EXPECT_EQ(frames, kThreads * kEach);
}

TEST_F(TcpioTest, KeepAliveEveryFiftyTicksAndIdleAtSixHundred) {
  link_.handle_timeout(40);
  EXPECT_TRUE(PeerRead().empty());
  link_.handle_timeout(10);
  Bytes ka = PeerRead();
  ASSERT_GT(ka.size(), CTCPIO::kHeadSize);
  std::unique_ptr<CCommFrame> f(
      CCommFrame::FromBytes(ka.data() + CTCPIO::kHeadSize, ka.size() - CTCPIO::kHeadSize));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->GetCmdCode(), 101);
  std::string name;
  EXPECT_TRUE(f->GetStringAttribute(104, name));
  EXPECT_EQ(name, "8613900000001");
  for (int i = 0; i < 54; ++i) link_.handle_timeout(10);
  EXPECT_EQ(link_.idleTimeOuts, 0);
  link_.handle_timeout(10);
  EXPECT_EQ(link_.idleTimeOuts, 1);
  // A frame read restarts the idle count.
  PeerRead();
  Bytes in = Head();
  Bytes r = Frame(102, 1);
  in.insert(in.end(), r.begin(), r.end());
  PeerWrite(in);
  EXPECT_EQ(Read(), 10);
  EXPECT_EQ(link_.IdleTicks(), 0u);
  link_.keepAlive = false;
  link_.handle_timeout(50);
  EXPECT_TRUE(PeerRead().empty());
}

TEST_F(TcpioTest, WriteToAClosedPeerFailsTheLink) {
  ::close(peer_);
  peer_ = -1;
  Bytes f = Frame(101, 1);
  int r = 0;
  for (int i = 0; i < 3 && r != -1; ++i)
    r = link_.handle_output(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size()), true);
  EXPECT_EQ(r, -1);
  EXPECT_GE(link_.ioFailures, 1);
}

// The failure report reaches the request manager, whose lock a reply handler on another thread
// holds while it waits for this link's send lock: the report must come with the lock released.
class ReportingLink : public TestLink {
 public:
  void OnHandleIOFailed() override {
    TestLink::OnHandleIOFailed();
    std::thread other([this] {
      if (plat::TryEnterCriticalSection(&SendLock())) {
        sendLockFree = true;
        plat::LeaveCriticalSection(&SendLock());
      }
    });
    other.join();
  }
  bool sendLockFree = false;
};

TEST_F(TcpioTest, LinkFailureIsReportedWithTheSendLockReleased) {
  ReportingLink link;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  link.Attach(sv[0]);
  ::close(sv[1]);
  Bytes f = Frame(101, 1);
  int r = 0;
  for (int i = 0; i < 3 && r != -1; ++i)
    r = link.handle_output(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size()), true);
  EXPECT_EQ(r, -1);
  ASSERT_GE(link.ioFailures, 1);
  EXPECT_TRUE(link.sendLockFree);
}

}  // namespace
