// Peer tunnels across NAT routers. Each topology of testing/nat/topology.sh gets network
// namespaces of its own; plain UDP sockets (testing/nat/check_topology.py) first confirm that the
// NATs behave as the variant says, so that a tunnel that fails over them is the tunnel's fault.
// Then the operator emulator runs in the server's namespace and one tunnel_peer in each client's:
// "alice" asks for the tunnel, "bob" waits for her punch, and both send frames through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/emulator_client.h"
#include "testing/nat/nat_topology.h"
#include "testing/nat/tunnel_peer_log.h"
#include "testing/netns.h"
#include "testing/proxy_servers.h"
#include "testing/source_tree.h"

namespace {

using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;
using morvex::test::TunnelPeerResult;
using morvex::test::TunnelPeerSeenAs;

// The peers are other processes: their logs are read gently.
constexpr auto kPollEvery = std::chrono::milliseconds(50);

// Plain sockets across the topology; check_topology.py names the first check that failed.
int CheckWithPlainSockets(const morvex::test::NatTopology& topo) {
  const std::string script = morvex::test::SourcePath("testing/nat/check_topology.py").string();
  return morvex::test::RunCommand({"/usr/bin/python3", script, "-"}, topo.Description()).exitCode;
}

// First number of the one rule of a chain listed with counters, or -1.
long CounterOf(const std::string& ns, const std::string& table, const std::string& chain) {
  const morvex::test::CommandResult listed = morvex::test::RunCommand(
      {"ip", "netns", "exec", ns, "iptables", "-w", "-t", table, "-L", chain, "-v", "-x", "-n"});
  if (listed.exitCode != 0) return -1;
  // Two heading lines, then the rule.
  std::istringstream lines(listed.output);
  std::string line;
  for (int i = 0; i < 3 && std::getline(lines, line); ++i) {
  }
  long packets = -1;
  std::istringstream(line) >> packets;
  return packets;
}

// "address:port" of the sender of the first CONTACT the emulator took over `transport` ("udp" or
// "tcp"), or empty.
std::string FirstContactFrom(morvex::test::Emulator& emulator, const std::string& transport) {
  const std::string frames = emulator.Command("frames");
  const size_t contact = frames.find("\"transport\": \"" + transport + "\", \"code\": 103,");
  if (contact == std::string::npos) return {};
  const std::string head = "\"peer\": [\"";
  const size_t at = frames.find(head, contact);
  const size_t quote = at == std::string::npos ? at : frames.find('"', at + head.size());
  const size_t close = quote == std::string::npos ? quote : frames.find(']', quote);
  if (close == std::string::npos) return {};
  const std::string port = frames.substr(quote + 3, close - quote - 3);  // after '", '
  return frames.substr(at + head.size(), quote - at - head.size()) + ":" + port;
}

struct NatCase {
  const char* variant;
  char alice;        // the client, 'A' or 'B', that asks for the tunnel; the other waits
  bool opens;        // false: the tunnel stays shut and the frames go through the server
  int aliceOffset;   // port offsets the probes found, each side's working port minus the
  int bobOffset;     //   port the server reported
  bool tcp = false;  // the server links over TCP instead of UDP
};

void PrintTo(const NatCase& c, std::ostream* os) {
  *os << c.variant << ", alice is client " << c.alice << (c.tcp ? ", server links over TCP" : "");
}

int Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  return 1;
}

std::string Field(const std::map<std::string, std::string>& r, const char* key) {
  const auto it = r.find(key);
  return it == r.end() ? "?" : it->second;
}

