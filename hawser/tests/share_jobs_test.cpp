// Sharing jobs: which names a scan takes, how deep each level goes, links never followed, the
// batches of published hashes and their acknowledgement, what comes back at start and what a
// login re-creates.
#include "hawser/share_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tests/test_folder.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

namespace fs = std::filesystem;

TEST(ShareableNames, FollowTheSkipListAndTheExclamationMark) {
  struct Row {
    const char* name;
    int shared;
  } rows[] = {
      {"movie.avi", 1}, {"notes.txt", 1},  {"x!y.avi", 1},   {"a.h", 0},          {"a.c", 0},
      {"a.t", 0},       {"README", 0},     {"song.mp3!", 0}, {"SETUP.DLL", 0},    {"film.part", 0},
      {"a.b.tmp", 0},   {"archive.7z", 1}, {".avi", 1},      {"clip.longext", 1},
  };
  for (const Row& r : rows) EXPECT_EQ(IsShareableFile(r.name), r.shared) << r.name;
}

class ShareJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.UseAsEngineFolder();
    CSettingsFile::Instance().Open(dir_.Stored("rivlo.cfg"));
    saved_ = Factories();
    Factories().seed = [this](const std::string& path, bool newShare) -> std::shared_ptr<CTaskBase> {
      seeds_.push_back(path);
      newShares_.push_back(newShare);
      return nullptr;
    };
    Factories().hash = [this](const uint8_t h[20], const std::string& path) -> std::shared_ptr<CTaskBase> {
      downloads_.push_back("hash " + HashToHex(h) + " " + path);
      return nullptr;
    };
    Factories().metainfo = [this](const std::string& folder,
                                  const std::string& name) -> std::shared_ptr<CTaskBase> {
      downloads_.push_back("metainfo " + folder + " " + name);
      return nullptr;
    };
  }
  void TearDown() override {
    Factories() = saved_;
    Engine().loginFlag = 0;
    CSettingsFile::Instance().Close();
  }
  // A file of `size` bytes (sparse: only its size matters here).
  void MakeFile(const std::string& rel, uint64_t size) {
    fs::create_directories(fs::path(dir_.Path(rel)).parent_path());
    dir_.Write(rel, "");
    fs::resize_file(dir_.Path(rel), size);
  }
  // Shared paths below the test folder, in the order shared; each spelled with one separator.
  std::vector<std::string> Shared() {
    std::vector<std::string> out;
    for (const auto& p : seeds_) {
      EXPECT_EQ(p.find('\\'), std::string::npos) << p << " mixes separators";
      out.push_back(p.substr(dir_.StoredDir().size()));
    }
    return out;
  }
  void Record(const std::string& path, uint16_t state, const std::string& hash, uint16_t published,
              const std::string& kind = "upload", const std::string& name = "") {
    TaskConfigRecord r;
    r.SetPath(path);
    r.SetState(state);
    r.SetHashText(hash);
    r.SetPublished(published);
    r.SetKind(kind);
    r.SetName(name);
    CSettingsFile::Instance().AppendRecord(r);
  }

  test::TestFolder dir_;
  TaskFactory saved_;
  std::vector<std::string> seeds_, downloads_;
  std::vector<bool> newShares_;
};

