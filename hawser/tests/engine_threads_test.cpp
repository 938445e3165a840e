#include "hawser/engine_threads.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "hawser/engine_records.h"
#include "hawser/engine_thread_list.h"
#include "hawser/engine_utils.h"
#include "hawser/peer_record.h"
#include "hawser/settings_file.h"
#include "hawser/socket_base.h"
#include "hawser/task_manager.h"
#include "hawser/tests/test_folder.h"
#include "testing/netns.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

using morvex::test::VirtualClockGuard;

using morvex::test::PollUntil;
using test::AdvanceWhileWaiting;

class CountingTask : public CTaskBase {
 public:
  CountingTask(int32_t state, std::string path) : CTaskBase(state, std::move(path)) {}
  int Start() override {
    SetRunState(kRunRunning);
    return 0;
  }
  int OnMessage(int, const uint8_t*, uint32_t, CSocketBase*, int) override { return 0; }
  int StatusWithPeers(uint8_t* r, uint32_t cap) override { return FillStatusRecord(r, cap, true, false); }
  void OnTick() override { ++ticks; }
  int ConnectMore() override {
    ++scans;
    return 0;
  }
  std::atomic<int> ticks{0}, scans{0};
};

std::atomic<int> g_reports{0};
std::atomic<int> g_slowReport{0};  // ms the next report "takes"

class EngineThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.UseAsEngineFolder();
    g_reports = 0;
    Engine().callback = [](const void* rec) {
      if (GetLE32(static_cast<const uint8_t*>(rec) + 4) != RespTaskStatus) return;
      if (int ms = g_slowReport.exchange(0)) plat::VirtualClock::Advance(ms);
      ++g_reports;
    };
    Factories().hash = [](const uint8_t*, const std::string& path) {
      return std::make_shared<CountingTask>(kTaskDownload, path);
    };
  }
  void TearDown() override {
    CTaskMgr::Instance().StopAllTasks();
    CTaskMgr::Instance().PurgeRetired();
    Engine().callback = nullptr;
    Factories() = TaskFactory{};
  }
  static uint64_t Deadline() {
    uint64_t t = 0;
    return plat::VirtualClock::NextDeadline(&t) ? t : 0;
  }
  test::TestFolder dir;
};

TEST_F(EngineThreadsTest, WorkerReportsEverySecondAndDriftsAfterASlowReport) {
  VirtualClockGuard clock(1000);
  uint8_t h[20] = {1};
  ASSERT_NE(CTaskMgr::Instance().AddHashTask(h, "/dl/a", false), 0u);
  auto share = std::make_shared<CShareMgr>();
  ASSERT_EQ(share->Start(), 0);
  EXPECT_EQ(share->State(), CShareMgr::Running);
  EXPECT_EQ(share->PoolSize(), 2u);
  ASSERT_TRUE(PollUntil([] { return Deadline() == 2000; }));
  EXPECT_EQ(g_reports.load(), 0);

  g_slowReport = 300;  // the first report takes 300 ms
  clock.Advance(1000);
  ASSERT_TRUE(PollUntil([] { return g_reports.load() == 1; }));
  // The next report follows a second after this one ended, not on the old beat.
  ASSERT_TRUE(PollUntil([] { return Deadline() == 3300; }));
  clock.Advance(700);
  // Advancing wakes every waiter to look at the clock; the worker goes back to the same deadline.
  ASSERT_TRUE(PollUntil([] { return Deadline() == 3300; }));
  EXPECT_EQ(g_reports.load(), 1);
  clock.Advance(300);
  ASSERT_TRUE(PollUntil([] { return g_reports.load() == 2; }));
  ASSERT_TRUE(PollUntil([] { return Deadline() == 4300; }));

  share->Stop();
  EXPECT_EQ(share->State(), CShareMgr::Stopping);
  EXPECT_EQ(share->WorkerThreadId(), 0u);
  EXPECT_FALSE(share->PostToWorker(MsgLoadConfig, 0, 0));
}