// The two tunnel_peers across the topology and what each reported.
int TunnelAcross(const NatCase& c, const morvex::test::NatTopology& topo, const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string peer = (fs::read_symlink("/proc/self/exe").parent_path() / "tunnel_peer").string();
  const std::string ip = morvex::test::FindProgram("ip");
  if (!fs::exists(peer)) return Fail("no tunnel_peer beside the test program", peer);
  if (ip.empty()) return Fail("no ip program (Debian package iproute2)", "");
  const std::string server = topo.Value("SERVER_ADDR") + ":16000";
  const std::string aliceNs = topo.Value(std::string("CLIENT_") + c.alice + "_NS");
  const std::string bobNs = topo.Value(std::string("CLIENT_") + (c.alice == 'A' ? 'B' : 'A') + "_NS");
  const std::string nat1 = topo.Value("NAT1_NS");

  // Datagrams that clients behind NAT 1 send to its own public address: a peer on the same
  // private segment reached the long way round, as port probes would.
  if (morvex::test::RunCommand({ip, "netns", "exec", nat1, "iptables", "-w", "-t", "mangle", "-A",
                                "PREROUTING", "-i", "lan", "-p", "udp", "-d", topo.Value("NAT1_ADDR")})
          .exitCode != 0) {
    return Fail("counting rule on NAT 1", "");
  }

  // The emulator and this process share the server's namespace, so its control port stays on
  // loopback.
  if (!morvex::test::EnterNamespace(topo.Value("SERVER_NS")))
    return Fail("cannot enter the server's namespace", "");
  morvex::test::Emulator emulator;
  if (!emulator.Start({"--bind", topo.Value("SERVER_ADDR"), "--udp-port", "16000", "--tcp-port", "16000"},
                      15999, dir + "/emulator.log")) {
    return Fail("emulator did not start", ReadWholeFile(dir + "/emulator.log"));
  }
  std::vector<std::string> timing = {"--frames",  "3",  "--open-wait", c.opens ? "15" : "5",
                                     "--seconds", "20", "--linger",    "3"};
  if (c.tcp) timing.push_back("--tcp");
  const std::string aliceLog = dir + "/alice.log", bobLog = dir + "/bob.log";
  morvex::test::ChildProcess bob, alice;
  std::vector<std::string> bobArgs = {ip,     "netns",  "exec", bobNs,    peer,   "--server",
                                      server, "--name", "bob",  "--peer", "alice"};
  bobArgs.insert(bobArgs.end(), timing.begin(), timing.end());
  const auto bobFolder = morvex::test::TunnelPeerFolderPrefix(dir + "/bob");
  bobArgs.insert(bobArgs.begin() + 4, bobFolder.begin(), bobFolder.end());  // after "ip netns exec ns"
  if (!bob.Start(bobArgs, bobLog)) return Fail("bob did not start", "");
  // Bob's server link as the server saw it, from the emulator's record of his contact.
  std::string bobSeen;
  if (!PollUntil(
          [&] {
            return !TunnelPeerSeenAs(ReadWholeFile(bobLog)).empty() &&
                   !(bobSeen = FirstContactFrom(emulator, c.tcp ? "tcp" : "udp")).empty();
          },
          std::chrono::seconds(15), kPollEvery)) {
    return Fail("bob never reached the server", ReadWholeFile(bobLog));
  }
  std::vector<std::string> aliceArgs = {ip,         "netns",       "exec",   aliceNs, peer,
                                        "--server", server,        "--name", "alice", "--peer",
                                        "bob",      "--peer-addr", bobSeen};
  aliceArgs.insert(aliceArgs.end(), timing.begin(), timing.end());
  const auto aliceFolder = morvex::test::TunnelPeerFolderPrefix(dir + "/alice");
  aliceArgs.insert(aliceArgs.begin() + 4, aliceFolder.begin(), aliceFolder.end());
  if (!alice.Start(aliceArgs, aliceLog)) return Fail("alice did not start", "");
  const bool ended = PollUntil(
      [&] {
        return !TunnelPeerResult(ReadWholeFile(aliceLog)).empty() &&
               !TunnelPeerResult(ReadWholeFile(bobLog)).empty();
      },
      std::chrono::seconds(90), kPollEvery);
  const std::string stats = emulator.Command("tunnelstats");
  const auto a = TunnelPeerResult(ReadWholeFile(aliceLog));
  const auto b = TunnelPeerResult(ReadWholeFile(bobLog));
  const long hairpin = CounterOf(nat1, "mangle", "PREROUTING");
  std::printf(
      "%s: alice open=%s path=%s offset=%s received=%s; bob open=%s path=%s offset=%s received=%s; "
      "to NAT 1's public address from behind it: %ld; bob's server link at %s; server %s\n",
      c.variant, Field(a, "open").c_str(), Field(a, "path").c_str(), Field(a, "offset").c_str(),
      Field(a, "received").c_str(), Field(b, "open").c_str(), Field(b, "path").c_str(),
      Field(b, "offset").c_str(), Field(b, "received").c_str(), hairpin, bobSeen.c_str(), stats.c_str());
  std::fflush(stdout);
  const std::string logs = "alice:\n" + ReadWholeFile(aliceLog) + "\nbob:\n" + ReadWholeFile(bobLog);
  if (!ended) return Fail("no result line", logs);
  const char* open = c.opens ? "yes" : "no";
  const char* path = c.opens ? "direct" : "relayed";
  for (const auto* r : {&a, &b}) {
    if (Field(*r, "open") != open || Field(*r, "path") != path || Field(*r, "sent") != "3" ||
        Field(*r, "received") != "3") {
      return Fail("unexpected result", logs);
    }
  }
  if (Field(a, "offset") != std::to_string(c.aliceOffset) ||
      Field(b, "offset") != std::to_string(c.bobOffset)) {
    return Fail("unexpected probe offset", logs);
  }
  if (stats.find("\"punch_requests\": 0") != std::string::npos)
    return Fail("no punch request relayed", stats);
  const bool relayedData = stats.find("\"relayed_data\": 0") == std::string::npos;
  if (relayedData == c.opens) return Fail("relayed data at the server", stats);
  // Behind one NAT the local addresses serve at once: nothing goes to the NAT's public side.
  if (std::string(c.variant) == "same-nat" && hairpin != 0) return Fail("probes behind one NAT", logs);
  return 0;
}

