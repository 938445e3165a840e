/*
 * Tests the connection classes on loopback addresses with a RecordingTask as owner, which logs the
 * messages and events a connection hands up. The reader, sending and greeting tests work a
 * connection by hand, mostly through Pair, whose Feed writes bytes and lets the connection read
 * them. The timer tests move a virtual clock and call OnTimer. The dispatch tests let a CTaskMgr
 * create connections and serve them in the background, so they poll for results and call
 * StopDispatchers before their owner is destroyed.
 */
#include "hawser/tcp_connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "hawser/socket_dispatcher.h"
#include "hawser/task_manager.h"
#include "hawser/tests/connection_fixture.h"
#include "hawser/tests/test_folder.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

using test::LoopbackPeer;
using test::LoopbackServer;
using test::RecordingTask;
using test::WaitReady;

using test::Pair;

TEST(HttpReaderTest, StatusCodesPickTheMessage) {
  const std::string head200 = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  // Each entry of reads is fed as a read of its own. headerCode is the message type under which
  // the header reaches the owner: 103 for 200 and 206, 105 for 301 and 302, 112 for the rest. Body
  // bytes come as type 104.
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    int headerCode;
    std::string header, body;
  } cases[] = {
      {"200 with body", {head200 + "body"}, 103, head200, "body"},
      {"206", {"HTTP/1.1 206 Partial\r\n\r\nxy"}, 103, "HTTP/1.1 206 Partial\r\n\r\n", "xy"},
      {"split header", {"HTTP/1.1 200 OK\r\nContent-Len", "gth: 4\r\n\r\nbo", "dy"}, 103, head200, "body"},
      {"301",
       {"HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n"},
       105,
       "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n",
       ""},
      {"302", {"HTTP/1.0 302 Found\r\n\r\n"}, 105, "HTTP/1.0 302 Found\r\n\r\n", ""},
      {"404", {"HTTP/1.1 404 Not Found\r\n\r\n"}, 112, "HTTP/1.1 404 Not Found\r\n\r\n", ""},
      {"lower case", {"http/1.0 200 OK\r\n\r\nz"}, 103, "http/1.0 200 OK\r\n\r\n", "z"},
      {"no HTTP/", {"ICY 200 OK\r\n\r\n"}, 112, "ICY 200 OK\r\n\r\n", ""},
      {"short code", {"HTTP/1.1 20\r\n\r\n"}, 112, "HTTP/1.1 20\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    // Declared before the pair, so it is destroyed after the connection that holds a pointer to
    // it.
    RecordingTask owner;
    Pair<CHttpConnection> p(&owner);
    // An error status is not a read error, so 0 is expected for it too. In the split case the
    // blank line comes with the second read and has "bo" behind it, so the body is joined from
    // "bo" and "dy".
    for (const std::string& r : c.reads) EXPECT_EQ(p.Feed(r), 0) << c.name;
    EXPECT_EQ(owner.Joined(c.headerCode), c.header) << c.name;
    EXPECT_EQ(owner.Joined(104), c.body) << c.name;
    EXPECT_EQ(p.conn->PeerState(), c.headerCode == 103 ? kPeerRequestOut : kPeerNothing) << c.name;
  }
}

TEST(HttpReaderTest, AnOversizeHeaderEndsTheConnection) {
  RecordingTask owner;
  Pair<CHttpConnection> p(&owner);
  // 71680 bytes without the blank line that would end a header.
  std::string junk(70 * 1024, 'a');
  ASSERT_TRUE(p.server.Write(p.peer, junk));
  int r = 0;
  // A single read may take only part of the bytes, so the loop goes on until the reader gives up.
  // The 100 rounds and the one-second wait keep a reader that never gives up from hanging the
  // test.
  for (int i = 0; i < 100 && r == 0 && WaitReady(p.conn->Socket(), POLLIN, 1000); ++i) r = p.conn->OnRead();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(owner.Events().size(), 0u);
}

