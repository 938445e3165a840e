// Play while downloading end to end: a play task of the engine fetches ffmpeg's media from a
// standard peer (a scripted one that logs each request, or libtorrent), while a test player
// asks the task's control port how far it can play. The metainfo, which an own-client seed
// would hand over, is given to the task as it would arrive.
#include "hawser/vod_task.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/network_parts.h"
#include "hawser/peer_wire.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/connection_fixture.h"
#include "hawser/tests/files_fixture.h"
#include "hawser/tests/interop/lt_seed.h"
#include "hawser/tests/scripted_peer.h"
#include "hawser/tests/vod_test_player.h"
#include "testing/command.h"
#include "testing/fixture_cache.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;
using test::TestPlayer;

std::filesystem::path MediaFolder() {
  static const std::filesystem::path folder =
      morvex::test::ScriptFixtures(morvex::test::SourcePath("hawser/tests/make_vod_media.sh"));
  return folder;
}

class VodTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() + "/Data/";
    temp_ = dir_.path() + "/Temp/";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(temp_);
    Engine().dataFolder = test::Gbk(data_);
    Engine().tempFolder = test::Gbk(temp_);
    {
      std::lock_guard<std::mutex> g(Engine().textLock);
      Engine().peerId = "RiV0222-000000000043";
    }
    CSettingsFile::Instance().Open(dir_.text() + "/rivlo.cfg");
    InstallNetworkParts();
    CTaskMgr::Instance().StartDispatchers();
    port_ = test::ClosedPort();
    CVodTask::SetControlPort(port_);
  }
  void TearDown() override {
    if (task_) {
      task_->Stop();
      EXPECT_TRUE(PollUntil([&] { return task_->useCount.load() == 0; }));
      task_.reset();
    }
    CTaskMgr::Instance().StopDispatchers();
    CVodTask::SetControlPort(kVodControlPort);
  }

  // A play task of `cls` for the torrent's content, started, given the metainfo and joined to
  // the peer at `address`:`port`.
  bool StartTask(PlayClass cls, const std::string& name, const std::string& torrent, const uint8_t hash[20],
                 const char* address, uint16_t port) {
    RegisterVodTaskFactories();
    task_ = std::dynamic_pointer_cast<CVodTask>(Factories().play(cls, hash, name, "rivlovod3gp.3gp"));
    if (!task_ || task_->Start() != 0) return false;
    const std::string bytes = ReadWholeFile(torrent);
    CMetainfo* m = task_->Metainfo();
    {
      std::lock_guard<std::recursive_mutex> g(task_->TaskLock());
      if (m->Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != 0) return false;
      task_->BuildDataFiles();
      std::ofstream(plat::OsPath(m->CopyPath()), std::ios::binary) << bytes;
    }
    auto conn = CTaskMgr::Instance().CreateConnection(
        kKindPeer, std::make_unique<CPeerRecord>(inet_addr(address), htons(port), 0, nullptr), task_.get());
    if (!conn) return false;
    task_->AddLiveConnection(conn);
    return true;
  }
  bool Finished() { return task_->completionFlag.load() != 0; }
  std::string PlayFile() { return temp_ + "rivlovod3gp.3gp"; }

  test::TempDir dir_;
  std::string data_, temp_;
  uint16_t port_ = 0;
  std::shared_ptr<CVodTask> task_;
};