// Jobs that hold their pool thread until released.
class BlockingJobs : public IShareJobs {
 public:
  void UnsharePath(const std::string& p) override {
    std::lock_guard<std::mutex> g(lock);
    unshared.push_back(p);
  }
  void ShareOnComplete(CTaskBase*) override {}
  void OnSeedBatchAck(uint16_t, int) override {}
  void ReloadUrlTasks() override { ++reloads; }
  void ReloadDownloads() override {}
  void LoadConfig(int) override {
    std::unique_lock<std::mutex> g(lock);
    ++entered;
    cv.wait(g, [&] { return released; });
  }
  void SharePath(const std::string& p, int level) override {
    std::lock_guard<std::mutex> g(lock);
    shared.push_back(p + "|" + std::to_string(level));
  }
  void ResendSeedBatch() override {}
  void Release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    cv.notify_all();
  }
  int Entered() {
    std::lock_guard<std::mutex> g(lock);
    return entered;
  }
  std::mutex lock;
  std::condition_variable cv;
  bool released = false;
  int entered = 0;
  std::atomic<int> reloads{0};
  std::vector<std::string> unshared, shared;
};

TEST_F(EngineThreadsTest, BusyPoolGetsATemporaryThreadThatEndsAfterOneBatch) {
  VirtualClockGuard clock(1000);
  auto share = std::make_shared<CShareMgr>();
  auto jobs = std::make_shared<BlockingJobs>();
  share->SetJobs(jobs);
  share->Start();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(share->PostToWorker(MsgLoadConfig, 0, i));
    ASSERT_TRUE(PollUntil([&] { return jobs->Entered() == i; })) << i;
  }
  EXPECT_EQ(share->PoolSize(), 3u);
  EXPECT_EQ(share->TemporaryPoolThreads(), 1u);
  jobs->Release();
  ASSERT_TRUE(PollUntil([&] { return share->PoolSize() == 2 && share->IdlePoolThreads() == 2; }));
  EXPECT_EQ(share->TemporaryPoolThreads(), 0u);
  // A later job goes to a standing thread again.
  ASSERT_TRUE(share->PostToWorker(MsgReloadUrlTasks, 0, 0));
  ASSERT_TRUE(PollUntil([&] { return jobs->reloads.load() == 1; }));
  EXPECT_EQ(share->PoolSize(), 2u);
  share->Stop();
}

