// The login from behind a masquerading NAT (testing/nat/topology.sh): the server sees, and
// reports back, the NAT's public address, while the login names the engine's private one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hawser/engine_utils.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/rendezvous_task.h"
#include "hawser/socket_dispatcher.h"
#include "hawser/task_manager.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "testing/command.h"
#include "testing/nat/nat_topology.h"
#include "testing/netns.h"
#include "testing/poll_until.h"

namespace hawser {
namespace {

constexpr uint16_t kListenPort = 26002;

int LoginBehindMasquerade() {
  morvex::test::NatTopology topo("masquerade");
  if (!topo.Built()) return 2;
  const std::string server = topo.Value("SERVER_ADDR"), client = topo.Value("CLIENT_A_ADDR"),
                    nat = topo.Value("CLIENT_A_NAT");
  const std::string ip = morvex::test::FindProgram("ip");
  if (ip.empty()) return 3;
  test::RendezvousEmulator emulator(server, 8081);
  // The engine lives behind the NAT; the emulator's control port is reached through it too.
  if (!morvex::test::EnterNamespace(topo.Value("CLIENT_A_NS"))) return 4;
  if (!emulator.Start({ip, "netns", "exec", topo.Value("SERVER_NS")})) return 5;

  Engine().trackerAddress = inet_addr(server.c_str());
  Engine().trackerPort = htons(8080);
  Engine().localIPv4 = inet_addr(client.c_str());
  Engine().listenPort = kListenPort;
  Engine().natType = 1;
  {
    std::lock_guard<std::mutex> g(Engine().textLock);
    Engine().peerId = "RiV0222-behindnat000";
  }
  CTaskMgr mgr;
  mgr.StartDispatchers();
  auto task = std::make_shared<CRendezvousTask>(mgr);
  if (task->Start() != 0) return 6;
  int result = 0;
  if (!morvex::test::PollUntil([] { return IsLoggedIn(); })) {
    result = 10;
  } else if (Engine().publicIPv4 != inet_addr(nat.c_str()) || Engine().publicPort != htons(kListenPort)) {
    result = 11;  // masquerade keeps the port
  } else if (emulator.Command("engine") != nat + ":" + std::to_string(kListenPort)) {
    result = 12;
  } else {
    // The login's local address (offset 28) is the private one.
    const std::string body = emulator.Command("lastbody 6001");
    in_addr local{};
    inet_pton(AF_INET, client.c_str(), &local);
    char hex[9];
    const auto* b = reinterpret_cast<const uint8_t*>(&local.s_addr);
    snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    if (body.size() < 2 * (28 - rdv::kHeaderSize) + 8 || body.substr(2 * (28 - rdv::kHeaderSize), 8) != hex)
      result = 13;
  }
  task->Stop();
  mgr.StopDispatchers();
  return result;
}

TEST(RendezvousNatTest, BehindAMasqueradeTheServerReportsThePublicAddress) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LoginBehindMasquerade), 0);
}

}  // namespace
}  // namespace hawser
