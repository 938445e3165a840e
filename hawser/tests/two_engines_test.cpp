// Two engines, each in a process of its own, meet at the rendezvous emulator: one shares a file
// and announces it, the other asks the server for peers of its hash and fetches the file over
// UDP from the first engine's shared channel, then keeps it as a share of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "hawser/tests/engine_process_text.h"
#include "hawser/tests/host_exports.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "hawser/tests/test_folder.h"
#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/poll_until.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;

// The engines' tracker name resolves here; the server listens on its fixed port 8080.
constexpr const char* kServer = "127.0.0.91";
constexpr const char* kSeedSeenAt = "127.0.0.92";

std::string Content(uint32_t size) { return hawser::test::Content(size, 5); }
using hawser::test::After;

// One engine shares `content`, the other fetches it by its hash. Empty when the fetched file is
// complete, kept as a share and byte-identical; otherwise what went wrong, with both logs.
std::string ShareAndFetch(const std::string& content) {
  test::TestFolder dir;
  test::RendezvousEmulator server(kServer, morvex::test::FreeLoopbackPort());
  if (!server.Start()) return "the rendezvous emulator did not start";
  // Both engines come from 127.0.0.1; listed at another loopback address, the sharing engine is
  // not taken for a neighbour behind the same NAT. Type 1 lets the other greet it directly.
  if (server.Command(std::string("listaddr ") + kSeedSeenAt) != "ok" || server.Command("listnat 1") != "ok")
    return "the emulator refused its set-up";

  const std::string host = host_test::OwnFolder() + "engine_host";
  for (const char* side : {"seeder", "fetcher"}) {
    std::filesystem::create_directories(dir.Path(side));
    std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so",
                               dir.Path(std::string(side) + "/libHawser.so"));
  }
  dir.Write("seeder/film.avi", content);
  const auto logs = [&] {
    return "\n--- fetcher\n" + ReadWholeFile(dir.Path("fetcher.log")) + "\n--- seeder\n" +
           ReadWholeFile(dir.Path("seeder.log"));
  };

  morvex::test::ChildProcess seeder, fetcher;
  if (!seeder.Start({host, dir.Path("seeder"), kServer, "share", dir.Path("seeder/film.avi")},
                    dir.Path("seeder.log")))
    return "the seeder did not start";
  std::string hash;
  if (!PollUntil([&] { return !(hash = After(ReadWholeFile(dir.Path("seeder.log")), "seeding ")).empty(); },
                 std::chrono::seconds(60)))
    return "the share did not start" + logs();
  // The server knows the share by the hash it was announced with.
  std::string lower = hash;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (!PollUntil([&] { return server.Command("published").find(lower) != std::string::npos; },
                 std::chrono::seconds(30)))
    return "the share was not published: " + server.Command("published") + logs();

  if (!fetcher.Start({host, dir.Path("fetcher"), kServer, "fetch", hash, dir.Path("fetcher/film.avi")},
                     dir.Path("fetcher.log")))
    return "the fetcher did not start";
  if (!PollUntil([&] { return !After(ReadWholeFile(dir.Path("fetcher.log")), "kind ").empty(); },
                 std::chrono::seconds(240)))
    return "the fetch did not settle" + logs();
  const std::string log = ReadWholeFile(dir.Path("fetcher.log"));
  if (log.find("\ncomplete\n") == std::string::npos) return "the fetch did not complete" + logs();
  // Checked and kept as a share of the engine's own tracker.
  if (After(log, "kind ") != "upload") return "the fetched file is not kept as a share" + logs();
  if (ReadWholeFile(dir.Path("fetcher/film.avi")) != content) return "the fetched file differs" + logs();
  return "";
}

TEST(TwoEngines, ASharedFileIsFetchedOverUdpFromTheSharingEngine) {
  // Pieces of 64 KiB with a short last one; every block goes in 17 fragments.
  EXPECT_EQ(ShareAndFetch(Content(3 * 1024 * 1024 + 4321)), "");
}

// Real-time runs in a namespace of their own whose loopback drops engine-to-engine datagrams at
// random (the rendezvous server's traffic passes): missing lists and re-sends must still put
// every block together. Small shares keep the re-send waits short: each loss costs seconds.
int FetchWithLoss(const char* probability, uint32_t size) {
  if (probability[0] != '0' || probability[1] != '\0') {
    const morvex::test::CommandResult rule = morvex::test::RunCommand({morvex::test::FindProgram("iptables"),
                                                                       "-w",
                                                                       "-A",
                                                                       "OUTPUT",
                                                                       "-o",
                                                                       "lo",
                                                                       "-p",
                                                                       "udp",
                                                                       "!",
                                                                       "-s",
                                                                       kServer,
                                                                       "!",
                                                                       "-d",
                                                                       kServer,
                                                                       "-m",
                                                                       "statistic",
                                                                       "--mode",
                                                                       "random",
                                                                       "--probability",
                                                                       probability,
                                                                       "-j",
                                                                       "DROP"});
    if (rule.exitCode != 0) return 2;
  }
  const std::string failure = ShareAndFetch(Content(size));
  if (failure.empty()) return 0;
  std::fprintf(stderr, "%s\n", failure.c_str());
  return 1;
}

struct Loss {
  const char* probability;
  uint32_t size;
};
class TwoEnginesLossy : public ::testing::TestWithParam<Loss> {};

TEST_P(TwoEnginesLossy, AShareFetchedOverUdpArrivesByteIdentical) {
  EXPECT_EQ(
      morvex::test::RunInNetNamespace([l = GetParam()] { return FetchWithLoss(l.probability, l.size); }), 0);
}

INSTANTIATE_TEST_SUITE_P(Loss, TwoEnginesLossy,
                         ::testing::Values(Loss{"0", 256 * 1024 + 4321}, Loss{"0.01", 256 * 1024 + 4321},
                                           Loss{"0.05", 96 * 1024 + 4321}),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace hawser
