// Play while downloading from the engine's own seeding: one engine process shares a media file
// and announces it, another plays it by its info-hash, finding the first through the rendezvous
// emulator; the test is the player on the second engine's control port, in a network namespace
// of its own so that the fixed port is the test's alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hawser/tests/host_exports.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "hawser/tests/test_folder.h"
#include "hawser/tests/vod_test_player.h"
#include "testing/command.h"
#include "testing/fixture_cache.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;
using test::TestPlayer;

constexpr const char* kServer = "127.0.0.91";
constexpr const char* kSeedSeenAt = "127.0.0.92";

std::filesystem::path MediaFolder() {
  static const std::filesystem::path folder =
      morvex::test::ScriptFixtures(morvex::test::SourcePath("hawser/tests/make_vod_media.sh"));
  return folder;
}

// The piece length in the metainfo copy the playing engine keeps in its Data folder; 0 none yet.
uint32_t PieceLengthIn(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().extension() != ".get") continue;
    std::smatch m;
    const std::string bytes = ReadWholeFile(e.path());
    if (std::regex_search(bytes, m, std::regex("12:piece lengthi([0-9]+)e"))) return std::stoul(m[1]);
  }
  return 0;
}

struct OwnSeedCase {
  const char* file;
  const char* name;
  const char* playFile;
};

// The pieces of the play file that hold the source's bytes, in the order they were first seen.
class ArrivalOrder {
 public:
  ArrivalOrder(std::string source, std::string played, uint32_t piece)
      : source_(std::move(source)), played_(std::move(played)), piece_(piece) {}
  void Look() {
    const std::string now = ReadWholeFile(played_);
    for (uint32_t p = 0; size_t(p) * piece_ < source_.size(); ++p) {
      if (std::find(order_.begin(), order_.end(), p) != order_.end()) continue;
      const size_t at = size_t(p) * piece_, n = std::min<size_t>(piece_, source_.size() - at);
      if (now.size() >= at + n && now.compare(at, n, source_, at, n) == 0) order_.push_back(p);
    }
  }
  const std::vector<uint32_t>& Order() const { return order_; }

 private:
  std::string source_, played_;
  uint32_t piece_;
  std::vector<uint32_t> order_;
};

