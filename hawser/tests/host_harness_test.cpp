// The engine as its host sees it: the library loaded by name, its exports bound by name, and
// command and reply records built field by field from the record layouts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_interface.h"
#include "hawser/engine_thread_list.h"
#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tests/host_exports.h"
#include "hawser/tests/test_folder.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/socket.h"
#include "testing/sandbox.h"
#include "testing/temp_folder.h"
#include "testing/virtual_clock.h"

namespace {

using namespace hawser::host_test;

// This process moves into a network namespace of its own, so the engine's listen port is a
// fixed port nobody else uses. The engine's threads are started later and inherit it.
bool EnterOwnNetNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

int FakeResolve(const std::string& host, uint32_t* addr) {
  if (host != "tracker.rivlo.net") return 11001;
  inet_pton(AF_INET, "192.0.2.80", addr);
  return 0;
}

// Outside a namespace of its own the engine must not log in (the tracker name resolves to an
// address beyond this machine), probe its NAT or search the network for a gateway.
void StayOffTheNetwork() {
  hawser::Startup().startRendezvous = [] {};
  hawser::Startup().stopRendezvous = [] {};
  hawser::Startup().probeNatType = [] { return hawser::Engine().natType.load(); };
  hawser::Startup().mapListenPort = [](uint16_t) { return false; };
}

TEST(HostHarness, LoaderBindsTheExportsAndDrivesTheEngine) {
  ASSERT_TRUE(EnterOwnNetNamespace());
  morvex::test::Sandbox sandbox;
  sandbox.InstallProgramFile(OwnFolder() + "libHawser.so", "libHawser.so");
  plat::SetResolver(FakeResolve);
  plat::HMODULE lib = plat::LoadLibrary("hawser.dll");
  ASSERT_NE(lib, nullptr) << plat::GetModuleLoadError();
  Exports x{};
  ASSERT_TRUE(BindExports(lib, &x));
  // Nothing but the eight names leaves the library.
  EXPECT_EQ(plat::GetProcAddress(lib, "_ZN6hawser6EngineEv"), nullptr);

  EXPECT_EQ(x.putKestroInterface(&Recorder::Callback), reinterpret_cast<intptr_t>(&Recorder::Callback));
  EXPECT_EQ(x.sendcommand(), 1);
  EXPECT_EQ(x.init(), 0);
  EXPECT_EQ(x.init(), 1);
  std::string bin = sandbox.ProgramDir().string() + "/";
  EXPECT_TRUE(std::filesystem::is_directory(bin + "Data"));
  EXPECT_TRUE(std::filesystem::is_directory(bin + "Download"));
  ASSERT_EQ(std::filesystem::file_size(bin + "rivlo.cfg"), 77u);
  std::vector<uint8_t> cfgBlock(16, 0);
  Put32(cfgBlock, 4, 1);
  EXPECT_EQ(x.config(cfgBlock.data()), 0);

  // Before run: every pair of the table, the reply block as the host zeroes it (here 0xEE, to
  // see what is written).
  struct Case {
    const char* name;
    uint32_t cat, cmd;
    std::vector<std::pair<size_t, std::string>> texts;
    int result;
    size_t replyWritten;  // bytes of the reply that change (0: untouched)
  };
  std::string hex40(40, 'A');
  std::vector<Case> cases = {
      {"online", 1, 9, {}, 1, 20},
      {"category 8", 8, 1, {}, 1, 0},
      {"add 2/6", 2, 6, {}, 1, 0},
      {"query 3/1", 3, 1, {}, 1, 0},
      {"query 3/7", 3, 7, {}, 1, 0},
      {"control 4/0", 4, 0, {}, 1, 0},
      {"control 4/8", 4, 8, {}, 1, 0},
      {"share 5/2", 5, 2, {}, 1, 0},
      {"hash add, no name", 2, 2, {{276, hex40}}, 1, 0},
      {"hash add, name leaving the folder", 2, 2, {{276, hex40}, {577, "../../etc/x"}}, 1, 0},
      // Refused with a notice of the cause: the reply says the user heard it (task number 0).
      {"metainfo without a dot", 2, 1, {{276, "C:\\films\\noext"}}, 1, 16},
      {"metainfo dot first", 2, 1, {{276, "/films/.torrent"}}, 1, 16},
      {"url missing", 2, 3, {{1040, "/dl/a.iso"}}, 1, 0},
      {"url target too short", 2, 4, {{16, "http://example.test/a"}, {1040, "a"}}, 1, 0},
      {"play without name", 2, 5, {{16, hex40}}, 1, 0},
      {"hash of 39", 3, 5, {{16, hex40.substr(1)}}, 1, 0},
      {"hash unknown", 3, 5, {{16, hex40}}, 1, 641},
      {"file empty", 3, 6, {}, 1, 0},
      {"file unknown", 3, 6, {{16, "/none"}}, 1, 641},
      {"seed empty", 3, 4, {}, 1, 0},
      {"seed unknown", 3, 4, {{16, "/none"}}, 0, 0},
      {"control before run", 4, 6, {}, 1, 0},
      {"unshare before run", 4, 4, {{16, "/share"}}, 1, 0},
      {"unshare empty", 4, 4, {}, -1, 0},
      {"share through the sync path", 5, 1, {{16, "/share"}}, 0, 0},
      {"all before run", 6, 2, {}, 1, 0},
      {"rates", 7, 0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Command(c.cat, c.cmd);
    for (auto& [off, text] : c.texts) PutStr(rec, off, text, text.size());
    std::vector<uint8_t> reply(700, 0xEE);
    EXPECT_EQ(x.SendCommand2(rec.data(), reply.data()), c.result);
    size_t changed = 0;
    for (size_t i = 0; i < reply.size(); ++i)
      if (reply[i] != 0xEE) changed = i + 1;
    EXPECT_LE(changed, c.replyWritten);
    if (c.replyWritten == 20) {
      EXPECT_EQ(plat::GetLE32(&reply[16]), 1u) << "not logged in";
    }
    if (c.cat == 2 && c.replyWritten == 16) {
      EXPECT_EQ(plat::GetLE32(&reply[12]), 0u);
      EXPECT_EQ(plat::GetLE32(&reply[hawser::reply::kAddedTold]), 1u);
    }
  }
  // A download by info-hash onto a file that is already there: refused with task number 0.
  {
    morvex::test::WriteWholeFile(bin + "Download/film.avi", "taken");
    auto rec = Command(2, 2);
    PutStr(rec, 276, hex40, 40);
    PutStr(rec, 577, "film.avi", 8);
    std::vector<uint8_t> reply(16, 0xEE);
    EXPECT_EQ(x.SendCommand2(rec.data(), reply.data()), 0);
    EXPECT_EQ(plat::GetLE32(&reply[0]), 16u);
    EXPECT_EQ(plat::GetLE32(&reply[4]), 5u);
    EXPECT_EQ(plat::GetLE32(&reply[8]), 0u);
    EXPECT_EQ(plat::GetLE32(&reply[12]), 0u);
  }
  // The list form: capacity in, count out, the array address in 8 bytes at 16.
  {
    std::vector<uint8_t> array(2 * 641, 0xEE), header(24, 0);
    Put32(header, 12, 2);
    uint64_t a = reinterpret_cast<uintptr_t>(array.data());
    for (int i = 0; i < 8; ++i) header[16 + i] = uint8_t(a >> (8 * i));
    EXPECT_EQ(x.SendCommand2(Command(3, 3).data(), header.data()), 0);
    EXPECT_EQ(plat::GetLE32(&header[12]), 0u);
    EXPECT_EQ(array[0], 0xEE);
  }
  std::vector<uint8_t> small = Command(3, 3, 16);
  Put32(small, 0, 12);
  EXPECT_EQ(x.PostCommand(nullptr), 1);
  EXPECT_EQ(x.PostCommand(small.data()), 1);
  Put32(small, 0, 16);
  EXPECT_EQ(x.PostCommand(small.data()), 1) << "nothing to queue it before run";

  ASSERT_EQ(x.run(), 0);
  EXPECT_EQ(x.run(), 1);
  // The port is saved: a dump of the file by the layout script shows it.
  std::string dump =
      morvex::test::RunCommand({"/usr/bin/python3", hawser::test::CfgScript(), "dump", bin + "rivlo.cfg"})
          .output;
  EXPECT_NE(dump.find(R"("peer_id": "RiV0222-)"), std::string::npos) << dump;
  EXPECT_EQ(dump.find(R"("port": 0,)"), std::string::npos) << dump;
  // The engine listens there: a greeting for an info-hash it has no task for is hung up on.
  {
    size_t at = dump.find(R"("port": )");
    ASSERT_NE(at, std::string::npos);
    const int port = std::atoi(dump.c_str() + at + 8);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    std::string greeting(68, '\0');
    greeting[0] = 19;
    greeting.replace(1, 19, "BitTorrent protocol");
    greeting.replace(28, 20, std::string(20, '\x5a'));
    greeting.replace(48, 20, "-XX0100-abcdefghijkl");
    ASSERT_EQ(write(fd, greeting.data(), greeting.size()), ssize_t(greeting.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0) << "closed without a word";
    close(fd);
  }

  EXPECT_EQ(x.PostCommand(small.data()), 0) << "queued; category 3 is never carried out";
  std::vector<uint8_t> big = Command(2, 3, 3097);
  EXPECT_EQ(x.PostCommand(big.data()), 1) << "longer than the 3096-byte block";
  std::vector<uint8_t> pause = Command(4, 6, 20);
  Put32(pause, 16, 12345);
  EXPECT_EQ(x.SendCommand2(pause.data(), nullptr), 0);
  EXPECT_EQ(x.SendCommand2(Command(6, 2).data(), nullptr), 0);

  // Stop through the command; afterwards every command is a quiet 0.
  EXPECT_EQ(x.SendCommand2(Command(0, 0).data(), nullptr), 0);
  std::vector<uint8_t> reply(20, 0xEE);
  EXPECT_EQ(x.SendCommand2(Command(1, 0).data(), reply.data()), 0);
  EXPECT_EQ(reply[16], 0xEE);
  EXPECT_EQ(x.PostCommand(small.data()), 1) << "no worker is left to carry it out";
  EXPECT_EQ(x.terminal(), 0);
  EXPECT_EQ(x.terminal(), 0);
  EXPECT_EQ(std::filesystem::file_size(bin + "rivlo.cfg"), 77u);
  EXPECT_TRUE(plat::FreeLibrary(lib));
  plat::SetResolver(nullptr);
}

// ---- the same exports in this process, with a task kind the test supplies ----

using namespace hawser;

class HostTask : public CTaskBase {
 public:
  HostTask(std::string path, const uint8_t hash[20]) : CTaskBase(kTaskDownload, std::move(path)) {
    InfoHashRecord r;
    r.kind = InfoHashRecord::kSingleFile;
    std::memcpy(r.hash, hash, 20);
    SetInfoHash(r);
  }
  int Start() override {
    SetRunState(kRunRunning);
    return 0;
  }
  void Resume() override { SetRunState(kRunRunning); }
  int OnMessage(int, const uint8_t*, uint32_t, CSocketBase*, int) override { return 0; }
  int StatusWithPeers(uint8_t* r, uint32_t cap) override { return FillStatusRecord(r, cap, true, false); }
  int Status(uint8_t* r, uint32_t cap) override { return FillStatusRecord(r, cap, false, false); }
};

TEST(HostHarness, TaskAddedQueriedPausedResumedAndRemovedWithReportsEverySecond) {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock(1000);
  plat::SetResolver(FakeResolve);
  ResetEngineFlagsForTest();
  Factories().hash = [](const uint8_t h[20], const std::string& path) {
    return std::make_shared<HostTask>(path, h);
  };
  Startup().listen = [](uint16_t) { return true; };  // no socket needed here
  Startup().closeListen = [] {};
  StayOffTheNetwork();
  Recorder::Get().records.clear();
  putKestroInterface(&Recorder::Callback);
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(run(), 0);

  std::string hex = "00112233445566778899AABBCCDDEEFF00112233";
  auto add = Command(2, 2);
  PutStr(add, 276, hex, 40);
  PutStr(add, 577, "film.avi", 8);
  std::vector<uint8_t> added(16, 0);
  ASSERT_EQ(SendCommand2(add.data(), added.data()), 0);
  uint32_t number = plat::GetLE32(&added[12]);
  ASSERT_NE(number, 0u);
  EXPECT_EQ(plat::GetLE32(&added[4]), 5u);
  added.assign(16, 0);
  ASSERT_EQ(SendCommand2(add.data(), added.data()), 0);
  EXPECT_EQ(plat::GetLE32(&added[12]), 0u) << "the same info-hash again";

  auto query = [&](uint32_t n) {
    auto q = Command(3, 2, 20);
    Put32(q, 16, n);
    std::vector<uint8_t> rec(641, 0xEE);
    EXPECT_EQ(SendCommand2(q.data(), rec.data()), 0);
    return rec;
  };
  auto rec = query(number);
  EXPECT_EQ(plat::GetLE32(&rec[0]), 641u);
  EXPECT_EQ(plat::GetLE32(&rec[4]), 1u);
  EXPECT_EQ(plat::GetLE32(&rec[12]), number);
  EXPECT_EQ(GetStr(&rec[16], 12), "download");
  EXPECT_EQ(plat::GetLE32(&rec[28]), 0u) << "running";
  auto byHash = Command(3, 5);
  PutStr(byHash, 16, "00112233445566778899aabbccddeeff00112233", 40);
  std::vector<uint8_t> found(641, 0xEE);
  EXPECT_EQ(SendCommand2(byHash.data(), found.data()), 0);
  EXPECT_EQ(plat::GetLE32(&found[12]), number);
  EXPECT_EQ(plat::GetLE32(&found[4]), 0u);

  // One status report per second from the worker. Time moves only once the worker has left the
  // wait that came due and is no longer running, so it has set its next second before the clock
  // goes on (other threads' waits count among the timed ones, so their number tells nothing).
  auto reports = [] { return Recorder::Get().Count(1); };
  clock.MoveOnlyWhenIdle();
  auto nextSecond = [&] {
    if (!clock.WaitForTimedWaiters(2)) return false;
    const size_t n = reports();
    return clock.AdvanceUntil([&] { return reports() > n; }, 1000, 1000);
  };
  for (size_t second = 1; second <= 3; ++second) {
    ASSERT_TRUE(nextSecond()) << second;
    EXPECT_EQ(reports(), second) << "one report per task and second";
  }
  auto report = Recorder::Get().Last(1);
  EXPECT_EQ(plat::GetLE32(&report[12]), number);
  EXPECT_EQ(plat::GetLE32(&report[629]), 0u) << "no peers connected";

  auto control = [&](uint32_t cmd) {
    auto c = Command(4, cmd, 20);
    Put32(c, 16, number);
    EXPECT_EQ(SendCommand2(c.data(), nullptr), 0);
  };
  control(6);
  auto paused = [&] { return plat::GetLE32(&query(number)[28]) == 1; };
  ASSERT_TRUE(morvex::test::PollUntil(paused)) << "the worker carries out the pause";
  control(7);
  ASSERT_TRUE(morvex::test::PollUntil([&] { return plat::GetLE32(&query(number)[28]) == 0; }));
  ASSERT_TRUE(nextSecond());
  control(5);
  ASSERT_TRUE(Recorder::Get().WaitFor(4, 1));
  auto removedRec = Recorder::Get().Last(4);
  ASSERT_EQ(removedRec.size(), 280u);
  EXPECT_EQ(plat::GetLE32(&removedRec[272]), number);
  EXPECT_EQ(GetStr(&removedRec[12], 260), Engine().downloadFolder + "film.avi");
  EXPECT_EQ(plat::GetLE32(&query(number)[12]), 0u) << "gone from the list";

  // A queued add runs on a pool thread.
  auto queued = Command(2, 2);
  PutStr(queued, 276, std::string(40, 'B'), 40);
  PutStr(queued, 577, "second.avi", 10);
  EXPECT_EQ(PostCommand(queued.data()), 0);
  ASSERT_TRUE(morvex::test::PollUntil([] { return CTaskMgr::Instance().TaskCount() == 1; }));

  // The stop runs on real time: its waits end as soon as the threads are gone.
  plat::VirtualClock::Uninstall();
  EXPECT_EQ(terminal(), 0);
  EXPECT_EQ(CTaskMgr::Instance().TaskCount(), 0u);
  EXPECT_EQ(RunningEngineThreads(), 0u) << "the host may unload the engine now";
  Engine().callback = nullptr;
  Factories() = TaskFactory{};
  Startup() = StartupParts{};
  plat::SetResolver(nullptr);
}

// Sharing jobs as the queued path hands them over.
class RecordingJobs : public IShareJobs {
 public:
  void UnsharePath(const std::string& p) override { Add("unshare " + p); }
  void ShareOnComplete(CTaskBase*) override {}
  void OnSeedBatchAck(uint16_t, int) override {}
  void ReloadUrlTasks() override {}
  void ReloadDownloads() override {}
  void LoadConfig(int) override {}
  void SharePath(const std::string& p, int level) override {
    Add("share " + p + " " + std::to_string(level));
  }
  void ResendSeedBatch() override {}
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(lock);
    done.push_back(std::move(s));
  }
  std::vector<std::string> Done() {
    std::lock_guard<std::mutex> g(lock);
    return done;
  }
  std::mutex lock;
  std::vector<std::string> done;
};

std::vector<std::string> g_players;
std::mutex g_playersLock;

TEST(HostHarness, QueuedCommandsRunOnThePoolAndShareOnlyThere) {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock(1000);
  plat::SetResolver(FakeResolve);
  ResetEngineFlagsForTest();
  Startup().listen = [](uint16_t) { return true; };
  Startup().closeListen = [] {};
  StayOffTheNetwork();
  Factories().seed = [](const std::string& path, bool) {
    uint8_t h[20];
    std::memset(h, 0x5E, 20);
    auto t = std::make_shared<HostTask>(path, h);
    t->SetState(kTaskSeed);
    return t;
  };
  SetPlayerLauncher([](const std::string& args) {
    std::lock_guard<std::mutex> g(g_playersLock);
    g_players.push_back(args);
    return true;
  });
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(run(), 0);
  auto jobs = std::make_shared<RecordingJobs>();
  CTaskMgr::Instance().ShareMgr()->SetJobs(jobs);
  ASSERT_NE(CTaskMgr::Instance().AddSeedTask("/share/film.rm", true), 0u);

  auto share = Command(5, 1, 280);
  PutStr(share, 16, "/share/folder", 13);
  Put32(share, 276, 2);
  EXPECT_EQ(SendCommand2(share.data(), nullptr), 0);
  EXPECT_EQ(PostCommand(share.data()), 0);
  auto unshare = Command(4, 4, 276);
  PutStr(unshare, 16, "/share/old", 10);
  EXPECT_EQ(SendCommand2(unshare.data(), nullptr), 0);
  ASSERT_TRUE(morvex::test::PollUntil([&] { return jobs->Done().size() == 2; }));
  auto done = jobs->Done();
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{"share /share/folder 2", "unshare /share/old"}))
      << "the synchronous share did nothing";

  // Play a shared file: not through the synchronous path with the flag 0, always when queued.
  auto play = Command(2, 5, 540);
  std::string hex;
  for (int i = 0; i < 20; ++i) hex += "5E";
  PutStr(play, 16, hex, 40);
  PutStr(play, 276, "film.rm", 7);
  Put32(play, 536, 0);
  EXPECT_EQ(SendCommand2(play.data(), nullptr), 0) << "a finished file: handed to the player";
  {
    std::lock_guard<std::mutex> g(g_playersLock);
    ASSERT_EQ(g_players.size(), 1u);
    EXPECT_EQ(g_players[0], "/share/film.rm");
  }
  EXPECT_EQ(PostCommand(play.data()), 0);
  ASSERT_TRUE(morvex::test::PollUntil([&] {
    std::lock_guard<std::mutex> g(g_playersLock);
    return g_players.size() == 2;
  }));

  plat::VirtualClock::Uninstall();
  EXPECT_EQ(terminal(), 0);
  SetPlayerLauncher(nullptr);
  Factories() = TaskFactory{};
  Startup() = StartupParts{};
  plat::SetResolver(nullptr);
}

// The program folder's rivlo.cfg made from the records of `spec` (JSON, as the cfg script reads it).
bool WriteSettingsFile(morvex::test::Sandbox& sandbox, const std::string& spec) {
  sandbox.WriteFile("spec.json", spec);
  return morvex::test::RunCommand({"/usr/bin/python3", hawser::test::CfgScript(), "make",
                                   sandbox.ProgramDir().string() + "/rivlo.cfg",
                                   sandbox.Path("spec.json").string()})
             .exitCode == 0;
}

// The engine starts with no listening port, names and servers of its own: nothing leaves the test.
void StartWithoutANetwork() {
  plat::SetResolver(FakeResolve);
  Startup().listen = [](uint16_t) { return true; };
  Startup().closeListen = [] {};
  StayOffTheNetwork();
}

TEST(HostHarness, RememberedTasksSurviveARestart) {
  morvex::test::Sandbox sandbox;
  std::string bin = sandbox.ProgramDir().string() + "/";
  sandbox.WriteFile("bin/share/kept.avi", "x");
  sandbox.WriteFile("bin/share/was-state1.avi", "x");
  sandbox.WriteFile("bin/Data/gone.get", "meta");
  std::string spec =
      R"({"tracker":"352430272","records":[
      {"path":")" +
      bin +
      R"(Download/film/","hash":"00112233445566778899AABBCCDDEEFF00112233","kind":"download","state":1,"name":"film"},
      {"path":")" +
      bin +
      R"(Download/b.iso","url":"http://example.test/b.iso","kind":"httpdownload","state":3,"segments":4},
      {"path":")" +
      bin + R"(share/kept.avi","kind":"upload","state":5,"name":"kept","published":1},
      {"path":")" +
      bin + R"(share/gone.avi","kind":"upload","state":5,"name":"gone"},
      {"path":")" +
      bin + R"(share/was-state1.avi","kind":"upload","state":1,"name":"w"}]})";
  ASSERT_TRUE(WriteSettingsFile(sandbox, spec));
  StartWithoutANetwork();
  auto dump = [&] {
    return morvex::test::RunCommand(
               {"/usr/bin/python3", hawser::test::CfgScript(), "dump", bin + "rivlo.cfg"})
        .output;
  };

  ResetEngineFlagsForTest();
  ASSERT_EQ(init(), 0);
  // The vanished share went, with its metainfo copy; the "upload" record became a share.
  EXPECT_EQ(CSettingsFile::Instance().RecordCount(), 4u);
  EXPECT_FALSE(std::filesystem::exists(bin + "Data/gone.get"));
  std::string first = dump();
  EXPECT_NE(first.find(R"("count": 4)"), std::string::npos) << first;
  EXPECT_NE(
      first.find(
          R"(was-state1.avi", "url": "", "referer": "", "fourth": "", "hash": "", "kind": "upload", "name": "w", "state": 5)"),
      std::string::npos)
      << first;
  EXPECT_EQ(first.find("gone.avi"), std::string::npos);
  // The tracker text is the address read as a little-endian number; the name did resolve here.
  char addr[16];
  uint32_t a = Engine().trackerAddress;
  inet_ntop(AF_INET, &a, addr, sizeof addr);
  EXPECT_STREQ(addr, "192.0.2.80");
  ASSERT_EQ(run(), 0);
  std::string peerId = CSettingsFile::Instance().PeerId();
  uint16_t port = CSettingsFile::Instance().ListenPort();
  EXPECT_NE(port, 0);
  EXPECT_EQ(terminal(), 0);
  std::string afterStop = dump();
  EXPECT_NE(afterStop.find(R"("peer_id": ")" + peerId + "\""), std::string::npos) << afterStop;

  // A second start in the same process reads what the first left.
  ResetEngineFlagsForTest();
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(CSettingsFile::Instance().RecordCount(), 4u);
  EXPECT_EQ(CSettingsFile::Instance().PeerId(), peerId);
  EXPECT_EQ(CSettingsFile::Instance().ListenPort(), port);
  EXPECT_NE(CSettingsFile::Instance().FindByHash("00112233445566778899aabbccddeeff00112233", 1), nullptr);
  EXPECT_NE(CSettingsFile::Instance().FindByPath(hawser::test::Gbk(bin) + "Download/B.ISO", 3), nullptr);
  EXPECT_EQ(terminal(), 0);
  EXPECT_EQ(dump(), afterStop) << "a stop writes nothing of its own";
  Startup() = StartupParts{};
  plat::SetResolver(nullptr);
}

