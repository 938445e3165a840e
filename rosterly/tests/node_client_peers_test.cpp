// Two users in two processes through the operator emulator: this process is alice, node_peer is
// bob. A message goes through the server while no tunnel is open, then over the tunnel once both
// sides have opened it, and a message to a user who is no friend goes to the address given.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lanyard/TunnalManager.h"
#include "platform/socket.h"
#include "rosterly/tests/node_rig.h"
#include "testing/check_or.h"
#include "testing/command.h"
#include "testing/netns.h"

namespace {

namespace fs = std::filesystem;
using rosterly_test::NodeRig;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TunnelOpen(const char* name) {
  CUDPTunnal* t = CTunnalManager::Instance().Find(name, 0);
  if (t == nullptr) return false;
  const bool open = t->IsContacted();
  t->Release();
  return open;
}

// Relay frames through the server that carry a message 310 (its code, low byte first).
int RelayedMessages(NodeRig& rig) { return rig.em.CountFrames({"\"code\": 104,", "[215, \"3601"}); }

int MessagesBetweenTwoProcesses() {
  // Each client reaches the server at an address of its own and binds its tunnel socket to
  // another: to the server they look like two hosts behind two NATs.
  CHECK_OR(morvex::test::RunShell("ip route add local 127.0.0.11/32 dev lo table local && "
                                  "ip route add local 127.0.0.12/32 dev lo table local")
                   .exitCode == 0,
           1);
  // Real time: bob's timers run on it.
  NodeRig rig;
  rig.serverHost = "127.0.0.11";
  rig.localAddr = "127.0.0.2";
  rig.emulatorArgs = {"--bind", "0.0.0.0", "--udp-port", "16000"};
  CHECK_OR(rig.Start(), 2);
  CHECK_OR(rig.WaitContacted(), 3);
  user_base_info info = rosterly_test::LoginRecord("alice", "apw");
  CHECK_OR(rig.OnGui([&] { return rig.client.Login(info, 0, CNodeClient::kPumpWait); }) ==
               CNodeClient::kLoggedInResult,
           4);

  const fs::path events = rig.sandbox.Root() / "bob.events";
  morvex::test::ChildProcess bob;
  const fs::path peer = fs::read_symlink("/proc/self/exe").parent_path() / "node_peer";
  CHECK_OR(bob.Start({peer.string(), "bob", "bpw", events.string(), "127.0.0.12", "127.0.0.3"},
                     (rig.sandbox.Root() / "bob.log").string()),
           5);
  auto bobSaw = [&](const std::string& line) {
    return rig.Until([&] { return ReadAll(events).find(line + "\n") != std::string::npos; }, 600000);
  };
  CHECK_OR(bobSaw("login 16385"), 6);
  // bob's login reaches us as his presence: our side of the tunnel is made.
  CHECK_OR(rig.Until([&] { return rig.events.Count("2001/bob") == 1; }), 7);
  CHECK_OR(CTunnalManager::Instance().Count() == 1 && !TunnelOpen("bob"), 8);

  // bob has no tunnel yet: through the server.
  // A text without a wire form is not sent, and the caller hears so.
  CHECK_OR(rig.OnGui([&] {
    const std::string tooLong(65536, 'x');
    return rig.client.SendIMText(rig.client.FindFriend("bob"), tooLong.c_str(), "font") ? 1 : 0;
  }) == 0,
           9);
  CHECK_OR(rig.OnGui([&] {
    return rig.client.SendIMText(rig.client.FindFriend("bob"), "one", "font") ? 1 : 0;
  }) == 1,
           9);
  CHECK_OR(bobSaw("310/alice>one"), 10);
  CHECK_OR(RelayedMessages(rig) == 1, 11);

  // Told that alice is online, bob makes his side; once open, messages go around the server.
  CHECK_OR(rig.em.Command("im-presence 349 alice").rfind("ok", 0) == 0, 12);
  if (!rig.Until([&] { return TunnelOpen("bob"); }, 600000)) {
    std::fprintf(stderr, "stats %s\nbob: %s\nboblog %s\n", rig.em.Command("tunnelstats").c_str(),
                 ReadAll(events).c_str(), ReadAll(rig.sandbox.Root() / "bob.log").c_str());
    return 13;
  }
  rig.OnGui([&] {
    rig.client.SendIMText(rig.client.FindFriend("bob"), "two", "font");
    return 0;
  });
  CHECK_OR(bobSaw("310/alice>two"), 14);
  CHECK_OR(RelayedMessages(rig) == 1, 15);

  // To a user who is no friend, at the address given: here bob's link as the server sees it.
  // (The server relays it; the tunnel is bob's, not dave's.)
  const std::string online = rig.em.Command("im-online");
  const size_t at = online.find("\"bob\": [\"");
  CHECK_OR(at != std::string::npos, 16);
  const size_t hostStart = at + 9;
  const size_t hostEnd = online.find('"', hostStart);
  const std::string host = online.substr(hostStart, hostEnd - hostStart);
  const int port = std::atoi(online.c_str() + online.find(',', hostEnd) + 1);
  char stranger[] = "dave";
  rig.OnGui([&] {
    rig.client.SendIMTextByName(stranger, "three", "", plat::inet_addr(host.c_str()),
                                htons(static_cast<uint16_t>(port)));
    return 0;
  });
  CHECK_OR(bobSaw("310/alice>three"), 17);
  CHECK_OR(RelayedMessages(rig) == 2, 18);

  // alice logs in somewhere else: the server turns this link away, and we stay out. (bob leaves
  // first: a host has room for two clients' server sockets.)
  std::ofstream(events.string() + ".stop").put('\n');
  CHECK_OR(rig.Until([&] { return rig.em.Command("im-online").find("bob") == std::string::npos; }), 19);
  // His link gone, he is offline to us and his tunnel closes.
  CHECK_OR(rig.Until([&] { return rig.events.Count("2001/bob") == 2; }), 24);
  CHECK_OR(CTunnalManager::Instance().Count() == 0, 25);
  const fs::path second = rig.sandbox.Root() / "alice2.events";
  morvex::test::ChildProcess elsewhere;
  CHECK_OR(elsewhere.Start({peer.string(), "alice", "apw", second.string(), "127.0.0.12", "127.0.0.4"},
                           (rig.sandbox.Root() / "alice2.log").string()),
           20);
  CHECK_OR(rig.Until([&] { return rig.events.Count("2006/600") == 1; }), 21);
  CHECK_OR(rig.Until([&] { return ReadAll(second).find("login 16385\n") != std::string::npos; }), 22);
  CHECK_OR(rig.events.Count("2006/601") == 0 && rig.em.CountFrames({"\"code\": 304,", "127.0.0.11"}) == 1,
           23);

  std::ofstream(second.string() + ".stop").put('\n');
  return 0;
}

TEST(NodeClientPeers, MessagesThroughTheServerThenOverTheTunnel) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(MessagesBetweenTwoProcesses), 0);
}

}  // namespace
