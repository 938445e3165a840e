// Adding torrents by file, as the host hands them over: torrents made by mktorrent, the engine's
// real download tasks and connections. A refusal names its true cause to the host; a torrent
// that only shares its file name with a running one is its own download.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hawser/engine_interface.h"
#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/network_parts.h"
#include "hawser/p2p_task.h"
#include "hawser/settings_file.h"
#include "hawser/share_jobs.h"
#include "hawser/task_manager.h"
#include "hawser/tests/files_fixture.h"
#include "hawser/tests/host_exports.h"
#include "platform/codepage.h"
#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

using host_test::Command;
using host_test::PutStr;

// Texts of the notices the host shows, and the tasks the engine reported added by itself.
std::mutex g_noticeLock;
std::vector<std::string> g_notices;
std::vector<uint32_t> g_added;

void RecordNotice(const void* p) {
  const auto* r = static_cast<const uint8_t*>(p);
  if (GetLE32(r + 4) == RespTaskAdded) {
    std::lock_guard<std::mutex> g(g_noticeLock);
    g_added.push_back(GetLE32(r + 12));
  }
  if (GetLE32(r + 4) != RespNotice) return;
  std::lock_guard<std::mutex> g(g_noticeLock);
  g_notices.push_back(plat::GbkToUtf8Lossy(GetText(r + notice::kText, notice::kTextSize)));
}

std::vector<std::string> TakeNotices() {
  std::lock_guard<std::mutex> g(g_noticeLock);
  return std::exchange(g_notices, {});
}

std::vector<uint32_t> TakeAdded() {
  std::lock_guard<std::mutex> g(g_noticeLock);
  return std::exchange(g_added, {});
}

class TorrentAddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() + "/Data/";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(dir_.path() + "/Download");
    Engine().dataFolder = test::Gbk(data_);
    Engine().downloadFolder = dir_.text() + "/Download/";
    CSettingsFile::Instance().Open(dir_.text() + "/rivlo.cfg");
    InstallNetworkParts();
    RegisterP2PTaskFactories();
    CTaskMgr::Instance().StartDispatchers();
    Engine().callback = &RecordNotice;
    TakeNotices();
  }
  void TearDown() override {
    Engine().callback = nullptr;
    std::vector<std::shared_ptr<CTaskBase>> tasks = CTaskMgr::Instance().Tasks();
    for (auto& t : tasks) CTaskMgr::Instance().RetireTask(t);
    for (auto& t : tasks) EXPECT_TRUE(morvex::test::PollUntil([&] { return t->useCount.load() == 0; }));
    CTaskMgr::Instance().StopDispatchers();
    CSettingsFile::Instance().Close();
  }

  // A torrent by mktorrent, saved as `torrentPath`, of the files `names` (one: that file; more:
  // a folder "pack" holding them), each of its own random bytes. Its tracker refuses every
  // connection.
  static void MakeTorrent(const std::string& torrentPath, const std::vector<std::string>& names,
                          uint32_t seed) {
    const std::string src = std::filesystem::path(torrentPath).parent_path().string() + "/src" +
                            std::to_string(seed),
                      top = names.size() == 1 ? src + "/" + names[0] : src + "/pack";
    std::filesystem::create_directories(names.size() == 1 ? src : top);
    std::mt19937 gen(seed);
    for (const std::string& name : names) {
      std::string bytes(100000, '\0');
      for (char& c : bytes) c = static_cast<char>(gen());
      morvex::test::WriteWholeFile(names.size() == 1 ? top : top + "/" + name, bytes);
    }
    const auto r = morvex::test::RunCommand(
        {"mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/announce", "-o", torrentPath, top});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // The host's add: 2/1 with a save folder and the torrent's path (native paths, handed over in
  // the system code page as a host does); the task number or 0. A refusal must say in its reply
  // that the engine told the user why, so that the host adds no second word of its own.
  static uint32_t Add(const std::string& folder, const std::string& torrent) {
    auto rec = Command(2, 1);
    PutStr(rec, cmd::kMetaSaveFolder, test::Gbk(folder), cmd::kPathSlot);
    PutStr(rec, cmd::kMetaPath, test::Gbk(torrent), cmd::kPathSlot);
    std::vector<uint8_t> reply(16, 0);
    const int result = ExecuteAddCommand(rec.data(), reply.data(), false);
    const uint32_t number = result == 0 ? GetLE32(&reply[12]) : 0;
    EXPECT_EQ(GetLE32(&reply[reply::kAddedTold]), number == 0 ? 1u : 0u) << "result " << result;
    return number;
  }

  test::TempDir dir_;
  std::string data_;
};

TEST_F(TorrentAddTest, ANameWithoutExtensionIsRefusedWithItsCause) {
  const std::string d = dir_.path() + "/";
  MakeTorrent(d + "film", {"film.bin"}, 1);
  std::filesystem::copy_file(d + "film", d + ".torrent");
  for (const char* name : {"film", ".torrent"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Add(d + "Download/", d + name), 0u);
    const std::vector<std::string> notices = TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("扩展名"), std::string::npos) << notices[0];
  }
  EXPECT_EQ(CTaskMgr::Instance().TaskCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(data_));
}