void PlayFromAnOwnSeed(const OwnSeedCase& c) {
  test::TestFolder dir;
  test::RendezvousEmulator server(kServer, morvex::test::FreeLoopbackPort());
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(server.Command(std::string("listaddr ") + kSeedSeenAt), "ok");
  ASSERT_EQ(server.Command("listnat 1"), "ok");
  const std::string host = host_test::OwnFolder() + "engine_host";
  for (const char* side : {"seeder", "player"}) {
    std::filesystem::create_directories(dir.Path(side));
    std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so",
                               dir.Path(std::string(side) + "/libHawser.so"));
  }
  std::filesystem::create_directories(dir.Path("player/Temp"));
  const std::string source = ReadWholeFile(MediaFolder() / c.file);
  dir.Write(std::string("seeder/") + c.name, source);

  morvex::test::ChildProcess seeder, player;
  ASSERT_TRUE(
      seeder.Start({host, dir.Path("seeder"), kServer, "share", dir.Path(std::string("seeder/") + c.name)},
                   dir.Path("seeder.log")));
  std::string hash;
  ASSERT_TRUE(PollUntil(
      [&] {
        const std::string log = ReadWholeFile(dir.Path("seeder.log"));
        const size_t at = log.find("seeding ");
        if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
        hash = log.substr(at + 8, 40);
        return true;
      },
      std::chrono::seconds(60)))
      << ReadWholeFile(dir.Path("seeder.log"));
  std::string lower = hash;
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(PollUntil([&] { return server.Command("published").find(lower) != std::string::npos; },
                        std::chrono::seconds(30)));

  ASSERT_TRUE(player.Start({"/usr/bin/env", "TMPDIR=" + dir.Path("player/Temp"), host, dir.Path("player"),
                            kServer, "play", hash, c.name},
                           dir.Path("player.log")));
  std::unique_ptr<TestPlayer> control;
  ASSERT_TRUE(PollUntil(
      [&] {
        control = std::make_unique<TestPlayer>(kVodControlPort);
        return control->Connect();
      },
      std::chrono::seconds(60)))
      << ReadWholeFile(dir.Path("player.log"));

  uint32_t piece = 0;
  ASSERT_TRUE(PollUntil([&] { return (piece = PieceLengthIn(dir.Path("player/Data"))) != 0; },
                        std::chrono::seconds(60)))
      << ReadWholeFile(dir.Path("player.log")) << ReadWholeFile(dir.Path("seeder.log"));
  const std::string played = dir.Path(std::string("player/Temp/") + c.playFile);
  ArrivalOrder arrivals(source, played, piece);
  std::vector<uint32_t> seen;
  bool sought = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < deadline) {
    arrivals.Look();
    const std::vector<uint32_t> p = control->Ask(kVodProgress);
    ASSERT_EQ(p.size(), 5u);
    if (p[2] == 0 && (seen.empty() || p[3] != seen.back())) seen.push_back(p[3]);
    // A seek once playing has begun is answered, and the download goes on.
    if (!sought && seen.size() >= 2) {
      const std::vector<uint32_t> r = control->Ask(kVodSeek, 3);
      ASSERT_EQ(r.size(), 4u);
      EXPECT_EQ(r[1], kVodSeek);
      EXPECT_EQ(r[2], 0u);
      sought = true;
    }
    if (ReadWholeFile(played) == source) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  arrivals.Look();
  ASSERT_EQ(ReadWholeFile(played), source) << ReadWholeFile(dir.Path("player.log"));

  EXPECT_TRUE(sought);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(seen.size(), 3u) << "the playable seconds rise while pieces arrive: "
                             << ::testing::PrintToString(seen);
  const std::vector<uint32_t> info = control->Ask(kVodMediaInfo);
  ASSERT_EQ(info.size(), 9u);
  EXPECT_EQ(info[3], 1u);
  const double probed = std::stod(ReadWholeFile(MediaFolder() / (std::string(c.file) + ".duration")));
  EXPECT_NEAR(info[4], probed, 1.0);
  EXPECT_EQ(info[8], source.size());

  // Pieces 0 and 1, then those of the index region at the end, then onward in order.
  const uint32_t pieces = uint32_t((source.size() + piece - 1) / piece);
  const std::vector<uint32_t>& order = arrivals.Order();
  ASSERT_EQ(order.size(), pieces);
  ASSERT_GE(pieces, 4u) << "too few pieces to show an order";
  // The index lies at the end: its first piece comes third. The media before it then arrives
  // in playing order; the index region's remaining pieces may be fetched alongside, once the
  // index could be read from what had arrived.
  const uint32_t index = order[2];
  EXPECT_GT(index, pieces * 3 / 4) << ::testing::PrintToString(order);
  std::vector<uint32_t> media;
  for (size_t i = 2; i < order.size(); ++i)
    if (order[i] < index) media.push_back(order[i]);
  std::vector<uint32_t> onward(index > 2 ? index - 2 : 0);
  std::iota(onward.begin(), onward.end(), 2u);
  EXPECT_EQ(media, onward) << ::testing::PrintToString(order);
}

class VodOwnSeed : public ::testing::TestWithParam<OwnSeedCase> {};

TEST_P(VodOwnSeed, PlaysWhileFetchingFromAnotherEngine) {
  const OwnSeedCase c = GetParam();
  MediaFolder();  // made before the namespace, where ffmpeg's output is cached for every test
  EXPECT_EQ(morvex::test::RunInNetNamespace([&] {
              PlayFromAnOwnSeed(c);
              return ::testing::Test::HasFailure() ? 1 : 0;
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Media, VodOwnSeed,
                         ::testing::Values(OwnSeedCase{"mp4_end.mp4", "clip.mp4", "rivlovod3gp.3gp"},
                                           OwnSeedCase{"asf.wmv", "clip.wmv", "rivlovodwmv.wmv"}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

}  // namespace
}  // namespace hawser
