// The login from behind a masquerading NAT (testing/nat/topology.sh): the server sees, and
// reports back, the NAT's public address, while the login names the engine's private one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "hawser/engine_utils.h"
#include "hawser/network_parts.h"
#include "hawser/p2p_task.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/rendezvous_task.h"
#include "hawser/socket_dispatcher.h"
#include "hawser/task_manager.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "hawser/tests/test_folder.h"
#include "testing/command.h"
#include "testing/nat/nat_topology.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"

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

// Two engines behind one NAT: the server's peer list names the other one at our own public
// address, so a download keeps it as a neighbour (list C, never dialled over UDP), while a peer
// behind another NAT is taken for a UDP link at once.
int NeighbourBehindTheSameNat() {
  morvex::test::NatTopology topo("same-nat");
  if (!topo.Built()) return 2;
  const std::string server = topo.Value("SERVER_ADDR"), nat = topo.Value("CLIENT_A_NAT");
  const std::string ip = morvex::test::FindProgram("ip");
  if (ip.empty()) return 3;
  test::TestFolder folder;
  folder.UseAsEngineFolder();
  test::RendezvousEmulator emulator(server, 8081);
  if (!morvex::test::EnterNamespace(topo.Value("CLIENT_A_NS"))) return 4;
  if (!emulator.Start({ip, "netns", "exec", topo.Value("SERVER_NS")})) return 5;
  emulator.Command("addpeer RiV0222-neighbour000 2 " + nat + " 26005 " + topo.Value("CLIENT_B_ADDR") +
                   " 26005");
  emulator.Command("addpeer RiV0221-farawaypeer0 2 198.18.0.12 26006 10.2.0.2 26006");

  Engine().trackerAddress = inet_addr(server.c_str());
  Engine().trackerPort = htons(8080);
  Engine().localIPv4 = inet_addr(topo.Value("CLIENT_A_ADDR").c_str());
  Engine().listenPort = kListenPort;
  Engine().natType = 1;
  {
    std::lock_guard<std::mutex> g(Engine().textLock);
    Engine().peerId = "RiV0222-samenatengin";
  }
  InstallNetworkParts();
  CTaskMgr& mgr = CTaskMgr::Instance();
  mgr.StartDispatchers();
  StartRendezvous(mgr);
  std::vector<CP2PTask*> made;
  Factories().hash = [&made](const uint8_t h[20], const std::string& path) {
    auto t = std::make_shared<CP2PTask>(h, path);
    made.push_back(t.get());
    return t;
  };
  int result = 0;
  uint8_t hash[20];
  std::memset(hash, 0x5C, 20);
  if (!morvex::test::PollUntil([] { return IsLoggedIn(); })) {
    result = 10;
  } else if (Engine().publicIPv4 != inet_addr(nat.c_str())) {
    result = 11;
  } else if (!mgr.AddHashTask(hash, folder.Path("Download/samenat.bin"), false)) {
    result = 12;
  } else {
    // The download asked for peers when it started; the link carries the query now.
    mgr.ServiceRendezvousLink();
    CP2PTask* task = made.back();
    if (!morvex::test::PollUntil(
            [&] { return emulator.Command("received").find("\"type\": 4103") != std::string::npos; }))
      result = 13;
    else if (!morvex::test::PollUntil([&] { return !mgr.RendezvousLink() && task->CandidateCount() == 1; }))
      result = 14;
  }
  StopRendezvous(mgr);
  mgr.StopAllTasks();
  mgr.StopDispatchers();
  Factories() = TaskFactory{};
  return result;
}

TEST(RendezvousNatTest, TwoEnginesBehindOneNatKeepEachOtherAsNeighbours) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(NeighbourBehindTheSameNat), 0);
}

// A topology is named after its script's process id, and an id comes round again once the
// counter wraps, while an older run may still hold what it made under it. A run whose id is
// taken makes its own names, and neither its failure nor its removal touches the older run's.
TEST(RendezvousNatTest, ATopologyWhoseProcessIdIsHeldLeavesTheHoldersNamespacesAlone) {
  const std::string script = morvex::test::SourcePath("testing/nat/topology.sh").string();
  // The shell holds the name of its own id, then becomes the script under that id.
  const morvex::test::CommandResult made = morvex::test::RunCommand(
      {"/bin/bash", "-c", "ip netns add mvx$$-srv && echo HELD=mvx$$ && exec /bin/bash \"$0\" masquerade",
       script});
  auto value = [&](const std::string& key) {
    const size_t at = made.output.find(key + "=");
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size() + 1;
    return made.output.substr(from, made.output.find('\n', from) - from);
  };
  const std::string held = value("HELD"), prefix = value("PREFIX");
  ASSERT_FALSE(held.empty()) << made.output;
  auto exists = [](const std::string& ns) { return std::filesystem::exists("/run/netns/" + ns); };
  EXPECT_EQ(made.exitCode, 0) << made.output;
  EXPECT_FALSE(prefix.empty()) << made.output;
  EXPECT_NE(prefix, held);
  if (!prefix.empty()) {
    EXPECT_TRUE(exists(prefix + "-srv"));
    EXPECT_EQ(morvex::test::RunCommand({"/bin/bash", script, "teardown", prefix}).exitCode, 0);
    EXPECT_FALSE(exists(prefix + "-srv"));
  }
  EXPECT_TRUE(exists(held + "-srv"));
  morvex::test::RunCommand({"ip", "netns", "del", held + "-srv"});
}

}  // namespace
}  // namespace hawser