// Torrents called "film.torrent" from different places: each runs beside the first unless it is
// the same content, or it would write the same file in the same folder.
TEST_F(TorrentAddTest, ATorrentSharingOnlyItsFileNameIsItsOwnDownload) {
  const std::string d = dir_.path() + "/";
  for (const char* from : {"a", "b", "c"}) std::filesystem::create_directories(d + from);
  MakeTorrent(d + "a/film.torrent", {"part1.bin", "part2.bin"}, 1);
  MakeTorrent(d + "b/film.torrent", {"part1.bin", "part2.bin"}, 2);  // other bytes, the same files
  MakeTorrent(d + "c/film.torrent", {"other.bin"}, 3);
  const std::string running = d + "Download/a/";
  const uint32_t first = Add(running, d + "a/film.torrent");
  ASSERT_NE(first, 0u) << ::testing::PrintToString(TakeNotices());

  struct Case {
    const char* name;
    std::string torrent, folder;
    bool accepted;
    const char* notice;  // part of the host's notice when refused
  };
  const std::vector<Case> cases = {
      {"the same torrent again", d + "a/film.torrent", d + "Download/again/", false, "相同内容"},
      {"other content, the same file in the same folder", d + "b/film.torrent", running, false, "同一个文件"},
      {"other content, another folder", d + "b/film.torrent", d + "Download/b/", true, nullptr},
      {"other content and file, the same folder", d + "c/film.torrent", running, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = CTaskMgr::Instance().TaskCount();
    const uint32_t n = Add(c.folder, c.torrent);
    const std::vector<std::string> notices = TakeNotices();
    EXPECT_EQ(n != 0, c.accepted) << ::testing::PrintToString(notices);
    EXPECT_EQ(CTaskMgr::Instance().TaskCount(), before + (c.accepted ? 1 : 0));
    if (c.notice) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_NE(notices[0].find(c.notice), std::string::npos) << notices[0];
    } else {
      EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
    }
    if (!c.accepted) continue;
    // The new download has its own torrent's content, kept under a name of its own.
    auto task = CTaskMgr::Instance().FindTaskByNumber(n);
    ASSERT_TRUE(task && task->Metainfo());
    const std::string key = task->Metainfo()->Key();
    EXPECT_NE(key, "film");
    EXPECT_EQ(morvex::test::ReadWholeFile(data_ + key + ".get"), morvex::test::ReadWholeFile(c.torrent));
  }
  // The running download still has its own.
  EXPECT_EQ(morvex::test::ReadWholeFile(data_ + "film.get"),
            morvex::test::ReadWholeFile(d + "a/film.torrent"));
  // A refused add leaves no copy behind: the two accepted ones and the first.
  size_t copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_)) copies += e.path().extension() == ".get";
  EXPECT_EQ(copies, 3u);
}

// A torrent of the engine's own tracker that the user adds again as the engine starts (a host
// handing over the torrent that started it) while the engine takes the same download up from its
// settings file: whichever comes first, one download of the content, named by its file and
// folder, and no word to the user of a second one. Repeated until both orders were met.
TEST_F(TorrentAddTest, AnOwnTrackerTorrentAddedAsTheEngineTakesItUpIsOneDownload) {
  const uint32_t savedAddress = Engine().trackerAddress.load();
  const uint16_t savedPort = Engine().trackerPort.load();
  Engine().trackerAddress = inet_addr("127.0.0.1");  // the torrent's tracker is the engine's own
  Engine().trackerPort = htons(1);
  const std::string d = dir_.path() + "/";
  std::filesystem::create_directories(d + "mail");
  MakeTorrent(d + "mail/film.torrent", {"film.bin"}, 7);
  const std::string folder = d + "Download/我的 下载/";
  const uint32_t first = Add(folder, d + "mail/film.torrent");
  ASSERT_NE(first, 0u) << ::testing::PrintToString(TakeNotices());
  uint8_t hash[20];
  CTaskMgr::Instance().FindTaskByNumber(first)->Metainfo()->InfoHash(hash);
  {
    CSettingsFile& file = CSettingsFile::Instance();
    std::lock_guard<std::recursive_mutex> g(file.Lock());
    const TaskConfigRecord* r = file.FindByHash(HashToHex(hash), 1);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->Kind(), "download");
  }
  const auto endEngine = [] {
    for (auto& t : CTaskMgr::Instance().Tasks()) CTaskMgr::Instance().RetireTask(t);
  };
  endEngine();
  CShareJobs jobs(CTaskMgr::Instance(), [](const std::vector<const uint8_t*>&) { return -1; });
  bool reloadFirst = false, addFirst = false;
  for (int round = 0; round < 400 && !(reloadFirst && addFirst); ++round) {
    SCOPED_TRACE(round);
    TakeAdded();
    uint32_t added = 0;
    std::barrier start(2);
    std::thread reload([&] {
      start.arrive_and_wait();
      jobs.ReloadDownloads();
    });
    std::thread host([&] {
      start.arrive_and_wait();
      added = Add(folder, d + "mail/film.torrent");
    });
    reload.join();
    host.join();
    std::vector<std::shared_ptr<CTaskBase>> same;
    for (auto& t : CTaskMgr::Instance().Tasks())
      if (t->MatchesInfoHash(hash)) same.push_back(t);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_TRUE(TakeNotices().empty());
    ASSERT_EQ(added, same[0]->TaskNumber());
    (TakeAdded() == std::vector<uint32_t>{added} ? reloadFirst : addFirst) = true;
    std::vector<uint8_t> status(status::kReportBufferSize, 0);
    CTaskMgr::Instance().QueryTaskStatus(added, status.data());
    EXPECT_EQ(GetText(&status[status::kFileName], status::kSlotSize), "film");
    EXPECT_EQ(GetText(&status[status::kFolder], status::kSlotSize), test::Gbk(folder));
    endEngine();
  }
  EXPECT_TRUE(reloadFirst && addFirst) << "the two orders were not both met";
  Engine().trackerAddress = savedAddress;
  Engine().trackerPort = savedPort;
}

}  // namespace
}  // namespace hawser
