// The node client against the operator emulator over the TCP link, in a network namespace of its
// own: login and its failures, the background login after a lost link and none after a kick,
// the account operations, the friend list, presence and friendship.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lanyard/TunnalManager.h"
#include "rosterly/tests/node_rig.h"
#include "testing/check_or.h"
#include "testing/netns.h"

namespace {

using rosterly::CopyGbkText;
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
  // Blocking is for threads other than the window's; there it waits by pumping instead.
  CHECK_OR(rig.OnGui([&] { return rig.client.Logout(); }) == 1, 50);
  {
    user_base_info info = LoginRecord("alice", "apw");
    std::atomic<int> blocked{0};
    std::thread other([&] { blocked = rig.client.Login(info, 0, CNodeClient::kBlockingWait); });
    CHECK_OR(rig.Until([&] { return blocked.load() != 0; }), 51);
    other.join();
    CHECK_OR(blocked.load() == CNodeClient::kLoggedInResult, 52);
    auto onWindow = rig.OnGui([&] { return rig.client.Login(info, 0, CNodeClient::kBlockingWait); });
    CHECK_OR(onWindow == CNodeClient::kLoggedInResult, 53);
  }
  {
    user_base_info info = LoginRecord("alice", "apw");
    auto r = rig.OnGui([&] { return rig.client.Login(info, 0, CNodeClient::kNoWait); });
    CHECK_OR(r == 1, 54);
  }
  // The answer to the last one logs in in the background.
  CHECK_OR(rig.Until([&] { return rig.client.LoginState() == CNodeClient::kLoggedIn; }), 60);
  CHECK_OR(std::strcmp(rig.proxy->GetE164Name(), "alice") == 0, 61);
  CHECK_OR(rig.proxy->GetUserID() == 1001, 62);
  CHECK_OR(rig.client.QueryOEMInfo().oemCode == 77, 63);
  CHECK_OR(std::strcmp(rig.client.QueryOEMInfo().siteAddress, "http://site.example") == 0, 64);
  // Every successful login asks for the friend list at once.
  CHECK_OR(rig.Until([&] { return Frames(rig, 308) == 4; }), 65);
  CHECK_OR(rig.Until([&] { return rig.client.friends().size() == 2; }), 66);
  CHECK_OR(rig.Until([&] { return rig.events.Count("2004/0") == 4; }), 67);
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

// Message record: bob to alice, no time, "after".
constexpr const char* kMessageAfterReply = "0305000005626f62616c6963656166746572";

// A reply that comes after the wait gave up must not log in behind the failure reported.
int LateLoginReply() {
  morvex::test::VirtualClockGuard clock;
  NodeRig rig(clock);
  CHECK_OR(rig.Start(), 2);
  CHECK_OR(rig.WaitContacted(), 3);
  // The reply is held at the emulator until the wait has given up, then sent.
  CHECK_OR(rig.em.Command("im-hold 305").rfind("ok", 0) == 0, 4);
  user_base_info info = LoginRecord("alice", "apw");
  CHECK_OR(rig.OnGui([&] { return rig.client.Login(info, 0, CNodeClient::kPumpWait); }) == -2, 5);
  CHECK_OR(rig.client.LoginState() == CNodeClient::kFailed, 7);
  const std::string released = rig.em.Command("im-release 305");
  if (released.rfind("ok ", 0) != 0 || released == "ok 0")
    std::fprintf(stderr, "release: %s\n", released.c_str());
  CHECK_OR(released.rfind("ok ", 0) == 0 && released != "ok 0", 6);
  // Frames of the link are handled one after another: a message pushed behind the late reply
  // shows once the reply has been handled.
  CHECK_OR(rig.em.Command(std::string("im-push 310 to=alice 203:") + kMessageAfterReply).rfind("ok", 0) == 0,
           8);
  CHECK_OR(rig.Until([&] { return rig.events.Count("310/bob>after") == 1; }), 9);
  CHECK_OR(rig.client.LoginState() == CNodeClient::kFailed && !rig.proxy->IsSysReady(), 10);
  // The server has everything sent before the answer to a later question: no friend list asked.
  auto asked = rig.OnGui([&] { return rig.client.CheckUserExistent("bob"); });
  CHECK_OR(asked == 2, 11);
  CHECK_OR(Frames(rig, 308) == 0, 12);
  return 0;
}

// Logout while the login request is out: the login ends as cancelled and the server hears of the
// logout under the name the login was for.
int LogoutWhileLoginSent() {
  morvex::test::VirtualClockGuard clock;
  NodeRig rig(clock);
  CHECK_OR(rig.Start(), 2);
  CHECK_OR(rig.WaitContacted(), 3);
  CHECK_OR(rig.em.Command("im-withhold 304 on").rfind("ok", 0) == 0, 4);
  user_base_info info = LoginRecord("alice", "apw");
  auto pending = rig.Begin([&] { return rig.client.Login(info, 0, CNodeClient::kPumpWait); });
  CHECK_OR(rig.Until([&] { return Frames(rig, 304) == 1; }), 5);
  CHECK_OR(rig.client.LoginState() == CNodeClient::kLoginSent, 6);
  rig.Post([&] { rig.client.Logout(); });
  auto r = rig.Finish(pending);
  CHECK_OR(r == -3 && rig.client.LoginState() == CNodeClient::kIdle, 7);
  CHECK_OR(rig.Until([&] {
    return rig.em.CountFrames({"\"code\": 306,", "[200, \"616c696365\"]"}) == 1;
  }),
           8);
  CHECK_OR(!rig.proxy->IsSysReady(), 9);
  return 0;
}

TEST(NodeClientLink, LogoutWhileTheLoginIsSentCancelsIt) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LogoutWhileLoginSent), 0);
}

