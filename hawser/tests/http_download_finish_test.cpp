// A URL download's dealings with the rendezvous server's answers, and what becomes of it once
// its file is complete: torrent files go on to a peer-to-peer task, small files are left alone,
// others seed; connections that will not go are waited for only so long.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "hawser/data_file.h"
#include "hawser/engine_records.h"
#include "hawser/http_download_task.h"
#include "hawser/metainfo.h"
#include "hawser/mirror_list.h"
#include "hawser/p2p_task.h"
#include "hawser/peer_record.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/notice_sink.h"
#include "hawser/tests/private_tmpfs.h"
#include "hawser/tests/test_folder.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

std::unique_ptr<CHttpDownLoadTask> MakeTask(const std::string& url, const std::string& path) {
  UrlTaskArgs a;
  a.url = url;
  a.path = path;
  return std::make_unique<CHttpDownLoadTask>(a);
}

// The server's mirror list as it arrives: scrambled body of result, end mark, a spare byte and
// the entries.
std::vector<uint8_t> MirrorReplyOf(uint8_t result, uint8_t endMark, const std::vector<std::string>& entries) {
  std::vector<uint8_t> m = {0, 0, 0x10, 0x14, 0, 1, result, endMark, 0};
  for (const std::string& e : entries) {
    char len[4];
    std::snprintf(len, sizeof len, "%03zu", e.size());
    m.insert(m.end(), len, len + 3);
    m.insert(m.end(), e.begin(), e.end());
  }
  rdv::Scramble(m, 0x5000);
  return m;
}

std::vector<std::string> Mirrors(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("http://198.51.100." + std::to_string(30 + i) + "/f.zip");
  return out;
}

class UrlTaskAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.UseAsEngineFolder();
    CSettingsFile::Instance().Open(dir_.Text("rivlo.cfg"));
    if (!P2PHooks().unscramble)
      P2PHooks().unscramble = [](std::vector<uint8_t>& m) {
        if (m.size() < rdv::kHeaderSize) return false;
        rdv::Unscramble(m.data(), m.size());
        return true;
      };
    while (CTaskMgr::Instance().ManagerJobCount() > 0) CTaskMgr::Instance().RunManagerJobs();
  }
  void TearDown() override {
    // The queued source starts find no task of their number and do nothing.
    while (CTaskMgr::Instance().ManagerJobCount() > 0) CTaskMgr::Instance().RunManagerJobs();
    // A peer-to-peer task handed on has its links on a dispatcher thread: stopped before the
    // tasks go, or that thread would touch them after they are freed.
    CTaskMgr::Instance().StopAllTasks();
    CTaskMgr::Instance().StopDispatchers();
    for (auto& t : CTaskMgr::Instance().Tasks()) CTaskMgr::Instance().RetireTask(t);
    CTaskMgr::Instance().PurgeRetired();
    CSettingsFile::Instance().Close();
  }
  test::TestFolder dir_;
};

TEST_F(UrlTaskAnswers, MirrorListsSetSegmentsAndStartSources) {
  struct Case {
    size_t entries;
    uint8_t endMark;
    uint32_t pieces;
    uint32_t segments;  // 0: no table yet
    size_t started;
  } cases[] = {
      {4, 255, 40, 12, 4},   // three segments per mirror, each mirror asked
      {4, 7, 40, 0, 0},      // more to come: kept, nothing started
      {2, 255, 40, 5, 2},    // too few for their own segments
      {80, 255, 40, 5, 80},  // too many: five segments
      {4, 255, 6, 6, 4},     // never more segments than pieces
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, end mark " + std::to_string(c.endMark));
    auto task = MakeTask("http://198.51.100.10/f.zip", dir_.Text("Download/f.zip"));
    task->Metainfo()->SizeFor(c.pieces * 16384);
    ASSERT_EQ(task->Metainfo()->PieceCount(), c.pieces);
    std::vector<std::string> entries = Mirrors(c.entries);
    entries.push_back("http://198.51.100.10/f.zip");  // the task's own URL
    const auto reply = MirrorReplyOf(0, c.endMark, entries);
    const size_t jobs = CTaskMgr::Instance().ManagerJobCount();
    task->OnMessage(kMsgMirrorList, reply.data(), uint32_t(reply.size()), nullptr, 0);
    EXPECT_EQ(task->Mirrors().size(), std::min<size_t>(c.entries, kMirrorListCap));
    EXPECT_EQ(task->SegmentCount(), c.segments);
    EXPECT_EQ(CTaskMgr::Instance().ManagerJobCount() - jobs, c.started);
    while (CTaskMgr::Instance().ManagerJobCount() > 0) CTaskMgr::Instance().RunManagerJobs();
  }
}