TEST(HttpReaderTest, WithoutARunningOwnerTheHeaderClosesTheConnection) {
  RecordingTask owner;
  Pair<CHttpConnection> p(&owner);
  // Paused after the connection is made, so the header is the first thing to come while the owner
  // is not running. It must not be delivered, although it is a valid 200.
  owner.SetRunState(kRunPaused);
  EXPECT_EQ(p.Feed("HTTP/1.1 200 OK\r\n\r\n"), -1);
  EXPECT_FALSE(p.conn->IsOpen());
  EXPECT_EQ(owner.Count("msg"), 0u);
}

TEST(HttpReaderTest, TheFinalReadDeliversTheRestOrTheWholeBody) {
  for (bool whole : {false, true}) {
    RecordingTask owner;
    Pair<CHttpConnection> p(&owner);
    ASSERT_EQ(p.Feed("HTTP/1.1 200 OK\r\n\r\n"), 0);
    // Chooses the form of the delivery: with 1 the owner gets one "stream-end" event that holds
    // the 10000 bytes together, with 0 it gets them as 104 messages of whatever size.
    p.conn->wholeBody = whole ? 1 : 0;
    ASSERT_TRUE(p.server.Write(p.peer, std::string(10000, 'q')));
    ::shutdown(p.peer, SHUT_WR);
    ASSERT_TRUE(WaitReady(p.conn->Socket(), POLLIN));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all of it in the socket
    EXPECT_EQ(p.conn->OnFinalRead(), 0);
    if (whole) {
      ASSERT_EQ(owner.Count("stream-end"), 1u);
      EXPECT_EQ(owner.Events().back().bytes, std::string(10000, 'q'));
    } else {
      EXPECT_EQ(owner.Joined(104), std::string(10000, 'q'));
    }
  }
  RecordingTask owner;
  Pair<CHttpConnection> p(&owner);
  ::shutdown(p.peer, SHUT_WR);
  EXPECT_EQ(p.conn->OnFinalRead(), -1) << "no header yet";
}

TEST(FtpReaderTest, LinesSplitAcrossReadsArriveWhole) {
  RecordingTask owner;
  Pair<CFtpControlConnection> p(&owner);
  // "331 Pass" has no line end yet and is kept until the next two reads complete it. The carriage
  // return ends one read and the line feed opens the next; they still count as one line end, and
  // neither is part of the delivered line.
  EXPECT_EQ(p.Feed("220 Hello\r\n331 Pass"), 0);
  EXPECT_EQ(p.Feed("word required\r"), 0);
  EXPECT_EQ(p.Feed("\n230 In\r\n"), 0);
  std::vector<std::string> lines;
  for (auto& e : owner.Events())
    if (e.code == 110) lines.push_back(e.bytes);
  EXPECT_EQ(lines, (std::vector<std::string>{"220 Hello", "331 Password required", "230 In"}));
}

TEST(FtpReaderTest, ALineLongerThanTheBufferIsDropped) {
  uint8_t buf[16];
  std::memcpy(buf, "0123456789abcdef", 16);  // NOLINT(bugprone-not-null-terminated-result): bytes, not text
  std::vector<std::string> lines;
  // The buffer is full, 16 bytes of 16, and holds no line end, so there is no room to read the
  // rest of the line. A rest of 0 means the bytes are thrown away and the buffer can be filled
  // again.
  uint32_t rest = CFtpControlConnection::SplitLines(buf, 16, 16, [&](const uint8_t* l, uint32_t n) {
    lines.emplace_back(reinterpret_cast<const char*>(l), n);
  });
  EXPECT_EQ(rest, 0u);
  EXPECT_TRUE(lines.empty());
}

TEST(FtpReaderTest, DataIsHandedOnAsItComes) {
  RecordingTask owner;
  Pair<CFtpDataConnection> p(&owner);
  EXPECT_EQ(p.Feed("abc"), 0);
  EXPECT_EQ(owner.Joined(111), "abc");
  EXPECT_EQ(p.conn->BytesReceived(), 3u);
  ASSERT_TRUE(p.server.Write(p.peer, std::string(20000, 'd')));
  ::shutdown(p.peer, SHUT_WR);
  ASSERT_TRUE(WaitReady(p.conn->Socket(), POLLIN));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The 20000 bytes and the peer's end are both waiting in the socket, so this one call has to
  // read until nothing is left.
  p.conn->OnFinalRead();
  EXPECT_EQ(owner.Joined(111), "abc" + std::string(20000, 'd'));
}