// An MP4 whose moov follows the media: pieces 0 and 1, then the moov's pieces at the end, then
// onward from the playable position; the player sees the duration once the moov is read and
// the playable seconds rise; the finished file is the source and plays.
TEST_F(VodTaskTest, Mp4WithMoovAtTheEndFromAScriptedPeer) {
  constexpr uint32_t kPiece = 32768;
  const std::string source = (MediaFolder() / "mp4_end.mp4").string();
  test::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start(dir_.path(), source, "slow", "127.0.0.31", kPiece)) << peer.Log();
  ASSERT_TRUE(
      StartTask(PlayClass::Mp4, "clip01.mp4", peer.Torrent(), peer.Hash(), "127.0.0.31", peer.Port()));

  TestPlayer player(port_);
  ASSERT_TRUE(player.Connect());
  std::vector<uint32_t> info = player.Ask(kVodMediaInfo);
  ASSERT_EQ(info.size(), 9u);
  EXPECT_EQ(info[0], 85u + 10);
  EXPECT_EQ(info[3], 1u) << "an MP4 is expected to carry its tables";
  std::vector<uint32_t> seen;
  bool knownBeforeEnd = false;
  ASSERT_TRUE(PollUntil(
      [&] {
        const std::vector<uint32_t> p = player.Ask(kVodProgress);
        if (p.size() == 5 && p[2] == 0) {
          if (seen.empty() || p[3] != seen.back()) seen.push_back(p[3]);
          knownBeforeEnd |= !Finished();
        }
        return Finished();
      },
      std::chrono::seconds(60)))
      << peer.Log();
  EXPECT_TRUE(knownBeforeEnd);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(seen.size(), 3u) << "the playable seconds rise while pieces arrive";
  info = player.Ask(kVodMediaInfo);
  ASSERT_EQ(info.size(), 9u);
  EXPECT_EQ(info[2], 0u);
  EXPECT_NEAR(info[4], 20u, 1u);
  EXPECT_EQ(info[8], std::filesystem::file_size(source));
  EXPECT_EQ(player.Ask(kVodProgress).at(3), info[4] - 1);

  // The order of the pieces asked for.
  std::vector<uint32_t> order;
  for (const test::Request& r : peer.Requests())
    if (order.empty() || order.back() != r.piece) order.push_back(r.piece);
  const uint32_t pieces = static_cast<uint32_t>((std::filesystem::file_size(source) + kPiece - 1) / kPiece);
  const uint32_t moov = static_cast<uint32_t>(task_->Media().IndexOffset() / kPiece);
  std::vector<uint32_t> expected{0, 1};
  for (uint32_t p = moov; p < pieces; ++p) expected.push_back(p);
  for (uint32_t p = 2; p < moov; ++p) expected.push_back(p);
  EXPECT_EQ(order, expected);

  ASSERT_EQ(ReadWholeFile(PlayFile()), ReadWholeFile(source));
  // A real player reads the file the engine wrote.
  const morvex::test::CommandResult probe = morvex::test::RunCommand(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", PlayFile()});
  EXPECT_EQ(probe.exitCode, 0) << probe.output;
  EXPECT_NEAR(std::stod(probe.output), 20.0, 1.0);
}

struct PlayCase {
  const char* file;
  PlayClass cls;
  bool seekable;
};
class VodTaskFiles : public VodTaskTest, public ::testing::WithParamInterface<PlayCase> {};
class VodIndexOrder : public VodTaskTest, public ::testing::WithParamInterface<PlayCase> {};

// ASF and RealMedia keep their time index at the end of the file: pieces 0 and 1 are asked for
// first, then every piece of the index region, then the media onward in playing order, as the
// peer saw the requests.
TEST_P(VodIndexOrder, HeaderThenIndexRegionThenOnward) {
  const PlayCase& c = GetParam();
  constexpr uint32_t kPiece = 16384;
  const std::string source = (MediaFolder() / c.file).string();
  test::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start(dir_.path(), source, "slow", "127.0.0.36", kPiece)) << peer.Log();
  ASSERT_TRUE(StartTask(c.cls, c.file, peer.Torrent(), peer.Hash(), "127.0.0.36", peer.Port()));
  TestPlayer player(port_);
  ASSERT_TRUE(player.Connect());
  ASSERT_TRUE(PollUntil([&] { return Finished(); }, std::chrono::seconds(60))) << peer.Log();
  ASSERT_EQ(ReadWholeFile(PlayFile()), ReadWholeFile(source));
  EXPECT_NE(task_->Media().IndexEntries(), 0u) << "the index was read";

  std::vector<uint32_t> order;
  for (const test::Request& r : peer.Requests())
    if (std::find(order.begin(), order.end(), r.piece) == order.end()) order.push_back(r.piece);
  const uint32_t pieces = static_cast<uint32_t>((std::filesystem::file_size(source) + kPiece - 1) / kPiece);
  const uint32_t index = static_cast<uint32_t>(task_->Media().IndexOffset() / kPiece);
  ASSERT_GT(index, 2u);
  ASSERT_LT(index, pieces);
  std::vector<uint32_t> expected{0, 1};
  for (uint32_t p = index; p < pieces; ++p) expected.push_back(p);
  for (uint32_t p = 2; p < index; ++p) expected.push_back(p);
  EXPECT_EQ(order, expected);
}