TEST_F(UrlTaskAnswers, RefusalsAndShortRepliesChangeNothing) {
  auto task = MakeTask("http://198.51.100.10/f.zip", dir_.Text("Download/f.zip"));
  for (uint8_t result : {1, 2}) {
    const auto reply = MirrorReplyOf(result, 255, Mirrors(4));
    task->OnMessage(kMsgMirrorList, reply.data(), uint32_t(reply.size()), nullptr, 0);
  }
  EXPECT_TRUE(task->Mirrors().empty());
  // An info-hash reply cut inside its hash is not taken.
  std::vector<uint8_t> cut(26 + 1 + 10, 0);
  cut[3] = 0x15;
  task->OnMessage(kMsgHashByUrl, cut.data(), uint32_t(cut.size()), nullptr, 0);
  EXPECT_FALSE(task->HasInfoHash());
  std::vector<uint8_t> whole(26 + 1 + 20, 0xAB);
  whole[26] = 0;
  task->OnMessage(kMsgHashByUrl, whole.data(), uint32_t(whole.size()), nullptr, 0);
  ASSERT_TRUE(task->HasInfoHash());
  EXPECT_EQ(task->InfoHash().kind, InfoHashRecord::kHttp);
  EXPECT_EQ(task->InfoHash().hash[19], 0xAB);
}

TEST_F(UrlTaskAnswers, PeersFillInBehindTheSources) {
  auto task = MakeTask("http://198.51.100.10/f.zip", dir_.Text("Download/f.zip"));
  CMetainfo* m = task->Metainfo();
  m->SizeFor(10 * 16384);
  // Four mirrors would make twelve segments; ten pieces make ten of one piece each.
  const auto reply = MirrorReplyOf(0, 255, Mirrors(4));
  task->OnMessage(kMsgMirrorList, reply.data(), uint32_t(reply.size()), nullptr, 0);
  ASSERT_EQ(task->SegmentCount(), 10u);
  m->MarkPieceDone(6);  // where a source connection has been
  CPeerRecord peer(0, 0, 0, nullptr);
  const uint8_t all[2] = {0xFF, 0xC0};
  ASSERT_EQ(peer.SetBitfield(all, 2), 0);
  // The end of the file first, then from behind piece 6 (the start of segment 9 is still
  // missing, so the boundary moves on to segment 6), and so on.
  std::vector<int32_t> picks;
  for (int i = 0; i < 5; ++i) {
    const int32_t p = task->PickFreshPiece(peer);
    ASSERT_GE(p, 0);
    m->SetRequested(uint32_t(p));
    picks.push_back(p);
  }
  EXPECT_EQ(picks, (std::vector<int32_t>{9, 5, 8, 7, 4}));
  CPeerRecord shorter(0, 0, 0, nullptr);
  ASSERT_EQ(shorter.SetBitfield(all, 1), 0);
  EXPECT_EQ(task->PickFreshPiece(shorter), -1);
  while (CTaskMgr::Instance().ManagerJobCount() > 0) CTaskMgr::Instance().RunManagerJobs();
}

TEST(UrlReportMessage, LayoutAndLimits) {
  const uint8_t id[20] = {'R', 'i', 'V'}, hash[20] = {1, 2, 3};
  auto m = BuildUrlReport(id, 1, hash, 200000, "x", "http://h/f|r", 0x4000);
  ASSERT_EQ(m.size(), 66u + 1 + 12);
  EXPECT_EQ(rdv::ReadBE16(m.data()), 0x1000 + m.size());
  rdv::Unscramble(m.data(), m.size() - 4);
  EXPECT_EQ(m[26], 1);
  EXPECT_EQ(m[27], 1);
  EXPECT_EQ(m[51] << 24 | m[52] << 16 | m[53] << 8 | m[54], 200000);
  EXPECT_EQ(std::string(m.begin() + 56, m.end() - 4), "001x012http://h/f|r");
  // Three digits hold each length; beyond that nothing is sent.
  EXPECT_TRUE(BuildUrlReport(id, 0, hash, 1, "", std::string(1000, 'u'), 1).empty());
  EXPECT_TRUE(BuildUrlHashQuery(1, id, std::string(4070, 'u')).empty());
  EXPECT_FALSE(BuildUrlHashQuery(1, id, std::string(1000, 'u')).empty());
}

class UrlTaskFinish : public UrlTaskAnswers {};