// The server answers the login as the rendezvous task starts, before sharing runs: the reload of
// the shares that login asks for runs once sharing does; the download comes back at start, logged
// in or not.
TEST(HostHarness, ALoginAnsweredWhileTheEngineStartsIsNotLost) {
  morvex::test::Sandbox sandbox;
  std::string bin = sandbox.ProgramDir().string() + "/";
  sandbox.WriteFile("bin/share/film.avi", "x");
  const std::string spec = R"({"records":[
      {"path":")" + bin + R"(share/film.avi","kind":"upload","state":5,"name":"film"},
      {"path":")" + bin + R"(Download/pack/","kind":"btdownload","state":1,"name":"pack"}]})";
  ASSERT_TRUE(WriteSettingsFile(sandbox, spec));
  StartWithoutANetwork();
  Startup().startRendezvous = [] {
    Engine().loginFlag = 1;
    CTaskMgr::Instance().RequestLoadConfig(1);
  };
  std::mutex lock;
  std::vector<std::string> made;
  const auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(lock);
    made.push_back(what);
  };
  const auto madeSoFar = [&] {
    std::lock_guard<std::mutex> g(lock);
    return made;
  };
  Factories().seed = [&](const std::string& path, bool) -> std::shared_ptr<CTaskBase> {
    note("share " + NativePath(path).substr(hawser::test::Gbk(bin).size()));
    return nullptr;
  };
  ResetEngineFlagsForTest();
  ASSERT_EQ(init(), 0);
  Factories().metainfo = [&](const std::string& folder,
                             const std::string& name) -> std::shared_ptr<CTaskBase> {
    note("download " + NativePath(folder).substr(hawser::test::Gbk(bin).size()) + " " + name);
    return nullptr;
  };
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(morvex::test::PollUntil([&] { return madeSoFar().size() >= 2; }));
  std::vector<std::string> seen = madeSoFar();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"download Download/pack/ pack", "share share/film.avi"}));
  EXPECT_EQ(terminal(), 0);
  Engine().loginFlag = 0;
  Factories() = TaskFactory{};
  Startup() = StartupParts{};
  plat::SetResolver(nullptr);
}

}  // namespace
