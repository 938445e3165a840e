// Query sessions against three operator emulators, the current server and two more servers that
// support multi-server queries, on the fixed ports inside a fresh network namespace, over UDP and
// over TCP: the init exchange asked again while the server withholds or refuses its answer, a
// session sent to every server at once, and a stepwise session that collects each server's
// results block by block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommLayProxy.h"
#include "lanyard/MultiQuerySessionPool.h"
#include "lanyard/Request.h"
#include "platform/socket.h"
#include "scrivener/TraceManager.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/sandbox.h"
#include "testing/virtual_clock.h"

namespace {

constexpr uint16_t kQuery = 1402;
constexpr auto kQueryRsp = static_cast<COMM_CONST::_cmd_code>(1403);

// Keeps the results of every reply in arrival order.
class ResultOwner : public CResponseHander {
 public:
  RSPTYPE HandleRsp(const CCommFrame*, const CCommFrame* reply, unsigned long) override {
    std::lock_guard<std::mutex> g(m_);
    CCommFrame::Cursor c;
    const unsigned char* v = nullptr;
    uint32_t n = 0;
    while (reply->NextAttributeByType(COMM_CONST::E164NAME, c, v, n)) {
      results_.emplace_back(reinterpret_cast<const char*>(v), n);
    }
    ++replies_;
    return 1;
  }
  void OnRequestReSended(const CCommFrame*) override {}
  void OnRequestRetryTimeOut(const CCommFrame*) override {}
  int Replies() {
    std::lock_guard<std::mutex> g(m_);
    return replies_;
  }
  std::vector<std::string> Results() {
    std::lock_guard<std::mutex> g(m_);
    return results_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    results_.clear();
    replies_ = 0;
  }

