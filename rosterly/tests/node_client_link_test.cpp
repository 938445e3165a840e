// The node client against the operator emulator over the TCP link, in a network namespace of its
// own: login and its failures, the background login after a lost link and none after a kick,
// the account operations, the friend list, presence and friendship.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rosterly/tests/node_rig.h"
#include "testing/check_or.h"
#include "testing/netns.h"

namespace {

using rosterly_test::LoginRecord;
using rosterly_test::NodeRig;

int Frames(NodeRig& rig, int code) { return rig.em.CountFrames({"\"code\": " + std::to_string(code) + ","}); }

int LoginOutcomes() {
  morvex::test::VirtualClockGuard clock;
  NodeRig rig(clock);
  CHECK_OR(rig.Start(), 2);
  CHECK_OR(rig.WaitContacted(), 3);

  struct Case {
    const char* name;
    const char* user;
    const char* password;
    unsigned mode;
    int expected;
    int state;
  };
  const Case cases[] = {
      {"refused", "alice", "wrong", CNodeClient::kPumpWait, -1, CNodeClient::kFailed},
      {"logged in", "alice", "apw", CNodeClient::kPumpWait, CNodeClient::kLoggedInResult,
       CNodeClient::kLoggedIn},
      // The ready flag of the first login must not turn this refusal into a success.
      {"refused second login", "alice", "nope", CNodeClient::kPumpWait, -1, CNodeClient::kFailed},
      {"no wait", "alice", "apw", CNodeClient::kNoWait, 1, CNodeClient::kLoginSent},
  };
  int code = 10;
  for (const Case& c : cases) {
    std::fprintf(stderr, "case: %s\n", c.name);
    user_base_info info = LoginRecord(c.user, c.password);
    auto r = rig.OnGui([&] { return rig.client.Login(info, 0, c.mode); });
    CHECK_OR(r.has_value(), code + 1);
    CHECK_OR(*r == c.expected, code + 2);
    CHECK_OR(rig.client.LoginState() == c.state, code + 3);
    code += 10;
  }
  // The answer to the last one logs in in the background.
  CHECK_OR(rig.Until([&] { return rig.client.LoginState() == CNodeClient::kLoggedIn; }), 60);
  CHECK_OR(std::strcmp(rig.proxy->GetE164Name(), "alice") == 0, 61);
  CHECK_OR(rig.proxy->GetUserID() == 1001, 62);
  CHECK_OR(rig.client.QueryOEMInfo().oemCode == 77, 63);
  CHECK_OR(std::strcmp(rig.client.QueryOEMInfo().siteAddress, "http://site.example") == 0, 64);
  // Every successful login asks for the friend list at once.
  CHECK_OR(rig.Until([&] { return Frames(rig, 308) == 2; }), 65);
  CHECK_OR(rig.Until([&] { return rig.client.friends().size() == 2; }), 66);
  CHECK_OR(rig.events.Count("2004/0") == 2, 67);
  return 0;
}

int LoginWithoutServer() {
  morvex::test::VirtualClockGuard clock;
  NodeRig rig(clock);
  CHECK_OR(rig.Start(false), 2);
  user_base_info info = LoginRecord("alice", "apw");
  const uint64_t start = clock.Now();
  auto r = rig.OnGui([&] { return rig.client.Login(info, 0, CNodeClient::kPumpWait); });
  CHECK_OR(r.has_value() && *r == -2, 3);
  CHECK_OR(clock.Now() - start >= 60000, 4);
  CHECK_OR(rig.client.LoginState() == CNodeClient::kIdle, 5);
  // Logout while it waits for contact cancels it.
  auto pending = rig.Begin([&] { return rig.client.Login(info, 0, CNodeClient::kPumpWait); });
  const uint64_t begun = clock.Now();
  CHECK_OR(rig.Until([&] { return clock.Now() - begun >= 10000; }), 6);
  rig.Post([&] { rig.client.Logout(); });
  auto cancelled = rig.Finish(pending);
  CHECK_OR(cancelled.has_value() && *cancelled == -3, 7);
  CHECK_OR(clock.Now() - begun < 20000, 8);
  CHECK_OR(rig.client.LoginState() == CNodeClient::kIdle, 9);
  return 0;
}

TEST(NodeClientLink, LoginOutcomes) { EXPECT_EQ(morvex::test::RunInNetNamespace(LoginOutcomes), 0); }
TEST(NodeClientLink, LoginWithoutServerEndsAtTheContactLimitOrByLogout) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LoginWithoutServer), 0);
}

}  // namespace
