// The server records with their file, and the liveness list's probing, silence and rest.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lanyard/LocalAddress.h"
#include "lanyard/ServerList.h"
#include "platform/socket.h"
#include "testing/sandbox.h"
#include "testing/virtual_clock.h"

namespace {

// Gives the address in network byte order, the form the liveness entries hold, so results compare
// directly with it.
uint32_t Ip(const char* dotted) { return plat::inet_addr(dotted); }

// Keeps each attempt in order and notes it before answering, so refused sends show up in `sent`
// too.
class RecordingProber : public IContactProber {
 public:
  bool ContactServer(uint32_t addr, uint16_t port) override {
    sent.emplace_back(addr, port);
    return accept;
  }
  std::vector<std::pair<uint32_t, uint16_t>> sent;
  bool accept = true;
};

// Replaces the process-wide resolver for each test. `file_` is declared after `sandbox_` because
// members are built in that order, and its path is computed with the sandbox already in place.
class ServerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetResolver([](const std::string& host, uint32_t* out) {
      if (host == "news.example") {
        *out = plat::inet_addr("10.1.2.3");
        return 0;
      }
      return plat::WSAHOST_NOT_FOUND;
    });
  }
  void TearDown() override { plat::SetResolver({}); }
  morvex::test::Sandbox sandbox_;
  std::string file_ = lanyard::ProgramFile(lanyard::kServerListFile);
};

TEST_F(ServerListTest, FileRoundTripSkipsRepeatedHostsAndFeedsLiveness) {
  sandbox_.WriteFile(
      "bin/MorvexServer.ini",
      "[ServerCnfig]\r\nServerCount=4\r\nServerName_0=10.0.0.7\r\nServerName_1=news.example\r\n"
      "ServerName_2=10.0.0.7\r\nServerName_3=nowhere.example\r\n");
  CServerRecords records;
  CServerLiveness liveness;
  records.ReadFile(file_, false, liveness);
  EXPECT_EQ(records.Hosts(), (std::vector<std::string>{"10.0.0.7", "news.example", "nowhere.example"}));
  auto entries = liveness.Snapshot();
  // A host that cannot be resolved still takes an entry, with address 0, so the entries line up
  // with Hosts().
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].addr, Ip("10.0.0.7"));
  EXPECT_EQ(entries[1].addr, Ip("10.1.2.3"));
  EXPECT_EQ(entries[2].addr, 0u);  // cannot be resolved
  EXPECT_EQ(entries[0].port, htons(16000));

  // Written back and read by a fresh list: nothing lost, nothing doubled.
  CServerRecord* extra = new CServerRecord("10.9.9.9");
  EXPECT_TRUE(records.AddRecord(extra));
  CServerRecord* twin = new CServerRecord("news.example");
  // The additional reference keeps the twin valid across the refused AddRecord, and the Release
  // below gives it back.
  twin->AddRef();
  EXPECT_FALSE(records.AddRecord(twin));
  twin->Release();
  ASSERT_TRUE(records.WriteFile(file_));
  CServerRecords again;
  CServerLiveness quiet;
  again.ReadFile(file_, true, quiet);  // with a proxy: names are not resolved here
  EXPECT_EQ(again.Hosts(),
            (std::vector<std::string>{"10.0.0.7", "news.example", "nowhere.example", "10.9.9.9"}));
  EXPECT_TRUE(quiet.Snapshot().empty());
}

TEST_F(ServerListTest, MissingOrDamagedFileAddsNothing) {
  CServerRecords records;
  CServerLiveness liveness;
  records.ReadFile(file_, false, liveness);
  EXPECT_EQ(records.Count(), 0u);
  // A negative count is checked through the last expectation: it adds no host to the same records.
  sandbox_.WriteFile("bin/MorvexServer.ini", "[ServerCnfig]\nServerCount=-5\n");
  records.ReadFile(file_, false, liveness);
  // The count is far beyond the names present and index 0 is missing. The gap is skipped, and the
  // host at index 1 is still found.
  sandbox_.WriteFile("bin/MorvexServer.ini",
                     "[ServerCnfig]\nServerCount=2000000000\nServerName_1=10.0.0.1\n");
  records.ReadFile(file_, false, liveness);
  EXPECT_EQ(records.Hosts(), std::vector<std::string>{"10.0.0.1"});
}

