// Two engines, each in a process of its own behind a NAT of testing/nat/topology.sh, find their
// NAT kinds with coturn and meet at the rendezvous emulator: one shares a file, the other asks
// for peers of its hash and starts towards the first by the two NAT kinds. One case for each
// way of starting: where it leads to a path through both NATs, the file arrives byte-identical;
// where it does not, the engines never meet and the server is asked for nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "hawser/tests/engine_process_text.h"
#include "hawser/tests/host_exports.h"
#include "hawser/tests/interop/coturn.h"
#include "hawser/tests/interop/engine_pair.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "testing/command.h"
#include "testing/nat/nat_topology.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/prerequisites.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;

constexpr uint16_t kControlPort = 8081;
// What the fetcher is given to find the sharer and settle on a way to it; a case that must not
// connect is checked after this, real time, on a machine that may be busy.
constexpr auto kNoPathWait = std::chrono::seconds(25);

struct Row {
  const char* name;
  const char* fetcherNat;  // topology kinds: the fetcher is client A, the sharer client B
  const char* sharerNat;
  int fetcherType;  // the NAT types their probes must find
  int sharerType;
  bool introduced;  // the fetcher asks the server to introduce it (a connect order follows)
  bool fetched;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string Content(uint32_t size) { return hawser::test::Content(size, 11); }
using hawser::test::After;

// Runs in a namespace of its own; empty when the case went as its row says, else what did not,
// with both engines' logs.
std::string MeetBehind(const Row& row) {
  morvex::test::NatTopology topo({"pair", row.fetcherNat, row.sharerNat});
  if (!topo.Built()) return "the topology was not built:\n" + topo.Description();
  const std::string serverNs = topo.Value("SERVER_NS"), server = topo.Value("SERVER_ADDR");
  test::Coturn coturn;
  if (!coturn.Start(serverNs, server, topo.Value("SERVER_ADDR2"))) return "coturn did not start";
  // The test talks to the emulator from the public segment itself.
  if (!morvex::test::EnterNamespace(serverNs)) return "cannot enter the server's namespace";
  const std::string ip = morvex::test::FindProgram("ip");
  test::RendezvousEmulator emulator(server, kControlPort);
  if (!emulator.Start({ip, "netns", "exec", serverNs})) return "the rendezvous emulator did not start";

  morvex::test::TempFolder dir("natmatrix");
  const std::string host = host_test::OwnFolder() + "engine_host";
  for (const char* side : {"sharer", "fetcher"}) {
    std::filesystem::create_directories(dir.Dir() + side);
    std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so", dir.Dir() + side + "/libHawser.so");
  }
  const std::string content = Content(256 * 1024 + 4321);
  dir.WriteFile("sharer/film.avi", content);
  const std::string sharerLog = dir.Dir() + "sharer.log", fetcherLog = dir.Dir() + "fetcher.log";
  const auto logs = [&] {
    return "\n--- orders: " + emulator.Command("orders") + "\n--- fetcher\n" + ReadWholeFile(fetcherLog) +
           "\n--- sharer\n" + ReadWholeFile(sharerLog);
  };

  morvex::test::ChildProcess sharer, fetcher;
  if (!sharer.Start({ip, "netns", "exec", topo.Value("CLIENT_B_NS"), host, dir.Dir() + "sharer", server,
                     "share", dir.Dir() + "sharer/film.avi"},
                    sharerLog))
    return "the sharer did not start";
  std::string hash;
  if (!PollUntil([&] { return !(hash = After(ReadWholeFile(sharerLog), "seeding ")).empty(); },
                 std::chrono::seconds(90)))
    return "the share did not start" + logs();
  std::vector<std::string> engines = test::LoggedIn(emulator);
  if (engines.size() != 1)
    return "expected the sharer alone logged in: " + emulator.Command("engines") + logs();
  const std::string sharerId = engines[0].substr(0, engines[0].find('@'));
  if (!PollUntil([&] { return test::Published(emulator, hash, sharerId); }, std::chrono::seconds(60)))
    return "the share was not published" + logs();

  if (!fetcher.Start({ip, "netns", "exec", topo.Value("CLIENT_A_NS"), host, dir.Dir() + "fetcher", server,
                      "fetch", hash, dir.Dir() + "fetcher/film.avi"},
                     fetcherLog))
    return "the fetcher did not start";
  if (!PollUntil([&] { return (engines = test::LoggedIn(emulator)).size() == 2; }, std::chrono::seconds(90)))
    return "the fetcher did not log in" + logs();
  const std::string fetcherId = engines[1].substr(0, engines[1].find('@'));
  // Each side's probe found the kind its NAT is.
  const std::string fetcherType = emulator.Command("natof " + fetcherId),
                    sharerType = emulator.Command("natof " + sharerId);
  if (fetcherType != std::to_string(row.fetcherType) || sharerType != std::to_string(row.sharerType))
    return "NAT types: fetcher " + fetcherType + ", sharer " + sharerType + logs();

  const std::string order = fetcherId + ">" + sharerId + ":" + std::to_string(row.fetcherType);
  if (row.fetched) {
    // Complete, and settled: the partial file has its final name and is shared on.
    if (!PollUntil([&] { return !After(ReadWholeFile(fetcherLog), "kind ").empty(); },
                   std::chrono::seconds(200)) ||
        ReadWholeFile(fetcherLog).find("\ncomplete\n") == std::string::npos)
      return "the fetch did not complete" + logs();
    if (ReadWholeFile(dir.Dir() + "fetcher/film.avi") != content) return "the fetched file differs" + logs();
  } else {
    // The fetcher has had the sharer in a peer list; then nothing may come of it.
    if (!PollUntil([&] { return emulator.Command("received").find("\"type\": 4103") != std::string::npos; },
                   std::chrono::seconds(60)))
      return "the fetcher never asked for peers" + logs();
    std::this_thread::sleep_for(kNoPathWait);
    if (!After(ReadWholeFile(fetcherLog), "done ").empty()) return "bytes arrived without a path" + logs();
  }
  const std::string orders = emulator.Command("orders");
  if (row.introduced ? orders.find(order) == std::string::npos : !orders.empty())
    return std::string(row.introduced ? "no introduction" : "an introduction was asked for") + logs();
  return "";
}

class NatMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(NatMatrix, MeetExactlyWhereTheirKindsAllow) {
  ASSERT_TRUE(morvex::test::HaveRoot("network namespaces"));
  ASSERT_EQ(morvex::test::MissingProgram("turnserver", "coturn"), "");
  ASSERT_EQ(morvex::test::MissingProgram("nft", "nftables"), "");
  // The case runs in a child process: it tells what went wrong on standard error.
  const int status = morvex::test::RunInNetNamespace([&] {
    const std::string failure = MeetBehind(GetParam());
    if (failure.empty()) return 0;
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  });
  EXPECT_EQ(status, 0);
}

// Own NAT type against the sharer's, as the start towards a peer decides; the kinds are picked
// so that a row that leads somewhere has a path through both NATs.
INSTANTIATE_TEST_SUITE_P(
    Rows, NatMatrix,
    ::testing::Values(
        // The sharer is open: it goes to the list that is never dialled.
        Row{"AnyToOpen", "port-restricted", "open", 3, 0, false, false},
        // An open fetcher is dialled by the sharer over TCP, whatever its NAT.
        Row{"OpenToSymmetric", "open", "symmetric", 0, 4, true, true},
        // A full-cone sharer takes the greeting straight away, also from behind a firewall.
        Row{"SymmetricToFullCone", "symmetric", "full-cone", 4, 1, false, true},
        Row{"SymmetricFirewallToFullCone", "sym-firewall", "full-cone", 5, 1, false, true},
        // The sharer's punch reaches the full-cone fetcher, whose greeting then passes.
        Row{"FullConeToPortRestricted", "full-cone", "port-restricted", 1, 3, true, true},
        // Both probe and punch: each side has sent to the other before the greeting.
        Row{"RestrictedToPortRestricted", "restricted", "port-restricted", 2, 3, true, true},
        Row{"PortRestrictedToSymmetric", "port-restricted", "symmetric", 3, 4, false, false},
        Row{"PortRestrictedToRestricted", "port-restricted", "restricted", 3, 2, true, true},
        // The sharer's punch opens its address filter to the fetcher's host: the greeting re-sent
        // from the fetcher's other port passes.
        Row{"SymmetricToRestricted", "symmetric", "restricted", 4, 2, true, true},
        // A sharer that found no STUN server may sit behind any NAT: behind a port-restricted
        // one, its punch opens it only to the port the server saw, which the symmetric fetcher
        // never greets from. Tried, and nothing comes of it.
        Row{"SymmetricToNoStun", "symmetric", "no-stun", 4, 6, true, false},
        Row{"SymmetricToPortRestricted", "symmetric", "port-restricted", 4, 3, false, false},
        // No STUN server answers; the rest of UDP passes.
        Row{"NoStunToPortRestricted", "no-stun", "port-restricted", 6, 3, true, true},
        Row{"NoStunToRestricted", "no-stun", "restricted", 6, 2, true, true},
        Row{"NoStunToSymmetric", "no-stun", "symmetric", 6, 4, false, false},
        Row{"SymmetricFirewallToPortRestricted", "sym-firewall", "port-restricted", 5, 3, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hawser