TEST_F(ShareJobsTest, EachLevelScansItsDepthAndNothingBehindALink) {
  MakeFile("s/a.avi", 65537);
  MakeFile("s/edge.avi", 65536);
  MakeFile("s/skip.tmp", 70000);
  MakeFile("s/.hidden.avi", 70000);
  MakeFile("s/d1/b.avi", 1ull << 32);  // 4 GiB and more counts as large
  MakeFile("s/d1/d2/c.avi", 70000);
  MakeFile("s/d1/d2/d3/d.avi", 70000);
  MakeFile("s/d1/d2/d3/d4/e.avi", 70000);
  MakeFile("s/d1/d2/d3/d4/d5/f.avi", 70000);
  MakeFile("elsewhere/g.avi", 70000);
  fs::create_symlink(dir_.Path("s/a.avi"), dir_.Path("s/linked.avi"));
  fs::create_directory_symlink(dir_.Path("elsewhere"), dir_.Path("s/d1/away"));

  struct Row {
    int level;
    std::vector<std::string> shared;
  } rows[] = {
      {1, {"s/d1/b.avi", "s/a.avi"}},
      {2, {"s/d1/d2/c.avi", "s/d1/b.avi", "s/a.avi"}},
      {3, {"s/d1/d2/d3/d.avi", "s/d1/d2/c.avi", "s/d1/b.avi", "s/a.avi"}},
      {0, {"s/d1/d2/d3/d4/e.avi", "s/d1/d2/d3/d.avi", "s/d1/d2/c.avi", "s/d1/b.avi", "s/a.avi"}},
      {-3, {"s/d1/d2/d3/d4/e.avi", "s/d1/d2/d3/d.avi", "s/d1/d2/c.avi", "s/d1/b.avi", "s/a.avi"}},
      // Above 4 the level would start below depth 0: it scans no deeper than level 0.
      {9, {"s/d1/d2/d3/d4/e.avi", "s/d1/d2/d3/d.avi", "s/d1/d2/c.avi", "s/d1/b.avi", "s/a.avi"}},
  };
  CShareJobs jobs(CTaskMgr::Instance(), [](const std::vector<const uint8_t*>&) { return -1; });
  for (const Row& r : rows) {
    SCOPED_TRACE(r.level);
    seeds_.clear();
    jobs.SharePath(dir_.Stored("s"), r.level);
    std::vector<std::string> got = Shared(), want = r.shared;
    // Folder listings come in no fixed order: compared as sets.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(std::all_of(newShares_.begin(), newShares_.end(), [](bool b) { return b; }));
  }
  // A single file is shared as it is named: a host finds its share by that name.
  seeds_.clear();
  jobs.SharePath(dir_.Stored("s/skip.tmp"), 0);
  EXPECT_EQ(seeds_, std::vector<std::string>{dir_.Stored("s/skip.tmp")});
}

TEST_F(ShareJobsTest, AScanStopsAtItsFileLimitAndKeepsWhatItFound) {
  for (size_t i = 0; i < kMaxScannedFiles + 5; ++i) MakeFile("many/f" + std::to_string(i) + ".avi", 70000);
  std::vector<std::string> list;
  EXPECT_EQ(ScanFolder(dir_.Stored("many") + "/", list, 0), -1);
  EXPECT_EQ(list.size(), kMaxScannedFiles);
}

TEST_F(ShareJobsTest, PublishedHashesGoOutFortyAtATimeOneBatchInFlight) {
  morvex::test::VirtualClockGuard clock;
  std::vector<std::vector<std::string>> sent;
  uint16_t sequence = 700;
  CShareJobs jobs(CTaskMgr::Instance(), [&](const std::vector<const uint8_t*>& hashes) {
    std::vector<std::string> texts;
    for (const uint8_t* h : hashes) texts.push_back(HashToHex(h));
    sent.push_back(texts);
    return int32_t(sequence++);
  });
  std::string text;
  std::vector<std::string> hashes;
  for (int i = 0; i < 85; ++i) {
    char h[41];
    snprintf(h, sizeof h, "%040X", i + 1);
    hashes.push_back(h);
    text += h;
  }
  jobs.QueueSeedHashBatches(text);
  EXPECT_EQ(jobs.BatchLengths(), (std::vector<uint16_t>{800, 800, 100}));

  jobs.ResendSeedBatch();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::vector<std::string>(hashes.begin(), hashes.begin() + 40));
  clock.Advance(10000);
  jobs.ResendSeedBatch();
  EXPECT_EQ(sent.size(), 1u);
  clock.Advance(1);
  jobs.ResendSeedBatch();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], sent[0]);  // the same batch again, under the new sequence 701

  jobs.OnSeedBatchAck(700, 0);  // the older send of it
  EXPECT_EQ(jobs.BatchCount(), 3u);
  jobs.OnSeedBatchAck(999, 0);
  EXPECT_EQ(jobs.BatchCount(), 3u);
  jobs.OnSeedBatchAck(701, 10);
  EXPECT_EQ(jobs.BatchCount(), 2u);
  jobs.ResendSeedBatch();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], std::vector<std::string>(hashes.begin() + 40, hashes.begin() + 80));

  // A later login lists them afresh instead of adding a second copy.
  jobs.QueueSeedHashBatches(text);
  EXPECT_EQ(jobs.BatchLengths(), (std::vector<uint16_t>{800, 800, 100}));
}

