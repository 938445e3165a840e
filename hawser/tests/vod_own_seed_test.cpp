// Play while downloading from the engine's own seeding: one engine process shares a media file
// and announces it, another plays it by its info-hash, finding the first through the rendezvous
// emulator; the test is the player on the second engine's control port, in a network namespace
// of its own so that the fixed port is the test's alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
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

uint64_t Le64(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && at + i < b.size(); ++i)
    v |= uint64_t(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}
uint32_t Be32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < b.size(); ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Where the index region begins: ASF's index objects follow the data object, which follows the
// header; an MP4 whose moov follows its media keeps its tables in the moov.
uint64_t AsfIndexAt(const std::string& b) {
  const uint64_t header = Le64(b, 16);
  return header + Le64(b, header + 16);
}
uint64_t Mp4MoovAt(const std::string& b) {
  for (uint64_t at = 0; at + 8 <= b.size();) {
    if (b.compare(at + 4, 4, "moov") == 0) return at;
    const uint32_t size = Be32(b, at);
    if (size < 8) break;
    at += size;
  }
  return 0;
}

struct OwnSeedCase {
  const char* file;
  const char* name;
  const char* playFile;
  uint64_t (*indexAt)(const std::string&);
};

// Watches the play file piece by piece. Pieces are checked one at a time and numbered: a piece
// found whole at check h had all its bytes written before check h ended, and one found not
// whole at check m still lacked bytes when check m began. So when b was found whole at a check
// before one that found a missing, b was surely written before a; pieces that arrive close
// together may show in either order and prove nothing.
class ArrivalWatch {
 public:
  ArrivalWatch(std::string source, std::string played, uint32_t piece)
      : source_(std::move(source)), played_(std::move(played)), piece_(piece) {
    const uint32_t count = static_cast<uint32_t>((source_.size() + piece_ - 1) / piece_);
    lastMissing_.assign(count, 0);
    firstWhole_.assign(count, 0);
    // A piece of zeros matches the file before it is written: it tells nothing.
    for (uint32_t p = 0; p < count; ++p) {
      const size_t at = size_t(p) * piece_, n = std::min<size_t>(piece_, source_.size() - at);
      blank_.push_back(source_.find_first_not_of('\0', at) >= at + n);
    }
  }
  void Look() {
    std::ifstream in(played_, std::ios::binary);
    std::string bytes;
    for (uint32_t p = 0; p < firstWhole_.size(); ++p) {
      if (firstWhole_[p] != 0) continue;
      const uint64_t check = ++checks_;
      const size_t at = size_t(p) * piece_, n = std::min<size_t>(piece_, source_.size() - at);
      bytes.assign(n, '\0');
      in.clear();
      in.seekg(std::streamoff(at));
      const bool read = in && in.read(bytes.data(), std::streamsize(n)) && size_t(in.gcount()) == n;
      if (read && source_.compare(at, n, bytes) == 0)
        firstWhole_[p] = check;
      else
        lastMissing_[p] = check;
    }
  }
  bool AllWhole() const {
    return std::all_of(firstWhole_.begin(), firstWhole_.end(), [](uint64_t c) { return c != 0; });
  }
  // Pairs (a, b), a before b in `expected`, where b surely came before a.
  std::vector<std::pair<uint32_t, uint32_t>> SurelyReversed(const std::vector<uint32_t>& expected) const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t i = 0; i < expected.size(); ++i)
      for (size_t j = i + 1; j < expected.size(); ++j) {
        const uint32_t a = expected[i], b = expected[j];
        if (!blank_[a] && !blank_[b] && firstWhole_[b] != 0 && firstWhole_[b] < lastMissing_[a])
          out.emplace_back(a, b);
      }
    return out;
  }

 private:
  std::string source_, played_;
  uint32_t piece_;
  uint64_t checks_ = 0;
  std::vector<uint64_t> lastMissing_, firstWhole_;
  std::vector<bool> blank_;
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
  ArrivalWatch arrivals(source, played, piece);
  const auto logs = [&] {
    return "player:\n" + ReadWholeFile(dir.Path("player.log")) + "seeder:\n" +
           ReadWholeFile(dir.Path("seeder.log"));
  };
  std::vector<uint32_t> seen;
  bool sought = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!arrivals.AllWhole() && std::chrono::steady_clock::now() < deadline) {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(arrivals.AllWhole()) << logs();
  ASSERT_TRUE(ReadWholeFile(played) == source) << logs();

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

  // Pieces 0 and 1, then those of the index region at the end, then the media onward in playing
  // order: no piece may be seen to come before one it should follow.
  const uint32_t pieces = uint32_t((source.size() + piece - 1) / piece);
  const uint32_t index = uint32_t(c.indexAt(source) / piece);
  ASSERT_GT(index, 2u);
  ASSERT_LT(index, pieces);
  std::vector<uint32_t> expected{0, 1};
  for (uint32_t p = index; p < pieces; ++p) expected.push_back(p);
  for (uint32_t p = 2; p < index; ++p) expected.push_back(p);
  EXPECT_EQ(arrivals.SurelyReversed(expected), (std::vector<std::pair<uint32_t, uint32_t>>{}))
      << "index region from piece " << index << " of " << pieces;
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
                         ::testing::Values(OwnSeedCase{"mp4_end.mp4", "clip.mp4", "rivlovod3gp.3gp",
                                                       Mp4MoovAt},
                                           OwnSeedCase{"asf.wmv", "clip.wmv", "rivlovodwmv.wmv", AsfIndexAt}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

}  // namespace
}  // namespace hawser
