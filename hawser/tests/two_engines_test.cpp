// Two engines, each in a process of its own, meet at the rendezvous emulator: one shares a file
// and announces it, the other asks the server for peers of its hash and fetches the file over
// UDP from the first engine's shared channel, then keeps it as a share of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "hawser/tests/host_exports.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "hawser/tests/test_folder.h"
#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/poll_until.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;

// The engines' tracker name resolves here; the server listens on its fixed port 8080.
constexpr const char* kServer = "127.0.0.91";
constexpr const char* kSeedSeenAt = "127.0.0.92";

std::string Content(uint32_t size) {
  std::string s(size, '\0');
  uint32_t x = 5;
  for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  return s;
}

// The text after `key` on the last line of `log` that starts with it; empty without one.
std::string After(const std::string& log, const std::string& key) {
  const size_t at = log.rfind(key);
  if (at == std::string::npos || (at > 0 && log[at - 1] != '\n')) return "";
  const size_t end = log.find('\n', at);
  if (end == std::string::npos) return "";
  return log.substr(at + key.size(), end - at - key.size());
}

TEST(TwoEngines, ASharedFileIsFetchedOverUdpFromTheSharingEngine) {
  test::TestFolder dir;
  test::RendezvousEmulator server(kServer, morvex::test::FreeLoopbackPort());
  ASSERT_TRUE(server.Start());
  // Both engines come from 127.0.0.1; listed at another loopback address, the sharing engine is
  // not taken for a neighbour behind the same NAT. Type 1 lets the other greet it directly.
  ASSERT_EQ(server.Command(std::string("listaddr ") + kSeedSeenAt), "ok");
  ASSERT_EQ(server.Command("listnat 1"), "ok");

  const std::string host = host_test::OwnFolder() + "engine_host";
  for (const char* side : {"seeder", "fetcher"}) {
    std::filesystem::create_directories(dir.Path(side));
    std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so",
                               dir.Path(std::string(side) + "/libHawser.so"));
  }
  // Pieces of 64 KiB with a short last one; every block goes in 17 fragments.
  const std::string content = Content(3 * 1024 * 1024 + 4321);
  dir.Write("seeder/film.avi", content);

  morvex::test::ChildProcess seeder, fetcher;
  ASSERT_TRUE(seeder.Start({host, dir.Path("seeder"), kServer, "share", dir.Path("seeder/film.avi")},
                           dir.Path("seeder.log")));
  std::string hash;
  ASSERT_TRUE(
      PollUntil([&] { return !(hash = After(ReadWholeFile(dir.Path("seeder.log")), "seeding ")).empty(); },
                std::chrono::seconds(60)))
      << ReadWholeFile(dir.Path("seeder.log"));
  // The server knows the share by the hash it was announced with.
  std::string lower = hash;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(PollUntil([&] { return server.Command("published").find(lower) != std::string::npos; },
                        std::chrono::seconds(30)))
      << server.Command("published");

  ASSERT_TRUE(fetcher.Start({host, dir.Path("fetcher"), kServer, "fetch", hash, dir.Path("fetcher/film.avi")},
                            dir.Path("fetcher.log")));
  ASSERT_TRUE(PollUntil([&] { return !After(ReadWholeFile(dir.Path("fetcher.log")), "kind ").empty(); },
                        std::chrono::seconds(240)))
      << ReadWholeFile(dir.Path("fetcher.log")) << ReadWholeFile(dir.Path("seeder.log"));
  const std::string log = ReadWholeFile(dir.Path("fetcher.log"));
  EXPECT_NE(log.find("\ncomplete\n"), std::string::npos) << log;
  // Checked and kept as a share of the engine's own tracker.
  EXPECT_EQ(After(log, "kind "), "upload") << log;
  EXPECT_TRUE(ReadWholeFile(dir.Path("fetcher/film.avi")) == content);
}

}  // namespace
}  // namespace hawser
