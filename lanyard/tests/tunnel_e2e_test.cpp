// Two clients open a tunnel through the operator emulator and trade frames, each a tunnel_peer
// process, all inside a fresh network namespace (ports 16000, 32000 are fixed). Each client talks
// to the emulator at an address of its own (127.0.0.11, 127.0.0.12: local routes without a
// preferred source, so the server sees each client at that address) and binds its tunnel socket
// to its own address (127.0.0.2, 127.0.0.3); to the server the two look like hosts behind two
// NATs. Through one address they look like two hosts behind one NAT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/emulator_client.h"
#include "testing/nat/tunnel_peer_log.h"
#include "testing/netns.h"
#include "testing/proxy_servers.h"
#include "testing/source_tree.h"

namespace lanyard_test {
namespace {

namespace fs = std::filesystem;

using morvex::test::Emulator;
using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;
using morvex::test::TunnelPeerResult;
using morvex::test::TunnelPeerSeenAs;

// The peers are other processes: their logs are read gently.
constexpr auto kPollEvery = std::chrono::milliseconds(50);

struct Case {
  const char* name;
  const char* aliceServer;
  const char* bobServer;
  bool dropDirect;         // no datagram between the two tunnel sockets
  bool dropLater;          // the same, from when the first frames have arrived
  const char* open;        // the tunnel open at the end: "yes" or "no"
  const char* path;        // how the first frames left
  const char* path2;       // how the frames after a loss left ("none": no second batch)
  bool tcp = false;        // the clients' server links over TCP
  bool bobAbsent = false;  // nobody at the address alice asks for
};

struct Outcome {
  std::map<std::string, std::string> alice, bob;
  std::string stats, aliceLog, bobLog;
};

fs::path Bin(const char* program) { return fs::read_symlink("/proc/self/exe").parent_path() / program; }

int Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  return 1;
}

// Runs inside the namespace; 0 when both clients reached what the case expects.
const char* kCutDirect =
    "iptables -w -A INPUT -p udp -s 127.0.0.2 -d 127.0.0.3 -j DROP && "
    "iptables -w -A INPUT -p udp -s 127.0.0.3 -d 127.0.0.2 -j DROP";

int RunCase(const Case& c, const std::string& dir) {
  if (morvex::test::RunShell("ip route add local 127.0.0.11/32 dev lo table local && "
                             "ip route add local 127.0.0.12/32 dev lo table local")
          .exitCode != 0) {
    return Fail("routes", "");
  }
  if (c.dropDirect && morvex::test::RunShell(kCutDirect).exitCode != 0) {
    return Fail("iptables", "");
  }
  Emulator emulator;
  if (!emulator.Start({"--bind", "0.0.0.0", "--udp-port", "16000", "--tcp-port", "16000"}, 15999,
                      dir + "/emulator.log")) {
    return Fail("emulator did not start", ReadWholeFile(dir + "/emulator.log"));
  }
  const std::string peer = Bin("tunnel_peer").string();
  std::vector<std::string> timing = {"--frames",  "3",  "--open-wait", c.dropDirect ? "5" : "15",
                                     "--seconds", "20", "--linger",    "3"};
  if (c.dropLater) timing.push_back("--after-loss");
  if (c.tcp) timing.push_back("--tcp");
  if (c.bobAbsent) timing = {"--frames", "3", "--open-wait", "5", "--seconds", "3", "--linger", "0"};
  morvex::test::ChildProcess bob, alice;
  auto inOwnFolder = [&](const std::vector<std::string>& args, const char* name) {
    std::vector<std::string> line = morvex::test::TunnelPeerFolderPrefix(dir + "/" + name);
    line.insert(line.end(), args.begin(), args.end());
    return line;
  };
  std::vector<std::string> bobArgs = {peer,     "--server", std::string(c.bobServer) + ":16000",
                                      "--name", "bob",      "--peer",
                                      "alice",  "--local",  "127.0.0.3"};
  bobArgs.insert(bobArgs.end(), timing.begin(), timing.end());
  const std::string bobLog = dir + "/bob.log", aliceLog = dir + "/alice.log";
  std::string bobSeen = "127.0.0.12:30000";
  if (c.bobAbsent) {
    std::ofstream(bobLog) << "RESULT name=bob absent\n";
  } else {
    if (!bob.Start(inOwnFolder(bobArgs, "bob"), bobLog)) return Fail("bob", "");
    if (!PollUntil([&] { return !(bobSeen = TunnelPeerSeenAs(ReadWholeFile(bobLog))).empty(); },
                   std::chrono::seconds(15), kPollEvery)) {
      return Fail("bob never reached the server", ReadWholeFile(bobLog));
    }
  }
  std::vector<std::string> aliceArgs = {peer,
                                        "--server",
                                        std::string(c.aliceServer) + ":16000",
                                        "--name",
                                        "alice",
                                        "--peer",
                                        "bob",
                                        "--peer-addr",
                                        bobSeen,
                                        "--liaison",
                                        std::string(c.bobServer) + ":16000",
                                        "--local",
                                        "127.0.0.2"};
  aliceArgs.insert(aliceArgs.end(), timing.begin(), timing.end());
  if (!alice.Start(inOwnFolder(aliceArgs, "alice"), aliceLog)) return Fail("alice", "");
  if (c.dropLater) {
    auto arrived = [&](const std::string& log) {
      return ReadWholeFile(log).find("received all") != std::string::npos;
    };
    if (!PollUntil([&] { return arrived(aliceLog) && arrived(bobLog); }, std::chrono::seconds(40),
                   kPollEvery)) {
      return Fail("the first frames did not arrive", ReadWholeFile(aliceLog) + ReadWholeFile(bobLog));
    }
    if (morvex::test::RunShell(kCutDirect).exitCode != 0) return Fail("iptables", "");
  }
  const bool ended = PollUntil(
      [&] {
        return !TunnelPeerResult(ReadWholeFile(aliceLog)).empty() &&
               !TunnelPeerResult(ReadWholeFile(bobLog)).empty();
      },
      std::chrono::seconds(150), kPollEvery);
  const std::string stats = emulator.Command("tunnelstats");
  const auto a = TunnelPeerResult(ReadWholeFile(aliceLog));
  const auto b = TunnelPeerResult(ReadWholeFile(bobLog));
  std::printf(
      "case %s: alice state=%s path=%s/%s offset=%s received=%s; bob state=%s path=%s/%s offset=%s "
      "received=%s; "
      "server %s",
      c.name, a.count("state") ? a.at("state").c_str() : "?", a.count("path") ? a.at("path").c_str() : "?",
      a.count("path2") ? a.at("path2").c_str() : "?", a.count("offset") ? a.at("offset").c_str() : "?",
      a.count("received") ? a.at("received").c_str() : "?", b.count("state") ? b.at("state").c_str() : "?",
      b.count("path") ? b.at("path").c_str() : "?", b.count("path2") ? b.at("path2").c_str() : "?",
      b.count("offset") ? b.at("offset").c_str() : "?", b.count("received") ? b.at("received").c_str() : "?",
      stats.c_str());
  std::fflush(stdout);
  const std::string logs = "alice:\n" + ReadWholeFile(aliceLog) + "\nbob:\n" + ReadWholeFile(bobLog);
  if (!ended) return Fail("no result line", logs);
  if (c.bobAbsent) {
    // The server answers the punch with 106: the tunnel stays closed and keeps asking; the frames
    // went relayed and nothing came back.
    if (stats.find("\"unreachable\": 0") != std::string::npos || a.count("open") == 0 ||
        a.at("open") != "no" || a.at("path") != "relayed" || a.at("received") != "0" ||
        (a.at("state") != "2" && a.at("state") != "6")) {
      return Fail("unexpected result", logs + stats);
    }
    return 0;
  }
  const std::string count = c.dropLater ? "6" : "3";
  for (const auto* r : {&a, &b}) {
    if (r->count("open") == 0 || r->at("open") != c.open || r->at("path") != c.path ||
        r->at("path2") != c.path2 || r->at("received") != count || r->at("sent") != count) {
      return Fail("unexpected result", logs);
    }
  }
  const bool relayedData = stats.find("\"relayed_data\": 0") == std::string::npos;
  const bool wanted = std::string(c.path) == "relayed" || std::string(c.path2) == "relayed";
  if (relayedData != wanted) return Fail("relayed data at the server", stats);
  if (stats.find("\"punch_requests\": 0") != std::string::npos)
    return Fail("no punch request relayed", stats);
  return 0;
}

class TunnelEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(TunnelEndToEnd, TwoClientsThroughTheEmulator) {
  const Case c = GetParam();
  const morvex::test::TempFolder dir("tunnel_e2e");
  const int rc = morvex::test::RunInNetNamespace([&] { return RunCase(c, dir.Root().string()); });
  EXPECT_EQ(rc, 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TunnelEndToEnd,
    ::testing::Values(
        // Two NATs: punch relayed by the server, port probes, confirmation, frames directly.
        Case{"two_nats", "127.0.0.11", "127.0.0.12", false, false, "yes", "direct", "none"},
        // One NAT: the local addresses are swapped in the punch exchange, no probes.
        Case{"one_nat", "127.0.0.11", "127.0.0.11", false, false, "yes", "direct", "none"},
        // Nothing passes between the tunnel sockets: the tunnel never opens, frames go relayed.
        Case{"direct_dropped", "127.0.0.11", "127.0.0.12", true, false, "no", "relayed", "none"},
        // The direct path is cut after the first frames: the keep-alives find the tunnel lost and
        // the next frames go relayed.
        Case{"lost_after_open", "127.0.0.11", "127.0.0.12", false, true, "no", "direct", "relayed"},
        // The same as two_nats with the server links over TCP: the server relays on the streams.
        Case{"two_nats_tcp", "127.0.0.11", "127.0.0.12", false, false, "yes", "direct", "none", true},
        // Nobody at the peer's address: the server tells so with 106.
        Case{"peer_unknown", "127.0.0.11", "127.0.0.12", false, false, "no", "relayed", "none", false, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lanyard_test