 private:
  std::mutex m_;
  std::vector<std::string> results_;
  int replies_ = 0;
};

std::vector<std::string> Names(const char* server, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::string(server) + ":" + std::to_string(i));
  return out;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Over TCP the other servers are reached through the current one, which relays.
int SessionsAgainstThreeServers(bool tcp) {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  morvex::test::Emulator a, b, c;
  const std::vector<std::string> query = {"--query-code", std::to_string(kQuery)};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), query.begin(), query.end());
    return args;
  };
  // The current server lists itself, one server twice, and a third.
  CHECK_OR(a.Start(with({tcp ? "--tcp-port" : "--udp-port", "16000", "--pool-init", "withhold",
                         "--pool-servers", "127.0.0.1:16000,127.0.0.2:16000,127.0.0.2:16000,127.0.0.3:16000",
                         "--query-results", "6", "--query-name", "a"}),
                   16093, (sandbox.Root() / "a.log").string()),
           2);
  CHECK_OR(b.Start(with({"--bind", "127.0.0.2", "--udp-port", "16000", "--query-results", "3", "--query-name",
                         "b"}),
                   16092, (sandbox.Root() / "b.log").string()),
           3);
  CHECK_OR(c.Start(with({"--bind", "127.0.0.3", "--udp-port", "16000", "--query-results", "5", "--query-name",
                         "c"}),
                   16091, (sandbox.Root() / "c.log").string()),
           4);

  CCommLayProxy* proxy = CCommLayProxy::instance();
  void* out = nullptr;
  CHECK_OR(proxy->QueryAdvanceInterface(0, &out) == 1, 5);
  auto* sessions = static_cast<CAbsMultiQuerySessionPool*>(out);
  CMultiQuerySessionPool& pool = CMultiQuerySessionPool::Instance();
  CHECK_OR(sessions == static_cast<CAbsMultiQuerySessionPool*>(&pool), 6);

  proxy->AddServer("127.0.0.1", 16000);
  proxy->SetFirstConnServer("127.0.0.1", 16000);
  CHECK_OR(proxy->StartUp(tcp) == 1, 7);
  CHECK_OR(clock.AdvanceUntil([&] { return proxy->IsContacted(); }, 100, 30000), 8);

  // Unanswered, the init request goes out again; once answered the servers are known, each once.
  CHECK_OR(clock.AdvanceUntil(
               [&] {
                 return a.CountFrames({"\"code\": 3702,", "[2152, \"02\"]"}) >= 2;
               },
               100, 60000),
           9);
  CHECK_OR(pool.State() != CMultiQuerySessionPool::kReady, 10);
  // A refusal is no answer either: the next one is asked for after the wait.
  CHECK_OR(a.Command("pool-init fail").rfind("ok", 0) == 0, 28);
  CHECK_OR(clock.AdvanceUntil([&] { return a.CountFrames({"\"code\": 3702,"}) >= 4; }, 100, 60000), 29);
  CHECK_OR(pool.State() != CMultiQuerySessionPool::kReady && pool.SupportingServers().empty(), 30);
  CHECK_OR(a.Command("pool-init answer").rfind("ok", 0) == 0, 11);
  CHECK_OR(clock.AdvanceUntil([&] { return pool.State() == CMultiQuerySessionPool::kReady; }, 100, 60000),
           12);
  CHECK_OR(pool.SupportingServers() ==
               (std::vector<uint32_t>{plat::inet_addr("127.0.0.1"), plat::inet_addr("127.0.0.2"),
                                      plat::inet_addr("127.0.0.3")}),
           13);

  // At once to every server: each answers with all it holds.
  ResultOwner owner;
  for (auto* e : {&a, &b, &c}) e->Command("clear");
  const int broadcast = sessions->StartAsyncSession(CRequest::BuildRequest(
      new CCommFrame(kQuery, static_cast<uint32_t>(GetSerialNumber())), kQueryRsp, &owner, 0, false));
  CHECK_OR(broadcast > 0, 14);
  CHECK_OR(clock.AdvanceUntil([&] { return owner.Replies() == 3; }, 1, 2000), 15);
  std::vector<std::string> got = owner.Results();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = Names("a", 6);
  for (auto& n : Names("b", 3)) want.push_back(n);
  for (auto& n : Names("c", 5)) want.push_back(n);
  CHECK_OR(got == want, 16);
  for (auto* e : {&a, &b, &c}) CHECK_OR(e->CountFrames({"\"code\": 1402,"}) >= 1, 17);
  sessions->EndSession(broadcast);

  // Block by block, four at a time, from the current server to the last: each request asks
  // for the block that follows the last answer, with one position and one count.
  owner.Clear();
  for (auto* e : {&a, &b, &c}) e->Command("clear");
  const int stepwise = sessions->StartSyncSession(
      CRequest::BuildRequest(new CCommFrame(kQuery, static_cast<uint32_t>(GetSerialNumber())), kQueryRsp,
                             &owner, 0, false),
      4);
  CHECK_OR(stepwise > 0, 18);
  int answered = 0;
  for (int step = 0; step < 10; ++step) {
    CHECK_OR(clock.AdvanceUntil([&] { return owner.Replies() == answered + 1; }, 1, 2000), 19);
    ++answered;
    const int next = sessions->QueryNext(stepwise);
    if (next == 0) break;
    CHECK_OR(next == 1, 20);
  }
  CHECK_OR(answered == 5, 21);
  want = Names("a", 6);
  for (auto& n : Names("b", 3)) want.push_back(n);
  for (auto& n : Names("c", 5)) want.push_back(n);
  if (owner.Results() != want) {
    for (auto& r : owner.Results()) std::fprintf(stderr, "%s ", r.c_str());
    std::fprintf(stderr, "\n");
  }
  CHECK_OR(owner.Results() == want, 22);
  for (auto* e : {&a, &b, &c}) {
    const std::string frames = e->Command("frames");
    CHECK_OR(Occurrences(frames, "[2010, ") == static_cast<size_t>(e->CountFrames({"\"code\": 1402,"})), 23);
    CHECK_OR(Occurrences(frames, "[2011, \"0400\"]") == Occurrences(frames, "[2010, "), 24);
  }
  CHECK_OR(a.CountFrames({"\"code\": 1402,", "[2010, \"0400\"]"}) >= 1, 25);
  CHECK_OR(c.CountFrames({"\"code\": 1402,", "[2010, \"0400\"]"}) >= 1, 26);
  sessions->EndSession(stepwise);

  CHECK_OR(morvex::test::ShutdownUnderVirtualClock(clock), 27);
  return 0;
}

TEST(SessionPoolLink, InitBroadcastAndStepwiseSessionsAgainstThreeServersOverUdp) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return SessionsAgainstThreeServers(false); }), 0);
}

TEST(SessionPoolLink, InitBroadcastAndStepwiseSessionsAgainstThreeServersOverTcp) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return SessionsAgainstThreeServers(true); }), 0);
}

}  // namespace
