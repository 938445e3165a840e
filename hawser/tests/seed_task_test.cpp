// Shares of local files: what may be shared, one share per content, the metainfo copy reused, the
// settings record, damaged finished content marked, and the announcement to the rendezvous
// emulator until it confirms.
#include "hawser/seed_task.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/network_parts.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tests/connection_fixture.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "hawser/tests/test_folder.h"
#include "testing/loopback.h"
#include "testing/poll_until.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;

std::string Content(uint32_t size, uint32_t seed = 1) {
  std::string s(size, '\0');
  for (uint32_t i = 0; i < size; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

class SeedTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.UseAsEngineFolder();
    {
      std::lock_guard<std::mutex> g(Engine().textLock);
      Engine().peerId = "RiV0222-seedtester00";
    }
    savedTracker_ = Engine().trackerAddress.load();
    savedPort_ = Engine().trackerPort.load();
    CSettingsFile::Instance().Open(dir_.Stored("rivlo.cfg"));
    RegisterSeedTaskFactory();
  }
  void TearDown() override {
    for (auto& t : CTaskMgr::Instance().Tasks()) CTaskMgr::Instance().RetireTask(t);
    CTaskMgr::Instance().PurgeRetired();
    // Links to the tracker start dispatchers on demand: none outlives the test.
    CTaskMgr::Instance().StopDispatchers();
    CSettingsFile::Instance().Close();
    Engine().trackerAddress = savedTracker_;
    Engine().trackerPort = savedPort_;
  }

  // Stops the task and waits until no connection of its refers to it.
  static void StopAndRelease(const std::shared_ptr<CSeedTask>& task) {
    task->Stop();
    EXPECT_TRUE(PollUntil([&] { return task->useCount.load() <= 0; }));
  }

  test::TestFolder dir_;
  uint32_t savedTracker_ = 0;
  uint16_t savedPort_ = 0;
};

TEST_F(SeedTaskTest, OnlyFilesThatMayBeSharedStart) {
  struct Row {
    const char* name;
    uint32_t size;  // 0: no file at all
    int result;
  } rows[] = {
      {"clip.avi", 70000, 0}, {"edge.avi", 65536, 0}, {"small.avi", 65535, -1}, {"notes.tmp", 70000, -1},
      {"a.c", 70000, -1},     {"README", 70000, -1},  {"song.mp3!", 70000, -1}, {"gone.avi", 0, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.size) dir_.Write(r.name, Content(r.size));
    CSeedTask task(false, dir_.Stored(r.name));
    EXPECT_EQ(task.Start(), r.result);
    if (r.result == 0) {
      EXPECT_EQ(task.State(), kTaskSeed);
      EXPECT_EQ(task.GetRunState(), kRunRunning);
      EXPECT_EQ(task.InfoHash().kind, InfoHashRecord::kSingleFile);
      EXPECT_TRUE(task.Metainfo()->IsComplete());
      EXPECT_STREQ(task.StatusKind(), "upload");
    }
  }
}

TEST_F(SeedTaskTest, OneContentIsSharedOnce) {
  std::filesystem::create_directories(dir_.Path("other"));
  dir_.Write("clip.avi", Content(100000));
  dir_.Write("other/clip.avi", Content(100000));
  dir_.Write("else.avi", Content(100000, 7));
  CTaskMgr& mgr = CTaskMgr::Instance();
  EXPECT_NE(mgr.AddSeedTask(dir_.Stored("clip.avi"), false), 0u);
  EXPECT_EQ(mgr.AddSeedTask(dir_.Stored("clip.avi"), false), 0u);
  // The same name and bytes elsewhere are the same content.
  EXPECT_EQ(mgr.AddSeedTask(dir_.Stored("other/clip.avi"), false), 0u);
  EXPECT_NE(mgr.AddSeedTask(dir_.Stored("else.avi"), false), 0u);
  EXPECT_EQ(mgr.TaskCount(), 2u);
}