TEST(NodeClientLink, LateLoginReplyDoesNotLogIn) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LateLoginReply), 0);
}

TEST(NodeClientLink, LoginOutcomes) { EXPECT_EQ(morvex::test::RunInNetNamespace(LoginOutcomes), 0); }
TEST(NodeClientLink, LoginWithoutServerEndsAtTheContactLimitOrByLogout) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LoginWithoutServer), 0);
}

}  // namespace

namespace {

int LoggedIn(NodeRig& rig, const char* user = "alice", const char* password = "apw") {
  user_base_info info = LoginRecord(user, password);
  auto r = rig.OnGui([&] { return rig.client.Login(info, 0, CNodeClient::kPumpWait); });
  return r.value_or(0);
}

int LinkLossAndKick() {
  morvex::test::VirtualClockGuard clock;
  NodeRig rig(clock);
  CHECK_OR(rig.Start(), 2);
  CHECK_OR(rig.WaitContacted(), 3);
  CHECK_OR(LoggedIn(rig) == CNodeClient::kLoggedInResult, 4);
  CHECK_OR(rig.Until([&] { return rig.events.Count("2004/0") == 1; }), 17);
  rig.events.Clear();

  // A lost link: 601, and once it is back, one login in the background and 0.
  CHECK_OR(rig.em.Command("drop").rfind("ok", 0) == 0, 5);
  CHECK_OR(rig.Until([&] { return rig.events.Count("2006/0") == 1; }, 120000), 6);
  CHECK_OR(rig.Until([&] { return rig.client.LoginState() == CNodeClient::kLoggedIn; }), 7);
  std::vector<std::string> links;
  for (const auto& e : rig.events.All()) {
    if (e.rfind("2006/", 0) == 0) links.push_back(e);
  }
  CHECK_OR((links == std::vector<std::string>{"2006/601", "2006/0"}), 8);
  CHECK_OR(rig.events.Count("2006/601") == 1, 9);
  CHECK_OR(Frames(rig, 304) == 2, 10);
  CHECK_OR(rig.Until([&] { return Frames(rig, 308) == 2; }), 11);

  // Logged in elsewhere: 600 once, and no login of ours follows.
  rig.events.Clear();
  CHECK_OR(rig.em.Command("notice 348 kill").rfind("ok", 0) == 0, 12);
  CHECK_OR(rig.Until([&] { return rig.events.Count("2006/600") == 1; }), 13);
  const uint64_t kicked = clock.Now();
  rig.Until([&] { return clock.Now() - kicked >= 40000; }, 45000);
  CHECK_OR(rig.events.Count("2006/600") == 1, 14);
  CHECK_OR(rig.events.Count("2006/601") == 0, 15);
  CHECK_OR(Frames(rig, 304) == 2, 16);
  return 0;
}

int AccountOperations() {
  morvex::test::VirtualClockGuard clock;
  NodeRig rig(clock);
  CHECK_OR(rig.Start(), 2);
  CHECK_OR(rig.WaitContacted(), 3);

  // Registration: the status, and the additional code where the server gives one.
  struct Register {
    const char* status;
    const char* extra;
    int expected;
  };
  const Register registers[] = {
      {"0", "off", 1}, {"3", "off", -3}, {"4", "7", 7}, {"3", "5", 5}, {"9", "off", -1}};
  int code = 10;
  for (const Register& c : registers) {
    rig.em.Command(std::string("im-status 303 ") + c.status + " taken");
    rig.em.Command(std::string("im-extra 303 ") + c.extra);
    account_info fresh;
    CopyGbkText(fresh.e164Name, sizeof fresh.e164Name, "erin");
    CopyGbkText(fresh.password, sizeof fresh.password, "epw");
    auto r = rig.OnGui([&] { return rig.client.Regisiter(fresh, 0); });
    CHECK_OR(r.has_value() && *r == c.expected, code);
    ++code;
  }
  rig.em.Command("im-status 303 off");
  rig.em.Command("im-extra 303 off");

  struct Check {
    const char* name;
    int expected;
  };
  for (const Check& c : {Check{"bob", 2}, Check{"nobody", 1}}) {
    auto r = rig.OnGui([&] { return rig.client.CheckUserExistent(c.name); });
    CHECK_OR(r.has_value() && *r == c.expected, code);
    ++code;
  }

  CHECK_OR(LoggedIn(rig) == CNodeClient::kLoggedInResult, 30);
  account_info out;
  // Own record: asked once, then from what is loaded, without the secrets.
  auto own = rig.OnGui([&] { return rig.client.QueryUserInfo(&out, nullptr, 0); });
  CHECK_OR(own.has_value() && *own == 1 && std::strcmp(out.nickName, "Ali") == 0, 31);
  CHECK_OR(std::strcmp(out.city, "Hangzhou") == 0 && out.password[0] == '\0' && out.pwdAnswer[0] == '\0', 32);
  CHECK_OR(rig.client.OwnAccount().password[0] != '\0', 33);
  const int asked = Frames(rig, 353);
  own = rig.OnGui([&] { return rig.client.QueryUserInfo(&out, nullptr, 0); });
  CHECK_OR(own == 1 && Frames(rig, 353) == asked, 34);
  char bob[] = "bob";
  auto other = rig.OnGui([&] { return rig.client.QueryUserInfo(&out, bob, 0); });
  CHECK_OR(other == 1 && std::strcmp(out.nickName, "Bobby") == 0 && std::strcmp(out.e164Name, "bob") == 0,
           35);
  // A failed query of another user is a failure, not bob's record again.
  char nobody[] = "nobody";
  account_info none;
  auto failed = rig.OnGui([&] { return rig.client.QueryUserInfo(&none, nobody, 0); });
  CHECK_OR(failed == -1 && none.e164Name[0] == '\0', 36);

  // Passwords and their protection.
  char oldPw[] = "apw", newPw[] = "apw2", wrong[] = "zzz";
  CHECK_OR(rig.OnGui([&] { return rig.client.UpdateUserPassword(wrong, newPw); }) == -1, 40);
  CHECK_OR(rig.OnGui([&] { return rig.client.UpdateUserPassword(oldPw, newPw); }) == 1, 41);
  CHECK_OR(std::strcmp(rig.client.OwnAccount().password, "apw2") == 0, 42);
  CHECK_OR(rig.em.Command("im-accounts").find("\"password\": \"apw2\"") != std::string::npos, 43);
  char q1[] = "q1", a1[] = "a1", q2[] = "q2", a2[] = "a2";
  CHECK_OR(rig.OnGui([&] { return rig.client.UpdatePasswordProtect(q2, a2, q1, a1); }) == -1, 44);
  CHECK_OR(rig.OnGui([&] { return rig.client.UpdatePasswordProtect(q1, a1, q2, a2); }) == 1, 45);
  CHECK_OR(std::strcmp(rig.client.OwnAccount().pwdQuestion, "q2") == 0, 46);
  char alice[] = "alice", buffer[32] = {};
  CHECK_OR(rig.OnGui([&] { return rig.client.ResetUserPassword(alice, q1, a1, buffer); }) == -1, 47);
  CHECK_OR(rig.OnGui([&] { return rig.client.ResetUserPassword(alice, q2, a2, buffer); }) == 1, 48);
  CHECK_OR(std::strcmp(buffer, "reset123") == 0, 49);
  CHECK_OR(std::strcmp(rig.client.OwnAccount().password, "reset123") == 0, 50);

  // Own data and presence.
  account_info changed = rig.client.OwnAccount();
  CopyGbkText(changed.nickName, sizeof changed.nickName, "Alicia");
  CHECK_OR(rig.OnGui([&] { return rig.client.UpdateUserInfo(changed); }) == 1, 51);
  CHECK_OR(std::strcmp(rig.client.OwnAccount().nickName, "Alicia") == 0, 52);
  char busy[] = "in a meeting";
  CHECK_OR(rig.OnGui([&] { return rig.client.ChangeUserState(NODE_BUSY, busy); }) == 1, 53);
  const int states = Frames(rig, 363);
  CHECK_OR(rig.OnGui([&] { return rig.client.ChangeUserState(NODE_BUSY, busy); }) == 1, 54);
  CHECK_OR(Frames(rig, 363) == states && rig.client.OwnState() == NODE_BUSY, 55);

  // A reply withheld past the wait's limit: -2.
  rig.em.Command("im-withhold 366 on");
  const uint64_t start = clock.Now();
  CHECK_OR(rig.OnGui([&] { return rig.client.CheckUserExistent("bob"); }) == -2, 56);
  CHECK_OR(clock.Now() - start >= 30000, 57);
  return 0;
}

TEST(NodeClientLink, LostLinkLogsInAgainAndAKickDoesNot) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LinkLossAndKick), 0);
}