// The body of one case, run in a fresh network namespace; 0 when every step passed. The scripts
// say on their own output why a step failed.
int TopologyAndTunnel(const NatCase& c, const std::string& dir) {
  morvex::test::NatTopology topo(c.variant);
  if (!topo.Built()) return 2;
  if (CheckWithPlainSockets(topo) != 0) return 3;
  return TunnelAcross(c, topo, dir) == 0 ? 0 : 4;
}

class TunnelNat : public ::testing::TestWithParam<NatCase> {};

TEST_P(TunnelNat, TunnelOverTheTopology) {
  const NatCase c = GetParam();
  namespace fs = std::filesystem;
  const morvex::test::TempFolder dir("tunnel_nat");
  EXPECT_EQ(morvex::test::RunInNetNamespace([&] { return TopologyAndTunnel(c, dir.Root().string()); }), 0)
      << c.variant;
}

INSTANTIATE_TEST_SUITE_P(
    Topologies, TunnelNat,
    ::testing::Values(
        // Ports kept: the probes hit at once.
        NatCase{"masquerade", 'A', true, 0, 0},
        // Client B's NAT shows peers a port 3 above the one the server saw. Behind it bob
        // answers; alice's probes find the offset...
        NatCase{"snat-plus3", 'A', true, 3, 0},
        // ...and with alice behind it, bob checks her confirmation against that offset.
        NatCase{"snat-plus3", 'B', true, 0, 3},
        // One NAT: the local addresses are swapped in the punch exchange and used at once.
        NatCase{"same-nat", 'A', true, 0, 0},
        // Nothing passes between the clients: frames go through the server.
        NatCase{"drop", 'A', false, 0, 0},
        // As the reader runs it, the server link on TCP: relays reach each client over its
        // connection, and the one NAT is told by the connections' map addresses.
        NatCase{"masquerade", 'A', true, 0, 0, true}, NatCase{"same-nat", 'A', true, 0, 0, true},
        NatCase{"drop", 'A', false, 0, 0, true}),
    [](const ::testing::TestParamInfo<NatCase>& info) {
      std::string name =
          std::string(info.param.variant) + "_alice_" + info.param.alice + (info.param.tcp ? "_tcp" : "");
      for (char& ch : name) ch = ch == '-' ? '_' : ch;
      return name;
    });

}  // namespace