INSTANTIATE_TEST_SUITE_P(Indexed, VodIndexOrder,
                         ::testing::Values(PlayCase{"asf.wmv", PlayClass::Asf, true},
                                           PlayCase{"rm.rm", PlayClass::Rm, true}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// Every kind of file from a paced peer: the player sees the duration (as ffprobe reads it) and
// the seekability, the playable seconds grow while the file arrives, a seek is answered, and
// the whole file ends up playable.
TEST_P(VodTaskFiles, PlayerSeesDurationSeekabilityAndGrowth) {
  const PlayCase& c = GetParam();
  constexpr uint32_t kPiece = 16384;
  const std::string source = (MediaFolder() / c.file).string();
  test::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start(dir_.path(), source, "slow", "127.0.0.34", kPiece)) << peer.Log();
  ASSERT_TRUE(StartTask(c.cls, c.file, peer.Torrent(), peer.Hash(), "127.0.0.34", peer.Port()));
  TestPlayer player(port_);
  ASSERT_TRUE(player.Connect());
  std::vector<uint32_t> seen;
  bool sought = false;
  ASSERT_TRUE(PollUntil(
      [&] {
        const std::vector<uint32_t> p = player.Ask(kVodProgress);
        if (p.size() == 5 && p[2] == 0 && !Finished() && (seen.empty() || p[3] != seen.back()))
          seen.push_back(p[3]);
        if (!sought && seen.size() >= 2) {
          const std::vector<uint32_t> r = player.Ask(kVodSeek, 5);
          EXPECT_EQ(r.size(), 4u);
          sought = true;
        }
        return Finished();
      },
      std::chrono::seconds(60)));
  EXPECT_GE(seen.size(), 2u) << "the playable seconds grow while the file arrives";
  const std::vector<uint32_t> info = player.Ask(kVodMediaInfo);
  ASSERT_EQ(info.size(), 9u);
  EXPECT_EQ(info[3], c.seekable ? 1u : 0u);
  const double probed = std::stod(ReadWholeFile(MediaFolder() / (std::string(c.file) + ".duration")));
  EXPECT_NEAR(info[4], probed, 1.0);
  EXPECT_GE(player.Ask(kVodProgress).at(3) + 2, info[4]);
  EXPECT_EQ(ReadWholeFile(PlayFile()), ReadWholeFile(source));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VodTaskFiles,
                         ::testing::Values(PlayCase{"asf_noindex.wmv", PlayClass::Asf, false},
                                           PlayCase{"rm.rm", PlayClass::Rm, true},
                                           PlayCase{"mp3_vbr.mp3", PlayClass::Mp3, true},
                                           PlayCase{"mp3_cbr_id3.mp3", PlayClass::Mp3, true},
                                           PlayCase{"mp4_fast.mp4", PlayClass::Mp4, true},
                                           PlayCase{"mov_end.mov", PlayClass::Mp4, true},
                                           PlayCase{"3gp_fast.3gp", PlayClass::Mp4, true}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// The pieces of `requests` from `from` on, one entry for a run of the same piece.
std::string PiecesAsked(const std::vector<test::Request>& requests, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < requests.size(); ++i)
    if (i == from || requests[i].piece != requests[i - 1].piece)
      out += (out.empty() ? "" : " ") + std::to_string(requests[i].piece);
  return out;
}

// A user's seek into a long WMV whose pieces there are missing: the reply says second 599, and
// the pieces asked for next start at the one that holds it. The peer holds the block it was
// asked for, so the task has that one request out at the seek and asks nothing more before it.
TEST_F(VodTaskTest, SeekIntoALongWmvAsksFromThere) {
  constexpr uint32_t kPiece = 16384;
  const std::string source = (MediaFolder() / "asf_long.wmv").string();
  test::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start(dir_.path(), source, "slow,gated", "127.0.0.33", kPiece)) << peer.Log();
  ASSERT_TRUE(StartTask(PlayClass::Asf, "long.wmv", peer.Torrent(), peer.Hash(), "127.0.0.33", peer.Port()));
  TestPlayer player(port_);
  ASSERT_TRUE(player.Connect());
  ASSERT_TRUE(PollUntil([&] { return player.Ask(kVodProgress).at(2) == 0; }, std::chrono::seconds(30)));
  const int32_t target = task_->Media().PieceOfSecond(599);
  ASSERT_GT(target, 10);
  peer.Hold();
  ASSERT_TRUE(PollUntil([&] { return peer.Holding(); }, std::chrono::seconds(30))) << peer.Log();
  const std::vector<test::Request> atSeek = peer.Requests();
  const uint32_t held = atSeek.back().piece;
  ASSERT_LT(task_->Media().PlayableSeconds(), 500u) << "the pieces there are still missing";
  ASSERT_NE(held, static_cast<uint32_t>(target));
  EXPECT_EQ(player.Ask(kVodSeek, 600), (std::vector<uint32_t>{16, kVodSeek, 0, 599}));
  peer.Release();
  // The held block may be asked for again; the next other piece is the target's.
  uint32_t next = 0;
  ASSERT_TRUE(PollUntil(
      [&] {
        const std::vector<test::Request> r = peer.Requests();
        for (size_t i = atSeek.size(); i < r.size(); ++i) {
          if (r[i].piece == held) continue;
          next = r[i].piece;
          return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << PiecesAsked(peer.Requests());
  EXPECT_EQ(next, static_cast<uint32_t>(target))
      << "pieces asked for: " << PiecesAsked(peer.Requests()) << "; at the seek " << PiecesAsked(atSeek);
  // Seconds there become playable as their pieces arrive.
  ASSERT_TRUE(PollUntil([&] { return player.Ask(kVodProgress).at(3) > 600; }, std::chrono::seconds(30)))
      << PiecesAsked(peer.Requests());
}

// A WMV from libtorrent: the header, then the index at the end, then the media; a user's seek
// is answered with the second before it while its pieces are missing.
TEST_F(VodTaskTest, WmvFromALibtorrentSeed) {
  constexpr uint32_t kPiece = 16384;
  const std::string source = dir_.path() + "/seed/clip.wmv";
  std::filesystem::create_directories(dir_.path() + "/seed");
  std::filesystem::copy_file(MediaFolder() / "asf.wmv", source);
  test::LibtorrentSeed seed;
  ASSERT_TRUE(seed.Start(dir_.path(), source, "127.0.0.32", kPiece, dir_.path() + "/clip.torrent"));
  ASSERT_TRUE(StartTask(PlayClass::Asf, "clip.wmv", dir_.path() + "/clip.torrent", seed.Hash(), "127.0.0.32",
                        seed.Port()));
  TestPlayer player(port_);
  ASSERT_TRUE(player.Connect());
  ASSERT_TRUE(PollUntil([&] { return Finished(); }, std::chrono::seconds(60))) << seed.Log();
  const std::vector<uint32_t> info = player.Ask(kVodMediaInfo);
  ASSERT_EQ(info.size(), 9u);
  EXPECT_EQ(info[2], 0u);
  EXPECT_EQ(info[3], 1u);
  EXPECT_NEAR(info[4], 20u, 1u);
  EXPECT_EQ(info[5], 160u);
  EXPECT_EQ(info[6], 120u);
  EXPECT_EQ(player.Ask(kVodSeek, 10), (std::vector<uint32_t>{16, kVodSeek, 0, info[4] - 1}));
  EXPECT_EQ(ReadWholeFile(PlayFile()), ReadWholeFile(source));
}

class VodTaskSmallDiskTest : public VodTaskTest {
 protected:
  void SetUp() override {
    small_ = dir_.path() + "/small/";
    std::filesystem::create_directories(small_);
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=64k"), 0);
    VodTaskTest::SetUp();
    Engine().tempFolder = test::Gbk(small_);
  }
  std::string small_;
};

// The disk refuses a piece (the peer is dropped): the task asks for none any more, also of the
// seed met again, and the user is told once.
TEST_F(VodTaskSmallDiskTest, ToldOnceWhenTheDiskIsFull) {
  const std::string source = dir_.path() + "/seed/clip.wmv";
  std::filesystem::create_directories(dir_.path() + "/seed");
  std::filesystem::copy_file(MediaFolder() / "asf.wmv", source);
  test::LibtorrentSeed seed;
  ASSERT_TRUE(seed.Start(dir_.path(), source, "127.0.0.35", 16384, dir_.path() + "/clip.torrent"));
  static std::mutex noticeLock;
  static int notices;
  notices = 0;
  Engine().callback = [](const void*) {
    std::lock_guard<std::mutex> g(noticeLock);
    ++notices;
  };
  ASSERT_TRUE(StartTask(PlayClass::Asf, "clip.wmv", dir_.path() + "/clip.torrent", seed.Hash(), "127.0.0.35",
                        seed.Port()));
  ASSERT_TRUE(PollUntil([&] { return task_->ConnectionCount() == 0; }, std::chrono::seconds(30)));
  const uint64_t received = task_->BytesReceivedInPieces();
  auto conn = CTaskMgr::Instance().CreateConnection(
      kKindPeer, std::make_unique<CPeerRecord>(inet_addr("127.0.0.35"), htons(seed.Port()), 0, nullptr),
      task_.get());
  ASSERT_TRUE(conn);
  task_->AddLiveConnection(conn);
  ASSERT_TRUE(PollUntil([&] { return conn->PeerRecord() && !conn->PeerRecord()->ChokesUs(); }));
  EXPECT_FALSE(
      PollUntil([&] { return task_->BytesReceivedInPieces() != received; }, std::chrono::seconds(2)));
  Engine().callback = nullptr;
  std::lock_guard<std::mutex> g(noticeLock);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(task_->completionFlag.load(), 0);
}

// A start without an info-hash takes no port; a name that is a path names no file to delete.
TEST_F(VodTaskTest, RefusedStartTakesNoPortAndPathNamesDeleteNothing) {
  const uint8_t hash[20] = {1, 2, 3};
  const std::string outside = dir_.path() + "/keep.get";
  std::ofstream(outside) << "x";
  std::ofstream(data_ + "plain.mp3.get") << "x";
  RegisterVodTaskFactories();
  for (const char* name : {"../keep", "plain.mp3"}) {
    auto task = Factories().play(PlayClass::Mp3, hash, name, "rivlovodmp3.mp3");
    ASSERT_EQ(task->Start(), 0);
    TestPlayer player(port_);
    EXPECT_TRUE(player.Connect()) << "the started task listens";
    task->Stop();
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(data_ + "plain.mp3.get"));

  // Without an info-hash the start fails before the port is opened.
  struct NoHash : CVodTask {
    NoHash() : CVodTask(CVodMedia::Kind::Mp3, std::array<uint8_t, 20>{}.data(), "x.mp3", "x") {
      hasInfoHash_ = false;
    }
  } bare;
  EXPECT_EQ(bare.Start(), -1);
  TestPlayer player(port_);
  EXPECT_FALSE(player.Connect());
}

}  // namespace
}  // namespace hawser