TEST_F(EngineThreadsTest, ShutDownLeavesAHungPoolThreadBehindAfterFiveSeconds) {
  std::weak_ptr<CShareMgr> weak;
  auto jobs = std::make_shared<BlockingJobs>();
  {
    VirtualClockGuard clock(1000);
    auto share = std::make_shared<CShareMgr>();
    weak = share;
    share->SetJobs(jobs);
    share->Start();
    ASSERT_TRUE(share->PostToWorker(MsgLoadConfig, 0, 1));
    ASSERT_TRUE(PollUntil([&] { return jobs->Entered() == 1; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      share->Stop();
      stopped = true;
    });
    // The stopper and the worker both wait for 5 s of clock time before time moves.
    ASSERT_TRUE(clock.WaitForTimedWaiters(2));
    uint64_t start = clock.Now();
    EXPECT_TRUE(AdvanceWhileWaiting(
        clock, [&] { return stopped.load(); }, 500, 60000));
    stopper.join();
    EXPECT_GE(clock.Now() - start, 5000u);
    EXPECT_LE(clock.Now() - start, 10500u) << "the pool's wait and the worker's wait are 5 s each";
    jobs->Release();  // the thread left behind finishes on its own
  }
  ASSERT_TRUE(PollUntil([&] { return weak.expired(); }));
}

// Holds the finished download it is given until released, then reads it.
class CompletionJobs : public BlockingJobs {
 public:
  void ShareOnComplete(CTaskBase* t) override {
    std::unique_lock<std::mutex> g(lock);
    ++entered;
    cv.wait(g, [&] { return released; });
    seenNumber = t->TaskNumber();
    seenPath = t->Path();
  }
  // Under the lock it was written under: the task's end seen through a weak pointer orders
  // nothing (its use count is read relaxed).
  std::string SeenPath() {
    std::lock_guard<std::mutex> g(lock);
    return seenPath;
  }
  std::atomic<uint32_t> seenNumber{0};
  std::string seenPath;
};

TEST_F(EngineThreadsTest, FinishedDownloadStaysAliveUntilItsJobHasRun) {
  VirtualClockGuard clock(1000);
  CTaskMgr mgr;
  auto share = std::make_shared<CShareMgr>();
  auto jobs = std::make_shared<CompletionJobs>();
  share->SetJobs(jobs);
  share->Start();
  mgr.SetShareMgr(share);
  uint8_t h[20] = {9};
  uint32_t n = mgr.AddHashTask(h, "/dl/done", false);
  std::weak_ptr<CTaskBase> weak = mgr.FindTaskByNumber(n);
  mgr.NotifyDownloadDone(weak.lock().get());
  ASSERT_TRUE(PollUntil([&] { return jobs->Entered() == 1; }));
  // Removed and purged while the job waits: the job still holds it.
  mgr.ControlTask(n, 5);
  mgr.PurgeRetired();
  EXPECT_EQ(mgr.RetiredCount(), 0u);
  EXPECT_FALSE(weak.expired());
  jobs->Release();
  ASSERT_TRUE(PollUntil([&] { return weak.expired(); }));
  EXPECT_EQ(jobs->seenNumber.load(), n);
  EXPECT_EQ(jobs->SeenPath(), "/dl/done");
  // A task the manager does not hold is not handed on.
  CountingTask stranger(kTaskDownload, "/dl/x");
  mgr.NotifyDownloadDone(&stranger);
  share->Stop();
  EXPECT_EQ(jobs->Entered(), 1);
}

TEST_F(EngineThreadsTest, ManagerThreadRunsItsTwoTimers) {
  VirtualClockGuard clock(1000);
  CTaskMgr mgr;
  uint8_t h[20] = {2};
  ASSERT_NE(mgr.AddHashTask(h, "/dl/m", false), 0u);
  auto task = std::static_pointer_cast<CountingTask>(mgr.Tasks().front());
  plat::DWORD id = 0;
  plat::HANDLE thread = plat::CreateThread(
      [&] {
        mgr.ManagerThread();
        return plat::DWORD(0);
      },
      0, &id);
  ASSERT_TRUE(thread);
  ASSERT_TRUE(PollUntil([] { return Deadline() == 2000; }));
  // Both first fire a second after the start, then every 5 s and every 2 s.
  // Moved a second at a time: a timer whose periods were skipped fires once, not once per period.
  for (uint64_t at = 2000; at <= 12000; at += 1000) {
    clock.Advance(at - clock.Now());
    int ticks = 1 + (at >= 7000) + (at >= 12000);
    int scans = int(at / 2000);
    ASSERT_TRUE(PollUntil([&] { return task->ticks.load() >= ticks && task->scans.load() >= scans; })) << at;
  }
  ASSERT_TRUE(plat::PostThreadMessage(id, MsgQuitThread, 0, 0));
  EXPECT_EQ(plat::WaitForSingleObject(thread, 5000), plat::WAIT_OBJECT_0);
  EXPECT_EQ(task->ticks.load(), 3);
  EXPECT_EQ(task->scans.load(), 6);
  EXPECT_EQ(mgr.ScanTick(), 12000u);
  mgr.StopAllTasks();
}

// A task that dials a peer as soon as it starts, as a new share announces itself.
class DialingTask : public CountingTask {
 public:
  explicit DialingTask(std::string path) : CountingTask(kTaskSeed, std::move(path)) {}
  int Start() override {
    CountingTask::Start();
    CTaskMgr::Instance().CreateConnection(
        kKindPeer, std::make_unique<CPeerRecord>(htonl(INADDR_LOOPBACK), htons(9), 0, nullptr), this);
    return 0;
  }
};

// A share job that is still running when the shut-down comes, and adds a share once let go.
class LateShareJobs : public BlockingJobs {
 public:
  void LoadConfig(int level) override {
    BlockingJobs::LoadConfig(level);
    CTaskMgr::Instance().AddSeedTask("/share/late.avi", true);
  }
};

// A reload of the shares asked for while the share manager was still on its way is handed to it
// once it is set; a manager whose worker does not run takes no job, and the kept reload is told
// as lost, not left waiting for ever.
TEST_F(EngineThreadsTest, AReloadKeptForAShareManagerThatDoesNotRunIsToldLost) {
  CTaskMgr& mgr = CTaskMgr::Instance();
  mgr.AwaitShareMgr();
  testing::internal::CaptureStderr();
  mgr.RequestLoadConfig(1);
  const std::string whileWaiting = testing::internal::GetCapturedStderr();
  EXPECT_EQ(whileWaiting.find("reloaded"), std::string::npos) << "kept, not refused: " << whileWaiting;
  auto idle = std::make_shared<CShareMgr>();  // never started: no worker
  testing::internal::CaptureStderr();
  mgr.SetShareMgr(idle);
  mgr.RequestLoadConfig(2);
  const std::string logged = testing::internal::GetCapturedStderr();
  mgr.SetShareMgr(nullptr);
  EXPECT_NE(logged.find("the shares could not be reloaded: sharing is not running"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("the shares cannot be reloaded: sharing is not running"), std::string::npos)
      << logged;
}

TEST_F(EngineThreadsTest, AJobThatOutlastsTheTaskStopLeavesNoThreadBehind) {
  VirtualClockGuard clock(1000);
  Factories().seed = [](const std::string& path, bool) { return std::make_shared<DialingTask>(path); };
  Startup().closeListen = [] {};
  Startup().stopDispatchers = [] { CTaskMgr::Instance().StopDispatchers(); };
  CTaskMgr& mgr = CTaskMgr::Instance();
  mgr.SetStopping(false);
  mgr.StartDispatchers();
  auto jobs = std::make_shared<LateShareJobs>();
  auto share = std::make_shared<CShareMgr>();
  share->SetJobs(jobs);
  share->Start();
  mgr.SetShareMgr(share);
  ASSERT_TRUE(share->PostToWorker(MsgLoadConfig, 0, 1));
  ASSERT_TRUE(PollUntil([&] { return jobs->Entered() == 1; }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    mgr.Shutdown();
    stopped = true;
  });
  // Past the dispatchers and the task stop, the shut-down waits for the pool: the job goes on.
  ASSERT_TRUE(clock.AdvanceUntil([&] { return share->State() == CShareMgr::Stopping; }, 100, 1000));
  jobs->Release();
  ASSERT_TRUE(PollUntil([&] { return stopped.load(); }));
  stopper.join();

  EXPECT_EQ(mgr.TaskCount(), 0u) << "a task was listed after every task had been stopped";
  EXPECT_TRUE(mgr.Dispatchers().empty()) << "a dispatcher was made after the dispatchers had been stopped";
  EXPECT_EQ(RunningEngineThreads(), 0u) << "a thread of the engine outlives its shut-down";
  EXPECT_TRUE(JoinEngineThreads(0));
  mgr.StopDispatchers();
  Startup() = StartupParts{};
}

TEST_F(EngineThreadsTest, TheWaitForEngineThreadsEndsWhenOneHangs) {
  VirtualClockGuard clock(1000);
  std::mutex lock;
  std::condition_variable cv;
  bool released = false;
  // A thread that ignores the request to stop until it is let go.
  plat::HANDLE hung = StartEngineThread([&] {
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return released; });
    return plat::DWORD(0);
  });
  ASSERT_TRUE(hung);
  std::atomic<int> joined{-1};
  std::thread joiner([&] { joined = JoinEngineThreads(kStopWaitMs) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  const uint64_t start = clock.Now();
  EXPECT_TRUE(AdvanceWhileWaiting(
      clock, [&] { return joined.load() >= 0; }, 500, 60000));
  joiner.join();
  EXPECT_EQ(joined.load(), 0);
  EXPECT_EQ(clock.Now() - start, uint64_t(kStopWaitMs));
  EXPECT_EQ(RunningEngineThreads(), 1u);
  {
    std::lock_guard<std::mutex> g(lock);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(JoinEngineThreads(kStopWaitMs));
  EXPECT_EQ(RunningEngineThreads(), 0u);
}

// ---- listen-port choice ----

struct PortScript {
  std::vector<uint16_t> listened, mapped;
  std::function<bool(uint16_t)> listenOk = [](uint16_t) { return false; };
  std::function<bool(uint16_t)> mapOk = [](uint16_t) { return false; };
};

class ListenPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.UseAsEngineFolder();
    CSettingsFile::Instance().SetListenPort(0);
    Engine().firewallWord = 0;
    Engine().winMajor = 5;
    inet_pton(AF_INET, "192.0.2.23", &addr);
    Engine().localIPv4 = addr;
    Startup().listen = [this](uint16_t p) {
      script.listened.push_back(p);
      return script.listenOk(p);
    };
    Startup().mapListenPort = [this](uint16_t p) {
      script.mapped.push_back(p);
      return script.mapOk(p);
    };
  }
  void TearDown() override {
    Startup() = StartupParts{};
    CloseListenPort();
  }
  static bool Random(uint16_t p) { return p >= 16384 && p <= 32767; }
  test::TestFolder dir;
  PortScript script;
  uint32_t addr = 0;
};

TEST_F(ListenPortTest, BehindANatTheGatewayPortsComeFirst) {
  Engine().natType = 2;
  script.mapOk = [](uint16_t) { return true; };
  script.listenOk = [](uint16_t p) { return p == 19023; };
  EXPECT_EQ(ChooseListenPort(), 19023);
  EXPECT_EQ(script.mapped, (std::vector<uint16_t>{10023, 19023}));
  EXPECT_EQ(script.listened, (std::vector<uint16_t>{10023, 19023}));
  EXPECT_EQ(Engine().natType.load(), 0) << "a mapped port makes the engine reachable";
}

TEST_F(ListenPortTest, GatewayPortsRunDownToElevenThousandThenPortEighty) {
  Engine().natType = 2;
  script.mapOk = [](uint16_t) { return true; };
  script.listenOk = [](uint16_t p) { return p == 80; };
  EXPECT_EQ(ChooseListenPort(), 80);
  std::vector<uint16_t> expect = {10023};
  for (int k = 9; k >= 1; --k) expect.push_back(uint16_t((k + 10) * 1000 + 23));
  EXPECT_EQ(script.mapped, expect);
  expect.push_back(80);
  EXPECT_EQ(script.listened, expect);
}

TEST_F(ListenPortTest, EveryLoopIsBounded) {
  struct Case {
    const char* name;
    int nat;
    uint16_t saved;
    uint32_t firewall;
    bool mapOk;
    std::vector<uint16_t> firstTries;  // the fixed ports tried, in order, before random ones
    size_t attempts;
  } cases[] = {
      {"open, saved port", 0, 4000, 0, false, {4000}, 10 + 10},
      {"open, nothing saved", 0, 0, 0, false, {80}, 10 + 10},
      {"NAT, saved port", 2, 4000, 0, false, {4000}, 10},
      {"NAT, firewall", 2, 0, 1, false, {80}, 10},
      {"NAT, mapping fails", 2, 0, 0, false, {80}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = PortScript{};
    script.mapOk = [&](uint16_t) { return c.mapOk; };
    Engine().natType = c.nat;
    Engine().firewallWord = c.firewall;
    CSettingsFile::Instance().SetListenPort(c.saved);
    EXPECT_EQ(ChooseListenPort(), 0);
    ASSERT_GE(script.listened.size(), c.firstTries.size());
    EXPECT_EQ(std::vector<uint16_t>(script.listened.begin(), script.listened.begin() + c.firstTries.size()),
              c.firstTries);
    EXPECT_EQ(script.listened.size(), c.attempts);
    size_t randoms = 0;
    for (uint16_t p : script.listened) randoms += Random(p);
    EXPECT_GE(randoms, c.attempts - 2);
    if (c.firewall || c.saved) {
      EXPECT_TRUE(std::find(script.mapped.begin(), script.mapped.end(), 10023) == script.mapped.end());
    }
  }
}

// Real sockets on fixed ports, in a namespace of their own.
TEST_F(ListenPortTest, RealPortsInANetworkNamespace) {
  Startup().listen = nullptr;  // the engine's own listen socket
  int rc = morvex::test::RunInNetNamespace([this]() -> int {
    auto take = [](uint16_t port) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return -1;
      return fd;
    };
    // Open: the saved port is free and is used; nothing is mapped.
    Engine().natType = 0;
    CSettingsFile::Instance().SetListenPort(23456);
    if (ChooseListenPort() != 23456 || ListeningPort() != 23456) return 1;
    if (!script.mapped.empty()) return 2;
    if (take(23456) >= 0) return 3;  // really held
    CloseListenPort();
    // Open, nothing saved, port 80 taken: a random port.
    int blocker = take(80);
    if (blocker < 0) return 4;
    CSettingsFile::Instance().SetListenPort(0);
    uint16_t p = ChooseListenPort();
    if (!Random(p) || ListeningPort() != p) return 5;
    close(blocker);
    CloseListenPort();
    // Behind a NAT: 10023 taken, so the next pass maps and opens 19023.
    Engine().natType = 2;
    script.mapped.clear();
    script.mapOk = [](uint16_t) { return true; };
    blocker = take(10023);
    if (ChooseListenPort() != 19023) return 6;
    if (script.mapped != std::vector<uint16_t>{10023, 19023}) return 7;
    close(blocker);
    CloseListenPort();
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace hawser