TEST(SendTest, AFlushWritesAtMost18KiBAndWaitsForWriteAfterABlock) {
  RecordingTask owner;
  Pair<CPeerConnection> p(&owner);
  std::vector<uint8_t> bytes(kSendBufferLimit, 5);
  ASSERT_EQ(p.conn->Send(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  // The buffer is filled exactly to its limit, so a single further byte is refused.
  EXPECT_EQ(p.conn->Send(bytes.data(), 1), -1) << "past the send buffer's limit";
  EXPECT_EQ(p.conn->FlushSend(false), int(kFlushChunk));
  // The server reads nothing: the socket fills and a send would block.
  int r = 0;
  // Each pass moves at most one chunk until the kernel's buffers are full. Their size differs
  // between systems, so 1000 is only an upper bound on the passes.
  for (int i = 0; i < 1000 && !p.conn->WriteBlocked(); ++i) {
    r = p.conn->FlushSend(false);
    ASSERT_GE(r, 0);
    ASSERT_LE(r, int(kFlushChunk));
  }
  ASSERT_TRUE(p.conn->WriteBlocked());
  const uint64_t queued = p.conn->QueuedBytes();
  // The argument true stands for a flush from the event loop. While the connection is marked as
  // blocked, such a flush returns 0 and leaves the queue as it is.
  EXPECT_EQ(p.conn->FlushSend(true), 0);
  EXPECT_EQ(p.conn->QueuedBytes(), queued) << "nothing is tried from the event loop until FD_WRITE";
  // The server drains; FD_WRITE flushes at once.
  std::vector<char> sink(1 << 20);
  // Reads until nothing arrives for 100 ms, which makes room in the socket again. The event is
  // then built by hand, since the test itself plays the dispatcher here.
  while (WaitReady(p.peer, POLLIN, 100) && ::read(p.peer, sink.data(), sink.size()) > 0) {
  }
  plat::WSANETWORKEVENTS ev;
  ev.lNetworkEvents = plat::FD_WRITE;
  EXPECT_EQ(p.conn->OnNetworkEvents(ev), 0);
  EXPECT_LT(p.conn->QueuedBytes(), queued);
}

TEST(SendTest, AWriteErrorIsAFailedFlush) {
  RecordingTask owner;
  Pair<CPeerConnection> p(&owner);
  // Linger switched on with a time of zero makes close send a reset in place of an orderly end.
  linger l{1, 0};
  ::setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(p.peer);  // a reset
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint8_t b[100] = {};
  p.conn->Send(b, sizeof b);
  int r = p.conn->FlushSend(false);
  // The error may show at the first flush or only at the second, depending on when the reset takes
  // effect, so either may be the one that fails.
  if (r >= 0) r = p.conn->FlushSend(false);
  EXPECT_EQ(r, -1);
}

// ---- timers on the virtual clock ----

class ConnectionTimerTest : public morvex::test::VirtualClockTest {};

TEST_F(ConnectionTimerTest, AnOutstandingRequestIsResentThriceThenThePeerIsDropped) {
  RecordingTask owner;
  auto c = std::make_shared<CPeerConnection>(LoopbackPeer(1), &owner);
  c->SetPeerState(kPeerRequestOut);
  // Exactly 90 s is still within the limit, so each retry comes at 91 s and starts the wait anew.
  // After the third retry there is no further wait: the next timer call, one second later, drops
  // the peer.
  for (int i = 1; i <= 3; ++i) {
    clock_.Advance(90000);
    c->OnTimer();
    EXPECT_EQ(owner.Count("retry"), size_t(i - 1)) << "not yet at 90 s";
    clock_.Advance(1000);
    c->OnTimer();
    EXPECT_EQ(owner.Count("retry"), size_t(i));
    EXPECT_EQ(c->KeepAlives(), i);
  }
  EXPECT_EQ(owner.Count("drop"), 0u);
  clock_.Advance(1000);
  c->OnTimer();
  EXPECT_EQ(owner.Count("drop"), 1u);
}

TEST_F(ConnectionTimerTest, SilentConnectionsAreDroppedAtTheirLimits) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<CSocketBase>(RecordingTask*)> make;
    // In milliseconds, and the limit itself is still allowed: an HTTP connection stays at 50000
    // and is dropped at 50001.
    uint64_t limit;
  } cases[] = {
      {"peer without a request",
       [](RecordingTask* o) { return std::make_shared<CPeerConnection>(LoopbackPeer(1), o); }, 270000},
      {"http", [](RecordingTask* o) { return std::make_shared<CHttpConnection>(LoopbackPeer(1), o); }, 50000},
      {"ftp data", [](RecordingTask* o) { return std::make_shared<CFtpDataConnection>(LoopbackPeer(1), o); },
       50000},
  };
  for (auto& c : cases) {
    RecordingTask owner;
    auto conn = c.make(&owner);
    clock_.Advance(c.limit);
    conn->OnTimer();
    EXPECT_EQ(owner.Count("drop"), 0u) << c.name;
    clock_.Advance(1);
    conn->OnTimer();
    EXPECT_EQ(owner.Count("drop"), 1u) << c.name;
    EXPECT_FALSE(conn->IsOpen()) << c.name;
  }
  // Without a running owner the connection closes itself.
  RecordingTask stopped;
  auto conn = std::make_shared<CHttpConnection>(LoopbackPeer(1), &stopped);
  // A stopped owner is not told, so the timeout shows only in the closed connection and not in a
  // "drop" event.
  stopped.SetRunState(kRunStopped);
  clock_.Advance(50001);
  conn->OnTimer();
  EXPECT_FALSE(conn->IsOpen());
  EXPECT_EQ(stopped.Count("drop"), 0u);
}