TEST(NodeClientLink, AccountOperations) { EXPECT_EQ(morvex::test::RunInNetNamespace(AccountOperations), 0); }

}  // namespace

namespace {

// An account record's wire form in hex, for frames the emulator pushes.
std::string AccountHex(const char* name, const char* nick = "") {
  account_info record;
  CopyGbkText(record.e164Name, sizeof record.e164Name, name);
  CopyGbkText(record.nickName, sizeof record.nickName, nick);
  const unsigned char* data = nullptr;
  uint32_t length = 0;
  record.Encode(data, length);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint32_t i = 0; i < length; ++i) {
    hex += digits[data[i] >> 4];
    hex += digits[data[i] & 15];
  }
  return hex;
}

bool HasTunnel(const char* name) {
  CUDPTunnal* t = CTunnalManager::Instance().Find(name, 0);
  if (t != nullptr) t->Release();
  return t != nullptr;
}

int FriendsPresenceAndFriendship() {
  morvex::test::VirtualClockGuard clock;
  NodeRig rig(clock);
  CHECK_OR(rig.Start(), 2);
  CHECK_OR(rig.WaitContacted(), 3);
  CHECK_OR(LoggedIn(rig) == CNodeClient::kLoggedInResult, 4);
  CHECK_OR(rig.Until([&] { return rig.events.Count("2004/0") == 1; }), 5);
  auto friendState = [&](const char* name) {
    return *rig.OnGui([&] {
      CFriend* f = rig.client.FindFriend(name);
      return f != nullptr ? static_cast<int>(f->state) : -1;
    });
  };
  CHECK_OR(friendState("bob") == 0 && friendState("carol") == 0 && rig.client.friends().size() == 2, 6);
  CHECK_OR(!HasTunnel("carol"), 7);

  // Presence: online opens the tunnel, offline closes it; each tells the window.
  rig.em.Command("im-presence 349 carol");
  CHECK_OR(rig.Until([&] { return rig.events.Count("2001/carol") == 1; }), 10);
  CHECK_OR(friendState("carol") == 1 && HasTunnel("carol"), 11);
  rig.em.Command("im-presence 365 carol 2 lunch");
  CHECK_OR(rig.Until([&] { return rig.events.Count("2001/carol") == 2; }), 12);
  CHECK_OR(friendState("carol") == 2 && HasTunnel("carol"), 13);
  rig.em.Command("im-presence 350 carol");
  CHECK_OR(rig.Until([&] { return rig.events.Count("2001/carol") == 3; }), 14);
  CHECK_OR(friendState("carol") == 0 && !HasTunnel("carol"), 15);
  // Offline again: only the entry and the event.
  rig.em.Command("im-presence 350 carol");
  CHECK_OR(rig.Until([&] { return rig.events.Count("2001/carol") == 4; }), 16);
  // A state change without its state changes nothing; our own record is ignored.
  rig.em.Command("im-push 365 to=alice 104=bob 202:" + AccountHex("bob"));
  rig.em.Command("im-push 349 to=alice 104=alice 202:" + AccountHex("alice"));
  // An unknown user who comes online becomes a friend.
  rig.em.Command("im-push 349 to=alice 104=zed 202:" + AccountHex("zed"));
  CHECK_OR(rig.Until([&] { return rig.events.Count("2001/zed") == 1; }), 17);
  CHECK_OR(rig.events.Count("2001/bob") == 0 && rig.events.Count("2001/alice") == 0, 18);
  CHECK_OR(friendState("zed") == 1 && HasTunnel("zed") && rig.client.friends().size() == 3, 19);

  // Asked by dave; we accept and he is a friend.
  rig.em.Command("im-push 315 to=alice 104=dave 104=alice 244#0 243=hello");
  CHECK_OR(rig.Until([&] { return rig.events.Count("315/dave,alice,0,hello") == 1; }), 20);
  CHECK_OR(rig.OnGui([&] { return rig.client.ModifyFriendShipRespnose("dave", FRIEND_ADD, "", 1); }) == 1,
           21);
  CHECK_OR(friendState("dave") == 0, 22);
  CHECK_OR(
      rig.em.Command("im-accounts").find("\"friends\": [\"bob\", \"carol\", \"dave\"]") != std::string::npos,
      23);

  // Asking someone the server does not know fails; carol answers no, yan yes.
  CHECK_OR(rig.OnGui([&] { return rig.client.ModifyFriendShip("nobody", FRIEND_ADD, "hi"); }) == -1, 30);
  CHECK_OR(rig.OnGui([&] { return rig.client.ModifyFriendShip("carol", FRIEND_ADD, "hi"); }) == 1, 31);
  const size_t before = rig.client.friends().size();
  rig.em.Command("im-push 317 to=alice 104=carol 104=alice 244#0 116#0 243=no");
  CHECK_OR(rig.Until([&] { return rig.events.Count("317/carol,alice,0") == 1; }), 32);
  CHECK_OR(rig.client.friends().size() == before, 33);
  rig.em.Command("im-push 317 to=alice 104=yan 104=alice 244#0 116#1 235#3 202:" + AccountHex("yan") +
                 " 243=yes");
  CHECK_OR(rig.Until([&] { return rig.events.Count("317/yan,alice,1") == 1; }), 34);
  CHECK_OR(friendState("yan") == 3, 35);

  // Removal: a friend goes on success; a name that is no friend needs no request.
  const int asked = Frames(rig, 368);
  CHECK_OR(rig.OnGui([&] { return rig.client.ModifyFriendShip("nobody", FRIEND_REMOVE, ""); }) == 1, 40);
  CHECK_OR(Frames(rig, 368) == asked, 41);
  CHECK_OR(rig.OnGui([&] { return rig.client.ModifyFriendShip("bob", FRIEND_REMOVE, ""); }) == 1, 42);
  CHECK_OR(friendState("bob") == -1, 43);
  rig.em.Command("im-status 369 1");
  CHECK_OR(rig.OnGui([&] { return rig.client.ModifyFriendShip("carol", FRIEND_REMOVE, ""); }) == -1, 44);
  CHECK_OR(friendState("carol") == 0, 45);

  // A friend list of three records and two states: two friends, and the event all the same.
  rig.events.Clear();
  auto listed = rig.OnGui([&] {
    CCommFrame request(308, 1);
    CCommFrame reply(309, 1);
    reply.AddU32Attribute(100, 0);
    for (const char* n : {"f1", "f2", "f3"}) {
      account_info r;
      CopyGbkText(r.e164Name, sizeof r.e164Name, n);
      const unsigned char* data = nullptr;
      uint32_t length = 0;
      r.Encode(data, length);
      reply.AddAttribute(202, data, length);
    }
    reply.AddU8Attribute(235, 1);
    reply.AddU8Attribute(235, 0);
    reply.AddAttribute(243, "same", 4);
    const int result = rig.client.HandleRsp(&request, &reply, 0);
    return result * 100 + static_cast<int>(rig.client.friends().size());
  });
  CHECK_OR(listed == 102, 50);
  CHECK_OR(rig.events.Count("2004/0") == 1, 51);
  CHECK_OR(std::strcmp(rig.client.friends()[1]->stateText, "same") == 0, 52);
  return 0;
}

TEST(NodeClientLink, FriendsPresenceAndFriendship) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(FriendsPresenceAndFriendship), 0);
}

}  // namespace