TEST_F(ShareJobsTest, DownloadsComeBackAtStartWithoutALoginAndALoginRestartsTheShares) {
  const std::string h1 = "00112233445566778899AABBCCDDEEFF00112233";
  const std::string h3 = "FFEEDDCCBBAA99887766554433221100FFEEDDCC";
  Record("/srv/pub.avi", 5, h1, 1);
  Record("/srv/bad.avi", 5, "00112233", 1);
  Record("/srv/new.avi", 5, "", 0);
  Record("/dl/one", 1, h3, 0, "download");
  Record("/dl/two/", 1, "", 0, "btdownload", "two.torrent");
  Record("/dl/odd", 1, "not a hash at all", 0, "download");
  CShareJobs jobs(CTaskMgr::Instance(), [](const std::vector<const uint8_t*>&) { return -1; });

  // The server cannot be reached: the downloads come back all the same, the shares wait.
  jobs.ReloadDownloads();
  EXPECT_EQ(downloads_,
            (std::vector<std::string>{"hash " + h3 + " \\dl\\one", "metainfo \\dl\\two\\ two.torrent"}));
  jobs.LoadConfig(1);
  EXPECT_TRUE(seeds_.empty());
  EXPECT_EQ(jobs.BatchCount(), 0u);

  // Every login restarts the shares and re-creates no download: they came back at start.
  downloads_.clear();
  Engine().loginFlag = 1;
  for (int level : {1, 2}) {
    seeds_.clear();
    jobs.LoadConfig(level);
    EXPECT_EQ(jobs.BatchLengths(), std::vector<uint16_t>{20}) << level;  // the short hash text is left out
    EXPECT_EQ(seeds_, std::vector<std::string>{"\\srv\\new.avi"}) << level;
    EXPECT_TRUE(downloads_.empty()) << level;
  }

  // An acknowledged batch starts the shares it names that have a record and no task.
  seeds_.clear();
  newShares_.clear();
  uint8_t hashes[40];
  HexToHash(h1, hashes);
  HexToHash(h3, hashes + 20);
  EXPECT_EQ(jobs.StartSeedsFromBatch(hashes, 40), 0);  // the factory here makes no task
  EXPECT_EQ(seeds_, std::vector<std::string>{"\\srv\\pub.avi"});
  EXPECT_EQ(newShares_, std::vector<bool>{false});
}

// A task that only keeps its run state.
class RunStateTask : public CTaskBase {
 public:
  explicit RunStateTask(std::string path) : CTaskBase(kTaskDownload, std::move(path)) {}
  int Start() override {
    SetRunState(kRunRunning);
    return 0;
  }
  int OnMessage(int, const uint8_t*, uint32_t, CSocketBase*, int) override { return 0; }
};

// A download paused when its record was last written comes back paused; a running one, and one
// whose record was written before the run state was kept, come back running.
TEST_F(ShareJobsTest, APausedDownloadComesBackPaused) {
  Factories().hash = [](const uint8_t*, const std::string& path) {
    return std::make_shared<RunStateTask>(path);
  };
  Factories().metainfo = [](const std::string& folder, const std::string&) {
    return std::make_shared<RunStateTask>(folder);
  };
  struct Row {
    const char* path;
    const char* kind;
    int pausedByte;  // the record's first reserved byte
    int32_t runState;
  };
  const Row rows[] = {
      {"/dl/paused-by-hash", "download", 1, kRunPaused},
      {"/dl/paused-torrent/", "btdownload", 1, kRunPaused},
      {"/dl/running/", "btdownload", 0, kRunRunning},
      {"/dl/older-record", "download", 0, kRunRunning},
  };
  int n = 0;
  for (const Row& r : rows) {
    TaskConfigRecord rec;
    rec.SetPath(r.path);
    rec.SetState(1);
    rec.SetKind(r.kind);
    rec.SetName("t" + std::to_string(n));
    std::string hash(40, '0');
    hash.back() = char('1' + n++);
    rec.SetHashText(hash);
    rec.bytes[cfg::kReserved8] = uint8_t(r.pausedByte);
    CSettingsFile::Instance().AppendRecord(rec);
  }
  CShareJobs jobs(CTaskMgr::Instance(), [](const std::vector<const uint8_t*>&) { return -1; });
  jobs.ReloadDownloads();
  for (const Row& r : rows) {
    auto task = CTaskMgr::Instance().FindTaskByPath(r.path, 0);
    ASSERT_TRUE(task) << r.path;
    EXPECT_EQ(task->GetRunState(), r.runState) << r.path;
  }
  CTaskMgr::Instance().StopAllTasks();
  CTaskMgr::Instance().PurgeRetired();
}

}  // namespace
}  // namespace hawser