// Next(nullptr) gives the first record, and each record returned carries a reference that the
// caller must release.
TEST_F(ServerListTest, NextRotatesAndWrapsAround) {
  CServerRecords records;
  for (const char* h : {"a", "b", "c"}) records.AddRecord(new CServerRecord(h));
  CServerRecord* r = records.Next(nullptr);
  std::string seen;
  for (int i = 0; i < 4; ++i) {
    seen += r->Host();
    // The successor is fetched before the current record is released, since Next needs that record
    // to find its place.
    CServerRecord* n = records.Next(r);
    r->Release();
    r = n;
  }
  // Four steps over three records collect a, b, c, a; the loop ends holding b, which is released
  // here.
  r->Release();
  EXPECT_EQ(seen, "abca");
  EXPECT_EQ(records.FindAddress("missing"), 0u);
}

TEST(ServerLiveness, SelectFindsAnotherServerOnTheSamePort) {
  CServerLiveness l;
  const uint16_t port = htons(16000);
  l.Add(Ip("10.0.0.1"), port);
  l.Add(Ip("10.0.0.1"), port);
  l.Add(Ip("10.0.0.2"), port);
  EXPECT_EQ(l.Snapshot().size(), 2u);
  uint32_t a = 0;
  uint16_t p = 0;
  EXPECT_FALSE(l.Select(a, p));
  l.MarkAlive(Ip("10.0.0.1"), port);
  l.MarkAlive(Ip("10.0.0.2"), port);
  EXPECT_TRUE(l.Select(a, p));
  EXPECT_EQ(a, Ip("10.0.0.1"));
  // From the first server the other one is chosen, although both listen on 16000.
  EXPECT_TRUE(l.Select(a, p));
  EXPECT_EQ(a, Ip("10.0.0.2"));
  EXPECT_EQ(p, port);
}

// Rounds are counted in Tick calls, not in clock time: the first call probes, the next four do
// not, and the sixth probes again.
TEST(ServerLiveness, ProbesTwoPerRoundEveryFifthTick) {
  morvex::test::VirtualClockGuard clock;
  CServerLiveness l;
  const uint16_t port = htons(16000);
  l.Add(0, port);  // unresolved: never contacted
  l.Add(Ip("10.0.0.1"), port);
  l.Add(Ip("10.0.0.2"), port);
  l.Add(Ip("10.0.0.3"), port);
  RecordingProber prober;
  l.Tick(prober);
  ASSERT_EQ(prober.sent.size(), 2u);
  EXPECT_EQ(prober.sent[0].first, Ip("10.0.0.1"));
  EXPECT_EQ(prober.sent[1].first, Ip("10.0.0.2"));
  for (int i = 0; i < 4; ++i) l.Tick(prober);
  EXPECT_EQ(prober.sent.size(), 2u);
  l.Tick(prober);
  EXPECT_EQ(prober.sent.size(), 4u);
  // A send that fails does not count as a probe.
  prober.accept = false;
  // The fifth of these calls is the next round. Refused sends do not use up its limit of two, so
  // all three resolved servers are tried and the count goes from 4 to 7.
  for (int i = 0; i < 5; ++i) l.Tick(prober);
  EXPECT_EQ(prober.sent.size(), 7u);
}