// A user shares a copy of a file the engine seeds already (a finished download copied elsewhere):
// no second task starts, and asking for the copy's share gets the seeding task's link fields
// instead of "not shared yet" for ever.
TEST_F(SeedTaskTest, ACopyOfSharedContentIsAnsweredByTheTaskThatSharesIt) {
  std::filesystem::create_directories(dir_.Path("shared"));
  dir_.Write("film.avi", Content(300000));
  dir_.Write("shared/clip.avi", Content(300000));
  CTaskMgr& mgr = CTaskMgr::Instance();
  const uint32_t seed = mgr.AddSeedTask(dir_.Stored("film.avi"), false);
  ASSERT_NE(seed, 0u);
  EXPECT_EQ(mgr.AddSeedTask(dir_.Stored("shared/clip.avi"), false), 0u);
  EXPECT_EQ(mgr.TaskCount(), 1u);

  auto query = [&](const std::string& path) {
    std::vector<uint8_t> rec(status::kSize, 0xEE);
    EXPECT_EQ(mgr.QuerySeedNamed(path, rec.data()), 0);
    return rec;
  };
  std::vector<uint8_t> own = query(dir_.Stored("film.avi"));
  std::vector<uint8_t> copy = query(dir_.Stored("SHARED/Clip.AVI"));
  EXPECT_EQ(GetLE32(copy.data() + status::kTaskNumber), seed);
  EXPECT_EQ(GetLE32(copy.data() + status::kTotalLength), 300000u);
  EXPECT_EQ(GetText(copy.data() + status::kInfoHash, status::kInfoHashSize),
            GetText(own.data() + status::kInfoHash, status::kInfoHashSize));
  EXPECT_EQ(query(dir_.Stored("shared/other.avi"))[status::kTaskNumber], 0xEE) << "never shared: untouched";

  // Unsharing the copy's folder ends the copy's share; the task that shares the bytes stays.
  mgr.StopSharingUnder(dir_.Stored("shared/"));
  EXPECT_EQ(query(dir_.Stored("shared/clip.avi"))[status::kTaskNumber], 0xEE);
  EXPECT_EQ(GetLE32(query(dir_.Stored("film.avi")).data() + status::kTaskNumber), seed);
}

TEST_F(SeedTaskTest, AnExistingCopyIsUsedWithoutHashingTheFileAgain) {
  dir_.Write("clip.avi", Content(200000));
  uint8_t first[20];
  {
    CSeedTask task(false, dir_.Stored("clip.avi"));
    ASSERT_EQ(task.Start(), 0);
    std::memcpy(first, task.InfoHash().hash, 20);
  }
  // Other bytes of the same size: a fresh hash would differ.
  dir_.Write("clip.avi", Content(200000, 99));
  CSeedTask again(false, dir_.Stored("clip.avi"));
  ASSERT_EQ(again.Start(), 0);
  EXPECT_EQ(std::memcmp(again.InfoHash().hash, first, 20), 0);
}

TEST_F(SeedTaskTest, ANewShareIsRecordedOnceAndAnOldOneNeverAnnounced) {
  dir_.Write("clip.avi", Content(100000));
  dir_.Write("quiet.avi", Content(100000, 3));
  // Nobody answers at the tracker's address.
  Engine().trackerAddress = inet_addr("127.0.0.1");
  Engine().trackerPort = htons(test::ClosedPort());
  auto owned = std::make_shared<CSeedTask>(true, dir_.Stored("clip.avi"));
  CSeedTask& fresh = *owned;
  ASSERT_EQ(fresh.Start(), 0);
  fresh.SaveConfig();
  CSettingsFile& file = CSettingsFile::Instance();
  {
    std::lock_guard<std::recursive_mutex> g(file.Lock());
    std::vector<TaskConfigRecord*> seeds;
    EXPECT_EQ(file.CollectSeeds(&seeds, false), 1u);
    TaskConfigRecord* r = file.FindByPath(dir_.Stored("clip.avi"), kTaskSeed);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Kind(), "upload");
    EXPECT_EQ(r->Name(), TaskKeyOf(dir_.Stored("clip.avi")));
    EXPECT_EQ(r->HashText(), HashToHex(fresh.InfoHash().hash));
    EXPECT_EQ(r->Published(), 0);
  }
  EXPECT_EQ(fresh.published.load(), 0);

  CSeedTask quiet(false, dir_.Stored("quiet.avi"));
  ASSERT_EQ(quiet.Start(), 0);
  EXPECT_EQ(quiet.published.load(), 1);
  for (int i = 0; i < 6; ++i) quiet.OnTick();
  quiet.Stop();
  quiet.Resume();
  EXPECT_EQ(quiet.PublishSends(), 0u);
  {
    std::lock_guard<std::recursive_mutex> g(file.Lock());
    EXPECT_EQ(file.FindByPath(dir_.Stored("quiet.avi"), 0), nullptr);
  }
  StopAndRelease(owned);
}