TEST_F(UrlTaskFinish, SmallFilesAndKindsNeverSharedStayAndOthersSeed) {
  const struct {
    uint32_t size;
    const char* name;
    bool seeds;
  } cases[] = {
      {65535, "f65535.zip", false},
      {65536, "f65536.zip", true},
      // A kind of file never shared stays as it is, and the log does not take it for a failure.
      {65536, "big.bin", false},
      {200000, "notes.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Download/") + c.name;
    dir_.Write(name, std::string(c.size, 'z'));
    auto task = MakeTask(std::string("http://198.51.100.10/") + c.name, dir_.Text(name));
    testing::internal::CaptureStderr();
    const int verdict = task->FinishDownload();
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::exists(dir_.Path(name)));
    EXPECT_EQ(logged.find("cannot be seeded"), std::string::npos) << logged;
    if (!c.seeds) {
      EXPECT_EQ(verdict, -1);
      EXPECT_EQ(task->State(), kTaskHttp);
      continue;
    }
    EXPECT_EQ(verdict, 0);
    EXPECT_EQ(task->State(), kTaskSeed);
    EXPECT_EQ(task->GetRunState(), kRunRunning);
    ASSERT_TRUE(task->HasInfoHash());
    EXPECT_EQ(task->InfoHash().kind, InfoHashRecord::kSingleFile);
    EXPECT_EQ(task->Metainfo()->TotalLength(), c.size);
    EXPECT_EQ(task->IsContentComplete(), 1);
    CSettingsFile& cfg = CSettingsFile::Instance();
    std::lock_guard<std::recursive_mutex> g(cfg.Lock());
    TaskConfigRecord* rec = cfg.FindByPath(dir_.Text(name), 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Kind(), "upload");
  }
}

// What the task reports of itself: kind, percent, bytes received and bytes missing.
std::string StatusOf(CHttpDownLoadTask& task) {
  std::vector<uint8_t> r(status::kSize, 0);
  task.Status(r.data(), static_cast<uint32_t>(r.size()));
  return GetText(r.data() + status::kKind, status::kKindSize) + " " +
         std::to_string(static_cast<int32_t>(GetLE32(r.data() + status::kPercent))) + "% " +
         std::to_string(static_cast<int32_t>(GetLE32(r.data() + status::kBytesReceived))) + "+" +
         std::to_string(static_cast<int32_t>(GetLE32(r.data() + status::kMissing)));
}

// An empty file, as the source's answer leaves it: sized, its data file made (or refused).
std::unique_ptr<CHttpDownLoadTask> EmptyDownloadInto(const std::string& path) {
  auto task = MakeTask("http://198.51.100.10/empty.bin", path);
  task->SetRunState(kRunRunning);
  task->Metainfo()->SizeFor(0);
  task->DataFiles().push_back(std::make_unique<CDataFile>(path, 0));
  task->DataFiles().front()->OpenForWrite();
  return task;
}

// An empty file finishes like any other: reported whole; it is no download of unknown progress.
TEST_F(UrlTaskFinish, AnEmptyFileIsReportedWhole) {
  auto task = EmptyDownloadInto(dir_.Text("Download/empty.bin"));
  task->OnUrlComplete();
  EXPECT_EQ(std::filesystem::file_size(dir_.Path("Download/empty.bin")), 0u);
  EXPECT_EQ(StatusOf(*task), "finished 100% 0+0");
  EXPECT_EQ(task->IsContentComplete(), 1);
}

// A folder that refuses the file: the download has not finished, the user hears why once, and it
// waits; tried again once the folder takes files, it finishes.
TEST_F(UrlTaskFinish, AnEmptyFileTheFolderRefusesWaitsForTheUser) {
  const std::string readOnly = dir_.Path("ro");
  ASSERT_TRUE(test::MountPrivateTmpfs(readOnly, MS_RDONLY, "size=1m"));
  dir_.Write("blocked", "a file where the folder should be");
  const struct {
    std::string path;
    const char* notice;
  } cases[] = {
      {test::Gbk(readOnly) + "/empty.bin", "磁盘是只读的: empty.bin"},
      {dir_.Text("blocked/empty.bin"), "路径上已有同名的文件或文件夹: empty.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    test::NoticeSink notices;
    auto task = EmptyDownloadInto(c.path);
    task->OnUrlComplete();
    EXPECT_EQ(notices.Texts(),
              (std::vector<std::pair<std::string, std::string>>{{"写入文件失败", c.notice}}));
    EXPECT_EQ(task->completionFlag.load(), 0);
    EXPECT_EQ(task->GetRunState(), kRunPaused);  // not fetched again every ten seconds
    EXPECT_EQ(StatusOf(*task), "http -1% -1+-1");
    EXPECT_EQ(task->IsContentComplete(), 0);
  }
  // The user makes room for the file and tries again.
  test::NoticeSink notices;
  auto task = EmptyDownloadInto(dir_.Text("blocked/empty.bin"));
  task->OnUrlComplete();
  std::filesystem::remove(dir_.Path("blocked"));
  std::filesystem::create_directories(dir_.Path("blocked"));
  task->OnUrlComplete();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.Path("blocked/empty.bin")));
  EXPECT_EQ(StatusOf(*task), "finished 100% 0+0");
  EXPECT_EQ(notices.Texts().size(), 1u);
}

