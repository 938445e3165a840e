// The gateway port mapper against Debian's miniupnpd on a NAT router of
// testing/nat/topology.sh: the mapping shows in miniupnpc's list, carries a connection from
// outside to the listener behind the NAT, and leaves with the mapper.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "hawser/settings_file.h"
#include "hawser/tests/interop/miniupnpd.h"
#include "hawser/upnp_port_mapper.h"
#include "testing/nat/nat_topology.h"
#include "testing/netns.h"
#include "testing/prerequisites.h"

namespace hawser {
namespace {

constexpr uint16_t kPort = 23017;

std::string GatewayList(const std::string& clientNs) {
  return morvex::test::RunCommand({morvex::test::FindProgram("ip"), "netns", "exec", clientNs,
                                   morvex::test::FindProgram("upnpc"), "-l"})
      .output;
}

// True when a TCP connection from the server's namespace to `address` and `port` is made.
bool ConnectsFromOutside(const std::string& serverNs, const std::string& address, uint16_t port) {
  const std::string connect =
      "import socket, sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)";
  return morvex::test::RunCommand({morvex::test::FindProgram("ip"), "netns", "exec", serverNs,
                                   "/usr/bin/python3", "-c", connect, address, std::to_string(port)})
             .exitCode == 0;
}

// True when a connection from the public segment to the router's public address and `port`
// reaches `listener`.
bool ReachedFromOutside(int listener, const std::string& serverNs, const std::string& publicAddress) {
  if (!ConnectsFromOutside(serverNs, publicAddress, kPort)) return false;
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 3000) != 1) return false;
  const int c = accept(listener, nullptr, nullptr);
  if (c < 0) return false;
  close(c);
  return true;
}

int MapBehindTheGateway() {
  morvex::test::NatTopology topo("gateway");
  if (!topo.Built()) return 2;
  test::Miniupnpd gateway;
  if (!gateway.Start(topo.Value("NAT1_NS"), "10.1.0.0/24")) return 3;
  const std::string clientNs = topo.Value("CLIENT_A_NS"), serverNs = topo.Value("SERVER_NS"),
                    publicAddress = topo.Value("NAT1_ADDR");
  if (!morvex::test::EnterNamespace(clientNs)) return 4;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0) return 5;
  const std::string entry = "Rivlo TCP Port:" + std::to_string(kPort);
  int result = 0;
  {
    CUPnPPortMapper mapper;
    PortMapping m;
    m.internalPort = kPort;
    m.description = "TCP Port";
    PortMapping udp = m;
    udp.protocol = 1;
    if (mapper.AddMapping(m) != UPNP_OK) {
      fprintf(stderr, "%s\n%s\n", mapper.LastError().c_str(), gateway.Log().c_str());
      result = 10;
    } else if (mapper.ServiceType() != "urn:schemas-upnp-org:service:WANIPConnection:1" ||
               mapper.ControlUrl() != "http://10.1.0.1:5000/ctl/IPConn") {
      result = 11;
    } else if (GatewayList(clientNs).find(entry) == std::string::npos) {
      result = 12;
    } else if (!ReachedFromOutside(listener, serverNs, publicAddress)) {
      result = 13;
    } else if (mapper.RemoveMapping(udp, true) != UPNP_NOT_OWNED) {
      result = 14;  // the same port, another protocol: not ours
    } else if (mapper.RemoveMapping(m, false) != UPNP_OK || mapper.OwnedCount() != 1 ||
               GatewayList(clientNs).find(entry) != std::string::npos) {
      result = 15;
    } else if (mapper.AddMapping(m) != UPNP_OK || mapper.OwnedCount() != 2) {
      result = 16;  // mapped again; the kept entry goes with the mapper, twice asked
    }
  }
  if (result == 0 && GatewayList(clientNs).find(entry) != std::string::npos) result = 17;
  close(listener);
  return result;
}

TEST(PortMappingInterop, MiniupnpdForwardsTheListenPortUntilTheMapperGoes) {
  ASSERT_TRUE(morvex::test::HaveRoot("network namespaces"));
  ASSERT_EQ(morvex::test::MissingProgram("miniupnpd", "miniupnpd-iptables"), "");
  ASSERT_EQ(morvex::test::MissingProgram("upnpc", "miniupnpc"), "");
  EXPECT_EQ(morvex::test::RunInNetNamespace(MapBehindTheGateway), 0);
}

// The start-up with a saved listen port behind the gateway: the port is mapped, the engine
// counts itself reachable and listens there, and a connection from outside arrives.
int StartUpMapsTheSavedPort() {
  morvex::test::NatTopology topo("gateway");
  if (!topo.Built()) return 2;
  test::Miniupnpd gateway;
  if (!gateway.Start(topo.Value("NAT1_NS"), "10.1.0.0/24")) return 3;
  if (!morvex::test::EnterNamespace(topo.Value("CLIENT_A_NS"))) return 4;
  constexpr uint16_t kSaved = 23023;
  Startup() = StartupParts{};
  InstallPortMapper();
  CSettingsFile::Instance().SetListenPort(kSaved);
  Engine().natType = 3;
  int result = 0;
  if (ChooseListenPort() != kSaved || ListeningPort() != kSaved)
    result = 10;
  else if (Engine().natType.load() != 0)
    result = 11;
  else if (GatewayList(topo.Value("CLIENT_A_NS")).find("Rivlo TCP Port:" + std::to_string(kSaved)) ==
           std::string::npos)
    result = 12;
  else if (!ConnectsFromOutside(topo.Value("SERVER_NS"), topo.Value("NAT1_ADDR"), kSaved))
    result = 13;
  CloseListenPort();
  Startup() = StartupParts{};
  return result;
}

TEST(PortMappingInterop, TheStartUpMapsItsSavedPortAndCountsItselfReachable) {
  ASSERT_TRUE(morvex::test::HaveRoot("network namespaces"));
  EXPECT_EQ(morvex::test::RunInNetNamespace(StartUpMapsTheSavedPort), 0);
}

}  // namespace
}  // namespace hawser