TEST_F(SeedTaskTest, FinishedContentThatChangedOnDiskIsMarkedDamaged) {
  Engine().trackerAddress = inet_addr("127.0.0.9");  // the copies name the engine's own tracker
  struct Row {
    const char* name;
    bool takenMark;  // a file of the damaged name is there already
    const char* left;
  } rows[] = {{"movie.avi", false, "movie(err).avi"}, {"show.avi", true, "show.avi"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    dir_.Write(r.name, Content(150000));
    CSeedTask task(false, dir_.Stored(r.name));
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(task.Metainfo()->NamesOwnTracker());
    task.Stop();
    std::string changed = Content(150000);
    changed[70000] ^= 1;
    dir_.Write(r.name, changed);
    if (r.takenMark) dir_.Write("show(err).avi", "someone else's");
    EXPECT_EQ(task.VerifyForSeeding(), -1);
    EXPECT_EQ(dir_.Read(r.left), changed);
    if (r.takenMark) {
      EXPECT_EQ(dir_.Read("show(err).avi"), "someone else's");
    }
  }
}

// 10 MiB: pieces of 64 KiB (floor(sqrt(10240)) = 101, highest bit 64), 160 of them, and a pause
// of 4 ms after each, no more: 640 ms of the clock.
TEST_F(SeedTaskTest, VerificationPausesOncePerPiece) {
  dir_.Write("big.avi", Content(10u << 20));
  CMetainfo m("big.avi", dir_.Stored("big.avi"));
  ASSERT_EQ(m.CreateFromFile(), 0);
  ASSERT_EQ(m.PieceLength(), 65536u);
  ASSERT_EQ(m.PieceCount(), 160u);
  morvex::test::VirtualClockGuard clock;
  const uint64_t start = clock.Now();
  std::atomic<int> result{1};
  std::thread verify([&] { result = m.VerifyFile(dir_.Stored("big.avi"), true); });
  test::AdvanceWhileWaiting(
      clock, [&] { return result.load() != 1; }, 1, 5000);
  verify.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock.Now() - start, 640u);
}

TEST_F(SeedTaskTest, ANewShareIsAnnouncedUntilTheServerConfirmsIt) {
  const uint16_t port = morvex::test::FreeLoopbackPort(SOCK_DGRAM);
  test::RendezvousEmulator server("127.0.0.1", morvex::test::FreeLoopbackPort(), port);
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(server.Command("udp 1004 silence"), "ok");
  Engine().trackerAddress = inet_addr("127.0.0.1");
  Engine().trackerPort = htons(port);
  InstallNetworkParts();
  CTaskMgr::Instance().StartDispatchers();

  const std::string content = Content(300000);
  dir_.Write("clip.avi", content);
  auto task = std::make_shared<CSeedTask>(true, dir_.Stored("clip.avi"));
  ASSERT_EQ(task->Start(), 0);
  ASSERT_TRUE(PollUntil([&] { return server.Count(rdv::kPublish) == 1; }));
  // Scrambled from the task's own link: hash, zero, total, kind, the name.
  const std::string hex = server.Command("lasthex 1004");
  EXPECT_EQ(hex.substr(0, 4), "1043");  // 55 + 8 name bytes + 4 tail, with the scrambling mark
  const std::string body = server.Command("lastbody 1004");
  EXPECT_EQ(body.substr(40, 40), test::HexOf(task->InfoHash().hash, 20));
  EXPECT_EQ(body.substr(80, 18), "00000000000493e001");
  EXPECT_EQ(body.substr(98, 16), test::HexOf(reinterpret_cast<const uint8_t*>("clip.avi"), 8));
  EXPECT_EQ(task->published.load(), 0);

  // Unanswered, the ten-second tick announces again; the answer ends it.
  task->OnTick();
  task->OnTick();
  ASSERT_TRUE(PollUntil([&] { return task->published.load() == 1; }));
  EXPECT_GE(server.Count(rdv::kPublish), 2);
  // The answer is recorded before the link closes, on the dispatcher's thread.
  EXPECT_TRUE(PollUntil([&] { return task->TrackerLink() == nullptr; }));
  {
    CSettingsFile& file = CSettingsFile::Instance();
    std::lock_guard<std::recursive_mutex> g(file.Lock());
    TaskConfigRecord* r = file.FindByPath(dir_.Stored("clip.avi"), kTaskSeed);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Published(), 1);
  }
  const int before = server.Count(rdv::kPublish);
  for (int i = 0; i < 4; ++i) task->OnTick();

  // After a stop, a resume announces once more, plainly, from a link of its own.
  task->Stop();
  task->Resume();
  ASSERT_TRUE(PollUntil([&] { return server.Count(rdv::kPublish) == before + 1; }));
  EXPECT_EQ(server.Command("lasthex 1004").substr(0, 4), "003f");
  StopAndRelease(task);
  CTaskMgr::Instance().StopDispatchers();
}

}  // namespace
}  // namespace hawser