TEST_F(ConnectionTimerTest, ARendezvousLinkThatNeverConnectsIsDroppedAfter20Seconds) {
  CTaskMgr mgr;
  LoopbackServer server;
  auto link = std::make_shared<CRendezvousConnection>(LoopbackPeer(server.Port()), &mgr);
  // After this the test calls nothing but OnTimer, so the link does not take note that the server
  // is there and still counts as connecting. It is open at 20000 ms and closed at 20001.
  ASSERT_EQ(link->Connect(), 0);
  clock_.Advance(20000);
  link->OnTimer();
  EXPECT_TRUE(link->IsOpen());
  clock_.Advance(1);
  link->OnTimer();
  EXPECT_FALSE(link->IsOpen());
}

// ---- through the dispatchers ----

TEST(ConnectionDispatchTest, ConnectAndRefusal) {
  CTaskMgr mgr;
  RecordingTask owner;
  LoopbackServer server;
  // The call returns before the outcome of the connect is known, and success or failure reaches
  // the owner later. That is why the refused port below still yields an object at first.
  auto ok = mgr.CreateConnection(kKindHttp, LoopbackPeer(server.Port()), &owner);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(morvex::test::PollUntil([&] { return owner.Count("handshake") == 1; }));
  auto refused = mgr.CreateConnection(kKindHttp, LoopbackPeer(test::ClosedPort()), &owner);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(morvex::test::PollUntil([&] { return owner.Count("failed") == 1; }));
  EXPECT_TRUE(morvex::test::PollUntil([&] { return !refused->IsOpen(); }));
  // Nobody is asked to connect to 0.0.0.0 or to port 0.
  EXPECT_FALSE(
      mgr.CreateConnection(kKindHttp, std::make_unique<CPeerRecord>(0, htons(80), 0, nullptr), &owner));
  EXPECT_FALSE(mgr.CreateConnection(kKindHttp, LoopbackPeer(0), &owner));
  mgr.StopDispatchers();
}