TEST_F(UrlTaskFinish, TorrentFilesGoOnAsPeerToPeerTasks) {
  // A metainfo the engine made itself stands for the torrent file the URL gave.
  dir_.Write("seed/content.zip", std::string(300000, 'c'));
  CMetainfo made("content.zip-source", dir_.Text("seed/content.zip"));
  ASSERT_EQ(made.CreateFromFile(), 0);
  const std::string torrent = dir_.Read("Data/content.zip-source.get");
  ASSERT_FALSE(torrent.empty());
  RegisterP2PTaskFactories();
  // The new task names the engine's own tracker, which must have an address (nothing is sent).
  const uint32_t savedTracker = Engine().trackerAddress.load();
  Engine().trackerAddress = inet_addr("127.0.0.9");
  struct Case {
    const char* url;
    int verdict;
    const char* copy;  // in the Data folder; empty: none
  } cases[] = {
      {"http://198.51.100.10/t/f.torrent", 1, "f.get"},
      {"http://198.51.100.10/t/a\\..\\..\\b.torrent", -1, ""},
      {"http://198.51.100.10/t/..torrent", -1, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string name = "Download/t" + std::to_string(n++) + ".torrent";
    dir_.Write(name, torrent);
    auto task = MakeTask(c.url, dir_.Text(name));
    const size_t before = CTaskMgr::Instance().TaskCount();
    EXPECT_EQ(task->FinishDownload(), c.verdict);
    EXPECT_EQ(CTaskMgr::Instance().TaskCount() - before, c.verdict == 1 ? 1u : 0u);
    if (*c.copy) {
      EXPECT_EQ(dir_.Read(std::string("Data/") + c.copy), torrent);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("b.get")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("Data/b.get")));
  Engine().trackerAddress = savedTracker;
}

// A source's answer that crossed a pause on its way (the pause ended the connection and its read)
// is not taken up: the file is neither sized nor made, and its bytes are not counted.
TEST_F(UrlTaskFinish, AnAnswerThatComesAfterAPauseRecordsNothing) {
  const std::string path = dir_.Path("Download/late.zip");
  auto task = MakeTask("http://198.51.100.10/late.zip", dir_.Text("Download/late.zip"));
  task->SetRunState(kRunRunning);
  auto conn = std::make_shared<CHttpConnection>(std::make_unique<CPeerRecord>(0, 0, 0, nullptr), nullptr);
  task->Pause();
  ASSERT_EQ(task->GetRunState(), kRunPaused);
  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string body(4096, 'b');
  task->OnMessage(kMsgHttpHeader, reinterpret_cast<const uint8_t*>(header.data()),
                  static_cast<uint32_t>(header.size()), conn.get(), 0);
  task->OnMessage(kMsgHttpBody, reinterpret_cast<const uint8_t*>(body.data()),
                  static_cast<uint32_t>(body.size()), conn.get(), 0);
  EXPECT_EQ(task->Metainfo()->TotalLength(), 0u);
  EXPECT_EQ(task->Metainfo()->PieceCount(), 0u);
  EXPECT_EQ(task->Metainfo()->BytesDone(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path + kPartialSuffix));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(UrlTaskFinish, AConnectionThatWillNotGoIsWaitedForTenSeconds) {
  morvex::test::VirtualClockGuard clock;
  dir_.Write("Download/f.zip", std::string(70000, 'z'));
  auto task = MakeTask("http://198.51.100.10/f.zip", dir_.Text("Download/f.zip"));
  // Without an owner its close never takes it off the task's list.
  auto stuck = std::make_shared<CHttpConnection>(std::make_unique<CPeerRecord>(0, 0, 0, nullptr), nullptr);
  task->AddConnection(stuck.get());
  const uint64_t start = clock.Now();
  auto verdict = std::async(std::launch::async, [&] { return task->FinishDownload(); });
  // Not without end: it gives up within the minute.
  ASSERT_TRUE(test::AdvanceWhileWaiting(
      clock, [&] { return verdict.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10,
      60000));
  EXPECT_EQ(verdict.get(), -1);
  EXPECT_GE(clock.Now() - start, CHttpDownLoadTask::kFinishWaitMs);
  EXPECT_EQ(task->State(), kTaskHttp);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("Download/f.zip")));
  task->RemoveConnection(stuck.get());
}

}  // namespace
}  // namespace hawser
