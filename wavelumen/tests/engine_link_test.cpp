/*
 * Drives the engine link against a fake engine, a Python process on a loopback port, and checks
 * what the link sends, what it reports and when it reconnects. Sockets work in real time, but
 * polls and retries wait on a virtual clock. A test therefore calls Connect, pumps this thread's
 * messages until the listener has recorded something, and advances the clock by hand for the next
 * step. The engine's request log shows the same exchange from the other side.
 */
#include "wavelumen/engine_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"
#include "testing/virtual_clock.h"

namespace wavelumen {
namespace {

using namespace plat;

// Keeps what the link reports so that a pump condition can wait for it; poll notices are dropped.
class Recorder : public EngineLinkListener {
 public:
  int connected = 0;
  int closed = 0;
  std::vector<VodMediaInfo> media;
  std::vector<VodProgressInfo> progress;
  void OnEngineConnected() override { ++connected; }
  void OnMediaInfo(const VodMediaInfo& info) override { media.push_back(info); }
  void OnProgress(const VodProgressInfo& info) override { progress.push_back(info); }
  void OnEngineClosed() override { ++closed; }
  void OnPoll(bool) override {}
};

// Members are destroyed in reverse order, so the server goes before the folder that holds its port
// file and log, and the clock guard goes last. The tests make their link a local variable, which
// ends before the recorder it reports to.
class EngineLink : public ::testing::Test {
 protected:
  // Starts the fake engine; its port, or 0 when it did not come up.
  uint16_t StartServer(const std::vector<std::string>& extra) {
    const std::string portFile = (dir.Root() / "port").string();
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     morvex::test::SourcePath("wavelumen/tests/fake_vod_server.py"),
                                     "--port-file",
                                     portFile,
                                     "--log",
                                     Log()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!server.Start(argv, (dir.Root() / "server.out").string())) return 0;
    // Stays 0 while the file is missing or empty, so a pump that runs out of time returns the
    // failure value.
    uint16_t port = 0;
    Pump([&] {
      std::ifstream in(portFile);
      return bool(in >> port);
    });
    return port;
  }
  std::string Log() const { return (dir.Root() / "requests.log").string(); }
  std::vector<std::string> Requests() const {
    std::ifstream in(Log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Runs this thread's messages until `done` holds (bounded in real time).
  bool Pump(const std::function<bool()>& done) {
    // Measured on the real clock, since the virtual one stands still during a pump and would never
    // end it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      MSG msg;
      while (PeekMessage(&msg, HWND{}, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
      // Tested after the queue is drained, so a condition that holds at once still lets waiting
      // messages run first.
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // One poll period of virtual time, then messages until `done`.
  bool Tick(const std::function<bool()>& done, uint64_t ms = CEngineLink::kPollMs) {
    clock.Advance(ms);
    return Pump(done);
  }

  morvex::test::VirtualClockGuard clock;
  morvex::test::TempFolder dir{"wavelumen-link"};
  morvex::test::ChildProcess server;
  Recorder rec;
};

TEST_F(EngineLink, AsksForTheMediaUntilKnownThenPollsProgress) {
  // Two replies come without a duration, so the link has to ask three times before it can go on to
  // progress.
  const uint16_t port = StartServer({"--pending", "2"});
  ASSERT_NE(port, 0);
  CEngineLink link(rec, false, port);
  link.Connect();
  ASSERT_TRUE(Pump([&] { return rec.media.size() == 1; }));
  EXPECT_TRUE(rec.media[0].pending);
  EXPECT_EQ(rec.media[0].rate, 50000u);
  EXPECT_FALSE(link.DurationKnown());
  ASSERT_TRUE(Tick([&] { return rec.media.size() == 2; }));
  ASSERT_TRUE(Tick([&] { return rec.media.size() == 3; }));
  EXPECT_FALSE(rec.media[2].pending);
  EXPECT_EQ(rec.media[2].duration, 600u);
  EXPECT_EQ(rec.media[2].name, "\xb5\xe7\xd3\xb0.wmv");  // GBK as sent
  ASSERT_TRUE(Tick([&] { return rec.progress.size() == 1; }));
  ASSERT_TRUE(Tick([&] { return rec.progress.size() == 2; }));
  EXPECT_EQ(rec.progress[1].playable, 20u);
  // The clock is not advanced after this, so the seek must go out at once and not with the next
  // poll.
  link.SendSeek(300);
  ASSERT_TRUE(Pump([&] { return Requests().size() == 6; }));
  // A log line holds the connection's number, the command and its argument. 5001 is repeated until
  // the duration is known, then 5002 takes its place.
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"1 5001", "1 5001", "1 5001", "1 5002", "1 5002", "1 5003 300"}));
  EXPECT_EQ(rec.connected, 1);
}

TEST_F(EngineLink, RepliesSplitOrRunTogetherAreAllRead) {
  for (const char* mode : {"split", "together"}) {
    SCOPED_TRACE(mode);
    rec = Recorder{};
    server.Stop();
    // The old file would give the new round the port of the stopped server.
    std::filesystem::remove(dir.Root() / "port");
    const uint16_t port = StartServer({"--mode", mode});
    ASSERT_NE(port, 0);
    CEngineLink link(rec, false, port);
    link.Connect();
    ASSERT_TRUE(Pump([&] { return rec.media.size() == 1; }));
    ASSERT_TRUE(Tick([&] { return rec.progress.size() >= 1; }));
    EXPECT_EQ(rec.media[0].infoHash, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(rec.closed, 0);
  }
}

TEST_F(EngineLink, AReplyOutOfStepReconnectsAfterTheBackoff) {
  const uint16_t port = StartServer({"--mode", "badlen"});
  ASSERT_NE(port, 0);
  CEngineLink link(rec, false, port);
  link.Connect();
  ASSERT_TRUE(Pump([&] { return rec.closed == 1; }));
  EXPECT_EQ(link.LastRetryDelayMs(), 1000u);
  EXPECT_FALSE(link.Open());
  // Not a moment early.
  ASSERT_TRUE(Tick([] { return true; }, 999));
  EXPECT_EQ(rec.connected, 1);
  // 999 + 1 ms completes the delay of 1000.
  ASSERT_TRUE(Tick([&] { return rec.media.size() == 1; }, 1));
  EXPECT_EQ(rec.connected, 2);
  // The new connection starts again with the media request.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"1 5001", "2 5001"}));
}

TEST_F(EngineLink, ARefusedConnectRetriesAfterDoublingDelays) {
  // A port nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any = morvex::test::LoopbackAddress(0);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const uint16_t port = morvex::test::LocalPort(probe);
  ::close(probe);
  CEngineLink link(rec, false, port);
  link.Connect();
  std::vector<uint32_t> delays;
  // The delay is 0 until the first refusal has planned a retry.
  ASSERT_TRUE(Pump([&] { return link.LastRetryDelayMs() != 0; }));
  delays.push_back(link.LastRetryDelayMs());
  for (uint32_t attempt = 2; attempt <= 5; ++attempt) {
    // Nothing is tried before the delay is over.
    ASSERT_TRUE(Tick([] { return true; }, delays.back() - 1));
    EXPECT_EQ(link.ConnectAttempts(), attempt - 1);
    ASSERT_TRUE(Tick([&] { return link.ConnectAttempts() == attempt && !link.Open(); }, 1));
    delays.push_back(link.LastRetryDelayMs());
  }
  EXPECT_EQ(delays, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 8000}));
  EXPECT_EQ(rec.connected, 0);
  // An attempt that never connected is not reported as a close.
  EXPECT_EQ(rec.closed, 0);
}

TEST_F(EngineLink, TheEngineClosingEndsTheLinkWithoutRetryInABrowser) {
  const uint16_t port = StartServer({"--mode", "close"});
  ASSERT_NE(port, 0);
  CEngineLink link(rec, false, port);
  link.Connect();
  ASSERT_TRUE(Pump([&] { return rec.closed == 1; }));
  EXPECT_EQ(rec.media.size(), 1u);  // the reply sent with the close is read
  // Longer than the largest backoff of 8 s, so a planned retry would have shown by now. A reply
  // out of step does lead to a retry with the same constructor arguments; here the engine itself
  // closed the connection.
  ASSERT_TRUE(Tick([] { return true; }, 20000));
  EXPECT_EQ(rec.connected, 1);
  EXPECT_FALSE(link.Open());
}

}  // namespace
}  // namespace wavelumen