TEST(ConnectionDispatchTest, QueuedBytesGoOutAndTheCloseIsReadToTheEnd) {
  CTaskMgr mgr;
  RecordingTask owner;
  LoopbackServer server;
  auto c = mgr.CreateConnection(kKindHttp, LoopbackPeer(server.Port()), &owner);
  ASSERT_TRUE(c);
  int peer = server.Accept();
  ASSERT_GE(peer, 0);
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  // The test does not flush: the dispatcher has to notice the queued bytes and write them out.
  c->Send(reinterpret_cast<const uint8_t*>(request.data()), uint32_t(request.size()));
  ASSERT_TRUE(WaitReady(peer, POLLIN));
  char buf[64];
  EXPECT_EQ(::read(peer, buf, sizeof buf), ssize_t(request.size()));
  const std::string body(50000, 'b');
  ASSERT_TRUE(server.Write(peer, "HTTP/1.1 200 OK\r\n\r\n" + body));
  ::shutdown(peer, SHUT_WR);
  // The drop has to come after the last body bytes, so once it is seen the 50000 bytes must
  // already be with the owner.
  EXPECT_TRUE(morvex::test::PollUntil([&] { return owner.Count("drop") == 1; }));
  EXPECT_EQ(owner.Joined(104).size(), body.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 50000 bytes.
  EXPECT_TRUE(owner.Joined(104) == body);
  EXPECT_FALSE(c->IsOpen());
  mgr.StopDispatchers();
}

// An owner whose handler waits until the test lets it go.
class BlockingTask : public RecordingTask {
 public:
  // Holds the calling thread inside the handler. The wait gives up m_, so WaitInside and Release
  // can take it meanwhile. release_ stays true once set, so later messages pass without waiting.
  int OnMessage(int type, const uint8_t* b, uint32_t n, CSocketBase* c, int d) override {
    std::unique_lock<std::mutex> l(m_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(l, [this] { return release_; });
    return RecordingTask::OnMessage(type, b, n, c, d);
  }
  void WaitInside() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return inside_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(m_);
    release_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool inside_ = false, release_ = false;
};

TEST(ConnectionDispatchTest, AConnectionClosedDuringItsHandlerIsDeletedOnlyAfterIt) {
  CTaskMgr mgr;
  BlockingTask owner;
  LoopbackServer server;
  auto c = mgr.CreateConnection(kKindFtpData, LoopbackPeer(server.Port()), &owner);
  ASSERT_TRUE(c);
  std::weak_ptr<CSocketBase> watch = c;
  int peer = server.Accept();
  ASSERT_TRUE(server.Write(peer, "data"));
  owner.WaitInside();
  CSocketBase* raw = c.get();
  // The test's own reference would keep the connection alive and hide an early deletion. The raw
  // pointer can still be used below because the handler has not returned yet.
  c.reset();
  std::thread closer([raw] { raw->Close(); });  // a task thread, while the handler runs
  closer.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several passes and reaps
  EXPECT_FALSE(watch.expired()) << "deleted under its running handler";
  owner.Release();
  EXPECT_TRUE(morvex::test::PollUntil([&] { return watch.expired(); }));
  // The bytes whose handler was running when Close came still reach the owner.
  EXPECT_EQ(owner.Joined(111), "data");
  mgr.StopDispatchers();
}

// A task that closes a connection quietly is not told, yet it may still list it: the listing
// must never outlive the object.
TEST(ConnectionDispatchTest, AQuietlyClosedConnectionLeavesItsTaskBeforeItIsDeleted) {
  CTaskMgr mgr;
  RecordingTask owner;
  LoopbackServer server;
  auto c = mgr.CreateConnection(kKindHttp, LoopbackPeer(server.Port()), &owner);
  ASSERT_TRUE(c);
  CSocketBase* raw = c.get();
  // The test enters the connection itself, so that the owner has a raw pointer listed which must
  // be gone before the object is.
  owner.AddConnection(raw);
  std::weak_ptr<CSocketBase> watch = c;
  c.reset();
  raw->CloseQuietly();
  ASSERT_TRUE(morvex::test::PollUntil([&] { return watch.expired(); }));
  EXPECT_FALSE(owner.HasConnection(raw)) << "deleted while its task still lists it";
  EXPECT_EQ(owner.ConnectionCount(), 0u);
  // The weak pointer expires as the destructor begins; the owner's use goes at its end.
  EXPECT_TRUE(morvex::test::PollUntil([&] { return owner.useCount.load() == 0; }));
  mgr.StopDispatchers();
}

}  // namespace
}  // namespace hawser