TEST(ServerLiveness, SilentProbedServerRestsThenIsProbedAgain) {
  morvex::test::VirtualClockGuard clock;
  CServerLiveness l;
  const uint32_t a = Ip("10.0.0.1");
  const uint16_t port = htons(16000);
  l.Add(a, port);
  RecordingProber prober;
  l.Tick(prober);  // probed
  l.MarkAlive(a, port);
  EXPECT_TRUE(l.IsAlive(a, port));
  // No MarkAlive follows the one above, so these ticks count as silence; fifteen of them are still
  // tolerated.
  for (int i = 0; i < 15; ++i) l.Tick(prober);
  EXPECT_TRUE(l.IsAlive(a, port));
  EXPECT_FALSE(l.Snapshot()[0].down);
  l.Tick(prober);  // sixteenth tick without an answer
  EXPECT_FALSE(l.IsAlive(a, port));
  EXPECT_TRUE(l.Snapshot()[0].down);

  const size_t before = prober.sent.size();
  // Thirty ticks would cover six rounds, yet nothing is sent: the rest is measured by the clock,
  // which has not been advanced.
  for (int i = 0; i < 30; ++i) l.Tick(prober);
  EXPECT_EQ(prober.sent.size(), before);
  clock.Advance(601 * 1000);
  // Six ticks in a row are sure to contain a probing round, wherever the five-tick count stands.
  for (int i = 0; i < 6; ++i) l.Tick(prober);
  EXPECT_GT(prober.sent.size(), before);
  // `down` is cleared although no answer has come: the end of the rest lifts it, not a sign of
  // life.
  EXPECT_FALSE(l.Snapshot()[0].down);
}

TEST(LocalAddress, EmptyNameResolvesToNothingAtOnce) {
  lanyard::ResetLocalAddressCache();
  // Set beforehand to show that an empty name returns without touching the flag, unlike the
  // cancelled lookup in the next test, which leaves it false.
  lanyard::SetResolutionTimedOut(true);
  CIPParser parser;
  EXPECT_EQ(parser.ResolveHost(""), 0u);
  EXPECT_TRUE(lanyard::ResolutionTimedOut());
  lanyard::ResetLocalAddressCache();
}

TEST(LocalAddress, ResolverTimesOutUnderTheVirtualClockAndCanBeCancelled) {
  morvex::test::VirtualClockGuard clock;
  lanyard::ResetLocalAddressCache();
  // Shared with the resolver threads, which outlive the test once left detached.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Waits in real time, so advancing the virtual clock never lets it finish; only `release` does.
  plat::SetResolver([release](const std::string&, uint32_t* out) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *out = plat::inet_addr("10.0.0.1");
    return 0;
  });
  // Starts at 1 so that the 0 expected later proves the lookup stored its failure.
  std::atomic<uint32_t> result{1};
  std::atomic<bool> done{false};
  // The lookup blocks its caller, so it runs on its own thread while this one moves the clock.
  std::thread t([&] {
    result = ResolveHostOnce("slow.example");
    done = true;
  });
  // The resolver's 25 s limit, then the 500 ms its stop waits for the hung thread.
  ASSERT_TRUE(clock.AdvanceUntil([&] { return done.load(); }, 1000, 60000));
  t.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_TRUE(lanyard::ResolutionTimedOut());

  done = false;
  uint64_t started = clock.Now();
  std::thread c([&] {
    result = ResolveHostOnce("slow.example", true);
    done = true;
  });
  // The cancel must meet a lookup that is already waiting; sent earlier, it could find nothing
  // pending.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  CIPParser::CancelPending();
  ASSERT_TRUE(clock.AdvanceUntil([&] { return done.load(); }, 100, 5000));
  c.join();
  // Staying under 5 s of virtual time tells the cancel apart from the 25 s limit.
  EXPECT_LT(clock.Now() - started, 5000u);
  EXPECT_EQ(result.load(), 0u);
  // A cancelled lookup does not count as timed out, and the flag left by the first lookup is gone.
  EXPECT_FALSE(lanyard::ResolutionTimedOut());
  *release = true;
  plat::SetResolver({});
  lanyard::ResetLocalAddressCache();
}

}  // namespace