namespace hawser {
namespace {

// The greeting phase of a peer connection, before the peer-wire reader takes the stream.
TEST(PeerGreetingTest, TheStreamMustOpenWithAGreeting) {
  // A greeting is a length byte, the name, 8 zero bytes, a 20-byte hash and a 20-byte peer id:
  // 1+14+8+20+20 = 63 bytes for the own form and 1+19+8+20+20 = 68 for the standard one. The
  // letter 'h' is 0x68, the byte the owner is built with, so the hashes agree.
  const std::string own = std::string(1, '\x0e') + "Rivlo protocol" + std::string(8, '\0') +
                          std::string(20, 'h') + "RiV0222-answering000";
  const std::string standard = std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0') +
                               std::string(20, 'h') + "-XX0100-answering000";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    // One result per read: 0 while more bytes are awaited or when the greeting is accepted, -1
    // when the stream is refused.
    std::vector<int> results;
    int32_t peerState;
  } cases[] = {
      {"own greeting in two reads", {own.substr(0, 40), own.substr(40)}, {0, 0}, kPeerBothGreetings},
      {"standard greeting", {standard}, {0}, kPeerBothGreetings},
      {"standard greeting in two reads",
       {standard.substr(0, 50), standard.substr(50)},
       {0, 0},
       kPeerBothGreetings},
      {"standard length, other name",
       {std::string(1, '\x13') + "BitTorrent Protocol" + standard.substr(20)},
       {-1},
       kPeerOneGreeting},
      {"own length, other name",
       {std::string(1, '\x0e') + "Rivlo protocoL" + own.substr(15)},
       {-1},
       kPeerOneGreeting},
      {"no greeting at all", {"GET / HTTP/1.0\r\n\r\n"}, {-1}, kPeerOneGreeting},
  };
  for (const Case& c : cases) {
    RecordingTask owner(0x68);
    // An outgoing connection to a standard peer: its greeting went out, the answer is read.
    Pair<CPeerConnection> p(&owner);
    ASSERT_EQ(p.conn->SendGreeting(), 0);
    EXPECT_EQ(p.conn->QueuedBytes(), 68u) << "a standard peer gets the standard greeting";
    EXPECT_EQ(p.conn->PeerState(), kPeerOneGreeting);
    // For the own greeting 40 of 63 bytes give 0 and the other 23 complete it. The wrong names
    // differ from the right ones in the case of a single letter, and the plain request opens with
    // 'G', 71, which is neither 14 nor 19.
    for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(p.Feed(c.reads[i]), c.results[i]) << c.name;
    EXPECT_EQ(p.conn->PeerState(), c.peerState) << c.name;
    EXPECT_EQ(owner.Count("msg"), c.peerState == kPeerBothGreetings ? 1u : 0u) << c.name;
  }
}

TEST(PeerGreetingTest, AnOwnPeerGetsTheOwnGreetingWithTheTaskHash) {
  RecordingTask owner(0x68);
  LoopbackServer server;
  // The peer id begins with "RiV0222-", the same as in the own greeting of the test above, and
  // this is what makes the connection choose the own form.
  auto conn = std::make_shared<CPeerConnection>(LoopbackPeer(server.Port(), "RiV0222-otherclient0"), &owner);
  ASSERT_EQ(conn->Connect(), 0);
  int peer = server.Accept();
  // The connect may still be under way when Connect returns 0; a writable socket shows that it has
  // finished.
  ASSERT_TRUE(WaitReady(conn->Socket(), POLLOUT));
  ASSERT_EQ(conn->SendGreeting(), 0);
  ASSERT_EQ(conn->FlushSend(false), 63);
  std::string got(63, '\0');
  ASSERT_TRUE(WaitReady(peer, POLLIN));
  ASSERT_EQ(::read(peer, got.data(), got.size()), 63);
  EXPECT_EQ(got[0], 14);
  EXPECT_EQ(got.substr(1, 14), "Rivlo protocol");
  // The hash begins after the length byte, the 14-letter name and the 8 bytes behind it, so at
  // 1+14+8 = 23.
  EXPECT_EQ(got.substr(23, 20), std::string(20, 'h'));
}

}  // namespace
}  // namespace hawser
