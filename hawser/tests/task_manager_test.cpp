/*
 * Drives a CTaskMgr through adds, play requests, control commands, queries, status reports and
 * cleanup, with fake tasks in place of real transfers. The fixture gives each test a fresh manager
 * and factories that hand out FakeTask objects; these write their calls into g_journal, and
 * records meant for the host are copied into Reports. Tests then compare return values, the listed
 * and retired tasks, the journal and the reports. Factories, callback and player launcher are
 * shared by the whole process, so SetUp installs them and TearDown puts them back. Overlapping
 * adds are forced by hooks in a task's Start, in the host callback or in the resolver.
 */
#include "hawser/task_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/p2p_task.h"
#include "hawser/settings_file.h"
#include "hawser/tests/blocked_thread.h"
#include "hawser/tests/test_folder.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace hawser {
namespace {

// Everything a fake task was asked to do, in order.
struct Journal {
  // Some tests start tasks from two threads, so the writers and Has both take this lock.
  std::mutex lock;
  std::vector<std::string> lines;
  // A line is the task number, a colon and the call, so a Stop of task 7 is kept as "7:Stop".
  void Add(uint32_t n, const char* what) {
    std::lock_guard<std::mutex> g(lock);
    lines.push_back(std::to_string(n) + ":" + what);
  }
  // Compares whole lines and ignores their order, so asking for task 1 does not find "11:Stop". A
  // call made several times looks the same as one made once.
  bool Has(uint32_t n, const char* what) {
    std::lock_guard<std::mutex> g(lock);
    std::string l = std::to_string(n) + ":" + what;
    for (auto& x : lines)
      if (x == l) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock);
    lines.clear();
  }
};
Journal g_journal;

// Stands in for a transfer: it moves no data, and leaves a journal line and the run state the
// manager looks at. Pause and Stop go on to the base class after their journal line, so the base's
// own effects stay part of the tests.
class FakeTask : public CTaskBase {
 public:
  // A hashByte of 0 sets no info-hash, as for the URL tasks. Another value is repeated over the 20
  // bytes, so 0x11 gives twenty bytes of 0x11. The hash and play factories pass just h[0], which
  // gives the caller's hash only if its bytes are all equal.
  FakeTask(int32_t state, std::string path, uint8_t hashByte = 0, bool failStart = false)
      : CTaskBase(state, std::move(path)), failStart_(failStart) {
    if (hashByte) {
      InfoHashRecord r;
      r.kind = InfoHashRecord::kSingleFile;
      std::memset(r.hash, hashByte, 20);
      SetInfoHash(r);
    }
  }
  int Start() override {
    // Written before the refusal below, so a "Start" in the journal says that a start was tried,
    // not that it went through.
    g_journal.Add(TaskNumber(), "Start");
    if (failStart_) return -1;
    SetRunState(kRunRunning);
    return 0;
  }
  int OnMessage(int, const uint8_t*, uint32_t, CSocketBase*, int) override { return 0; }
  void Pause() override {
    g_journal.Add(TaskNumber(), "Pause");
    CTaskBase::Pause();
  }
  void Resume() override {
    g_journal.Add(TaskNumber(), "Resume");
    SetRunState(kRunRunning);
  }
  void Stop() override {
    g_journal.Add(TaskNumber(), "Stop");
    CTaskBase::Stop();
  }
  void DeleteFiles() override { g_journal.Add(TaskNumber(), "DeleteFiles"); }
  void ForgetConfig() override { g_journal.Add(TaskNumber(), "ForgetConfig"); }
  int ConnectMore() override {
    g_journal.Add(TaskNumber(), "ConnectMore");
    return 0;
  }
  void OnTick() override { g_journal.Add(TaskNumber(), "OnTick"); }
  // A fixed rate makes the manager's sum predictable.
  int32_t DownloadRate() override { return 1000; }
  int StatusWithPeers(uint8_t* r, uint32_t cap) override { return FillStatusRecord(r, cap, true, false); }
  int Status(uint8_t* r, uint32_t cap) override { return FillStatusRecord(r, cap, false, false); }
  // Makes the task complete through its metainfo, 1000 bytes long with its pieces all set. The
  // completionFlag is a separate road to the same end, which some tests set directly.
  void MakeComplete() {
    auto m = std::make_unique<CMetainfo>("", "");
    m->SetTotalLength(1000);
    m->SetAllPieces();
    SetMetainfo(std::move(m));
  }

 private:
  bool failStart_;
};

// Reports the engine hands to the host.
struct Reports {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> records;
  // A record has a little-endian type at offset 4, and other kinds than the status report have
  // their length at offset 0. A status report is copied at kReportBufferSize, so the memory behind
  // rec has to be that large. The copy lets a test read the record after the callback has
  // returned.
  static void Callback(const void* rec) {
    auto* p = static_cast<const uint8_t*>(rec);
    uint32_t len = GetLE32(p);
    if (GetLE32(p + 4) == RespTaskStatus) len = status::kReportBufferSize;  // the count says how far
    std::lock_guard<std::mutex> g(Get().lock);
    Get().records.emplace_back(p, p + len);
  }
  // The callback is a plain function without a context argument, so the records live in one static
  // object that outlasts a single test. SetUp empties it.
  static Reports& Get() {
    static Reports r;
    return r;
  }
  size_t Count(uint32_t type) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (auto& r : records)
      if (GetLE32(r.data() + 4) == type) ++n;
    return n;
  }
};

// Gives the text form of the hash that AddHash sends as bytes for the same b, for queries that
// take a hash as text.
std::string Hex(uint8_t b) {
  uint8_t h[20];
  std::memset(h, b, 20);
  return HashToHex(h);
}

class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.UseAsEngineFolder();
    g_journal.Clear();
    Reports::Get().records.clear();
    Engine().callback = &Reports::Callback;
    Engine().natType = 0;
    saved = Factories();
    // Starts from an empty set, so a kind that gets no function below, such as metainfo, stays
    // unset until a test fills it in.
    Factories() = TaskFactory{};
    Factories().hash = [](const uint8_t h[20], const std::string& path) {
      return std::make_shared<FakeTask>(kTaskDownload, path, h[0]);
    };
    // The flag is read when a task is made, so a test can switch it between adds. Use does not
    // reset it: it fails further URL starts until the test sets it to false.
    Factories().url = [this](const UrlTaskArgs& a) {
      return std::make_shared<FakeTask>(kTaskHttp, a.path, 0, failNextStart);
    };
    // Shares get the hash 0x5E whatever their path, so that is the hash to ask PlayMedia for when
    // it should find a share.
    Factories().seed = [](const std::string& path, bool) {
      return std::make_shared<FakeTask>(kTaskSeed, path, 0x5E);
    };
    Factories().play = [this](PlayClass cls, const uint8_t h[20], const std::string& name,
                              const std::string& temp) {
      lastPlayClass = cls;
      lastPlayTemp = temp;
      return std::make_shared<FakeTask>(kTaskPlay, name, h[0]);
    };
    // The launcher only stores its argument in Launches, so no player program starts during the
    // tests.
    SetPlayerLauncher(&RecordLaunch);
    Launches().clear();
  }
  // The manager is a member and is destroyed after this runs, so the callback is already cleared
  // by then. The url and play factories hold `this` and must not stay installed once the fixture
  // is gone.
  void TearDown() override {
    Engine().callback = nullptr;
    Factories() = saved;
    SetPlayerLauncher(nullptr);
  }
  static std::vector<std::string>& Launches() {
    static std::vector<std::string> v;
    return v;
  }
  static bool RecordLaunch(const std::string& args) {
    Launches().push_back(args);
    return true;
  }
  uint32_t AddHash(uint8_t b, const std::string& path) {
    uint8_t h[20];
    std::memset(h, b, 20);
    return mgr.AddHashTask(h, path, false);
  }
  // The URL is the same for each task and the path tells them apart. A plain FakeTask does not
  // override FetchesUrl, so a test about equal URLs needs UrlTask instead.
  uint32_t AddUrl(const std::string& path) {
    UrlTaskArgs a;
    a.url = "http://example.test/x";
    a.path = path;
    return mgr.AddUrlTask(a, false);
  }

  // Members are destroyed in reverse order, so the manager goes before the folder the engine was
  // pointed at.
  test::TestFolder dir;
  CTaskMgr mgr;
  TaskFactory saved;
  bool failNextStart = false;
  PlayClass lastPlayClass{};
  std::string lastPlayTemp;
};

TEST_F(TaskManagerTest, AddsRefuseDuplicatesAndFailedStarts) {
  uint32_t a = AddHash(0x11, "/dl/a.avi");
  ASSERT_NE(a, 0u);
  // The path differs from the first add, so the refusal rests on the hash alone.
  EXPECT_EQ(AddHash(0x11, "/dl/other.avi"), 0u);  // same info-hash
  EXPECT_EQ(mgr.TaskCount(), 1u);
  failNextStart = true;
  EXPECT_EQ(AddUrl("/dl/b.iso"), 0u);
  EXPECT_EQ(mgr.TaskCount(), 1u);
  EXPECT_EQ(Reports::Get().records.size(), 0u) << "a failed add reports nothing";
  // A kind whose code is missing is refused, not faked.
  Factories().metainfo = nullptr;
  EXPECT_EQ(mgr.AddMetainfoTask("/dl/", "movie", true), 0u);
  // Numbers keep rising across removals.
  failNextStart = false;
  uint32_t b = AddUrl("/dl/b.iso");
  uint32_t c = AddUrl("/dl/c.iso");
  // Command 5 removes a task. The three go in another order than they came, and the list ends up
  // empty, so a number taken from the list's length or last entry would repeat here.
  mgr.ControlTask(b, 5);
  mgr.ControlTask(c, 5);
  mgr.ControlTask(a, 5);
  EXPECT_EQ(mgr.TaskCount(), 0u);
  uint32_t d = AddUrl("/dl/d.iso");
  EXPECT_GT(d, c);
  EXPECT_GT(c, b);
}

TEST_F(TaskManagerTest, ReportedAddComesBeforeTheTaskIsListed) {
  // The list cannot hold 99 tasks here, so a later 0 proves that the callback ran and saw an empty
  // list.
  size_t listedAtReport = 99;
  static CTaskMgr* current;
  static size_t* seen;
  current = &mgr;
  seen = &listedAtReport;
  // The callback is a function pointer, which a lambda with captures cannot become. The manager
  // and the result are therefore reached through the static pointers above.
  Engine().callback = [](const void* rec) {
    if (GetLE32(static_cast<const uint8_t*>(rec) + 4) == RespTaskAdded) *seen = current->TaskCount();
  };
  uint8_t h[20];
  std::memset(h, 0x22, 20);
  uint32_t n = mgr.AddHashTask(h, "/dl/x", true);
  EXPECT_NE(n, 0u);
  EXPECT_EQ(listedAtReport, 0u);
  EXPECT_EQ(mgr.TaskCount(), 1u);
}

TEST_F(TaskManagerTest, UrlTaskReplacesTheTaskOfTheSamePath) {
  uint32_t first = AddUrl("/dl/same.iso");
  // The path differs only in letter case and counts as the same target file. The newcomer wins:
  // one task stays listed, under the second number, and the first is stopped and reported as
  // removed.
  uint32_t second = AddUrl("/DL/SAME.ISO");
  EXPECT_NE(second, 0u);
  EXPECT_EQ(mgr.TaskCount(), 1u);
  EXPECT_EQ(mgr.Tasks().front()->TaskNumber(), second);
  EXPECT_TRUE(g_journal.Has(first, "Stop"));
  EXPECT_EQ(Reports::Get().Count(RespTaskRemoved), 1u);
}

// A URL download as the manager sees it: it knows its URL; the first one made runs
// `DuringStart` while it starts (say, an add that comes in meanwhile).
class UrlTask : public FakeTask {
 public:
  UrlTask(const UrlTaskArgs& a) : FakeTask(kTaskHttp, a.path), url_(a.url) {}
  // Compares the URL exactly, letter case included, whereas the manager's comparison of paths
  // ignores case.
  bool FetchesUrl(const std::string& url) const override { return url == url_; }
  int Start() override {
    // The hook is emptied before it is called. An add made from inside it may start another
    // UrlTask, and that start then finds no hook and cannot recurse.
    if (auto also = std::exchange(DuringStart(), nullptr)) also();
    return FakeTask::Start();
  }
  static std::function<void()>& DuringStart() {
    static std::function<void()> f;
    return f;
  }

 private:
  std::string url_;
};

TEST_F(TaskManagerTest, OneTaskPerUrlAndPath) {
  Factories().url = [](const UrlTaskArgs& a) { return std::make_shared<UrlTask>(a); };
  // Asks for reports, since the test counts RespTaskAdded records to see whether the host is told
  // of a task.
  auto add = [&](const std::string& url, const std::string& path) {
    UrlTaskArgs a;
    a.url = url;
    a.path = path;
    return mgr.AddUrlTask(a, true);
  };
  const std::string link = "http://example.test/film.zip";
  const uint32_t first = add(link, "/dl/film.zip");
  ASSERT_NE(first, 0u);
  struct Case {
    const char* name;
    std::string url, path;
    bool stoppedBefore;
    bool sameTask;  // answered by `first`, which goes on
  };
  const std::vector<Case> cases = {
      {"same link and path", link, "/dl/film.zip", false, true},
      {"the path written in other case", link, "/DL/Film.ZIP", false, true},
      {"the task was stopped", link, "/dl/film.zip", true, true},
      {"same link, another path", link, "/dl/copy.zip", false, false},
  };
  // The cases run in order against one manager, and `first` has to survive each of them. The last
  // case adds a task for a second path, which is why two are listed afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is set directly and not through Stop, so the task stays listed and the add has to
    // resume it.
    if (c.stoppedBefore) mgr.FindTaskByNumber(first)->SetRunState(kRunStopped);
    g_journal.Clear();
    // Reports are not cleared between the cases, so the check below compares with the count taken
    // here.
    const size_t added = Reports::Get().Count(RespTaskAdded);
    const uint32_t n = add(c.url, c.path);
    ASSERT_NE(n, 0u);
    EXPECT_EQ(n == first, c.sameTask);
    EXPECT_FALSE(g_journal.Has(first, "Stop"));
    EXPECT_FALSE(g_journal.Has(first, "DeleteFiles")) << "its partial file stays";
    EXPECT_EQ(Reports::Get().Count(RespTaskRemoved), 0u);
    EXPECT_EQ(Reports::Get().Count(RespTaskAdded), added + (c.sameTask ? 0 : 1))
        << "the host knows it already";
    EXPECT_EQ(g_journal.Has(first, "Resume"), c.stoppedBefore) << "a stopped task runs again";
    EXPECT_EQ(mgr.FindTaskByNumber(first)->GetRunState(), kRunRunning);
  }
  EXPECT_EQ(mgr.TaskCount(), 2u);
  // Another link for the same file replaces the task that had it.
  const uint32_t other = add("http://mirror.test/film.zip", "/dl/film.zip");
  EXPECT_NE(other, first);
  EXPECT_TRUE(g_journal.Has(first, "Stop"));
  EXPECT_EQ(Reports::Get().Count(RespTaskRemoved), 1u);
  EXPECT_EQ(mgr.TaskCount(), 2u);
}

// The engine takes a download up again from its settings while the host adds the same link: the
// add that comes while the first task starts is answered by it, and no second task starts.
TEST_F(TaskManagerTest, AnAddWhileTheSameUrlStartsIsAnsweredByIt) {
  Factories().url = [](const UrlTaskArgs& a) { return std::make_shared<UrlTask>(a); };
  UrlTaskArgs a;
  a.url = "http://example.test/film.zip";
  a.path = "/dl/film.zip";
  uint32_t hostsAnswer = 0;
  test::CallOnOtherThread host;
  bool startRan = false;
  // The host's add has run, or waits for this one, before this start goes on: the interleaving
  // is the same in every run.
  UrlTask::DuringStart() = [&] {
    startRan = true;
    // Runs inside the first AddUrlTask, before its task is running. It comes back when the host's
    // add has returned or is waiting on the manager, so this start can go on in either case
    // without a deadlock.
    host.RunUntilReturnedOrBlockedOn(mgr, [&] { hostsAnswer = mgr.AddUrlTask(a, false); });
  };
  const uint32_t reloaded = mgr.AddUrlTask(a, true);
  // Once the other thread has ended, hostsAnswer has its final value and the journal's lines can
  // be read below without its lock.
  host.Join();
  ASSERT_TRUE(startRan);
  ASSERT_NE(reloaded, 0u);
  EXPECT_EQ(hostsAnswer, reloaded);
  EXPECT_EQ(mgr.TaskCount(), 1u);
  // An empty retired list shows that the host's add did not make a second task that was then
  // stopped and set aside.
  EXPECT_EQ(mgr.RetiredCount(), 0u);
  size_t starts = 0;
  for (const std::string& line : g_journal.lines) starts += line.ends_with(":Start");
  EXPECT_EQ(starts, 1u) << "only one task fetches the file";
  EXPECT_EQ(Reports::Get().Count(RespTaskRemoved), 0u);
}

// A task whose start is refused with a word to the user, as a torrent or link the engine
// cannot take; the others start.
class TellingTask : public FakeTask {
 public:
  using FakeTask::FakeTask;
  int Start() override {
    // A search from position 0 can match only at the beginning, so this is a prefix test. Paths
    // under "/refuse/" give a notice and then -1, and others start like a plain fake.
    if (Path().rfind("/refuse/", 0) != 0) return FakeTask::Start();
    TellHost(TaskNumber(), notice::kIconError, "错误", "refused");
    return -1;
  }
};

// A host whose callback adds tasks (or opens a modal loop that does): what an add hands it comes
// once the add's locks are released, so that its own adds go through.
TEST_F(TaskManagerTest, WhatAnAddHandsTheHostComesAfterItsLocks) {
  Factories().url = [](const UrlTaskArgs& a) { return std::make_shared<TellingTask>(kTaskHttp, a.path); };
  Factories().metainfo = [](const std::string& folder, const std::string& name) {
    // No separator is put between the two, so "/refuse/" and "film" become "/refuse/film", which
    // the prefix test in Start catches.
    return std::make_shared<TellingTask>(kTaskDownload, folder + name);
  };
  static CTaskMgr* manager;
  static std::mutex lock;
  // A list leaves its elements in place as it grows, so helper objects from earlier callbacks are
  // not moved while their threads may still run.
  static std::list<test::CallOnOtherThread> hostAdds;
  static std::vector<std::pair<uint32_t, bool>> seen;  // record type, the host's add went through
  manager = &mgr;
  hostAdds.clear();
  seen.clear();
  // The adds made from here ask for no report and use paths under "/host/", which TellingTask does
  // not refuse. They therefore bring no second notice or added record, whose handling would wait
  // for `lock` while this call holds it.
  Engine().callback = [](const void* rec) {
    const uint32_t type = GetLE32(static_cast<const uint8_t*>(rec) + 4);
    if (type != RespNotice && type != RespTaskAdded) return;
    std::lock_guard<std::mutex> g(lock);
    // True if both adds came back, false if the helper thread got stuck on the manager's locks. In
    // the second case it finishes later, which is why the helpers are kept in hostAdds.
    const bool through = hostAdds.emplace_back().RunUntilReturnedOrBlockedOn(*manager, [] {
      UrlTaskArgs a;
      a.url = "http://example.test/other";
      // A fresh number in each name keeps the add from replacing, or being answered by, a task
      // from an earlier callback.
      a.path = "/host/other" + std::to_string(NextTaskNumber());
      manager->AddUrlTask(a, false);
      manager->AddMetainfoTask("/host/", "other" + std::to_string(NextTaskNumber()), false);
    });
    seen.emplace_back(type, through);
  };
  struct Case {
    const char* name;
    std::function<uint32_t()> add;
    uint32_t record;  // what the host is handed
  };
  const auto url = [&](const std::string& path, bool report) {
    UrlTaskArgs a;
    a.url = "http://example.test/file";
    a.path = path;
    return mgr.AddUrlTask(a, report);
  };
  const std::vector<Case> cases = {
      {"a link the start refuses", [&] { return url("/refuse/file.zip", false); }, RespNotice},
      {"a link the engine takes up again", [&] { return url("/dl/file.zip", true); }, RespTaskAdded},
      {"a torrent the start refuses", [&] { return mgr.AddMetainfoTask("/refuse/", "film", false); },
       RespNotice},
      {"a torrent the engine takes up again", [&] { return mgr.AddMetainfoTask("/dl/", "film", true); },
       RespTaskAdded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Held just for the clearing. The callback takes the same mutex during c.add(), and
      // std::mutex cannot be taken twice by one thread.
      std::lock_guard<std::mutex> g(lock);
      seen.clear();
    }
    c.add();
    std::lock_guard<std::mutex> g(lock);
    // One record per add: a refused start gives its notice and no added record, and a reported add
    // gives no notice.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, c.record);
    EXPECT_TRUE(seen[0].second) << "the host's add waited for the engine's";
  }
  Engine().callback = nullptr;
  // The helper threads call into the manager, so they have to end before the fixture destroys it.
  for (auto& h : hostAdds) h.Join();
}

// The trackers of a torrent are looked up while no add holds its lock: a slow name server
// does not keep the host's other adds waiting.
TEST_F(TaskManagerTest, TrackerNamesAreLookedUpOutsideTheAddsLock) {
  // A torrent task that really announces is needed here, as a FakeTask looks up no tracker.
  // TearDown restores the factories that this call changes.
  RegisterP2PTaskFactories();
  const std::string announce = "http://tracker.test:6969/announce";
  // Bencoded text, in which each string is led by its length: the announce URL has 33 characters,
  // so "33:" goes before it. The 1000 bytes of content fit into one piece of 16384, hence a single
  // 20-byte piece hash.
  std::string torrent =
      "d8:announce" + std::to_string(announce.size()) + ":" + announce +
      "4:infod6:lengthi1000e4:name8:film.bin12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "ee";
  dir.Write("Data/film.get", torrent);
  static CTaskMgr* manager;
  static int lookups;
  static bool otherAddWent;
  manager = &mgr;
  lookups = 0;
  otherAddWent = false;
  test::CallOnOtherThread host;
  static test::CallOnOtherThread* hostAdd;
  hostAdd = &host;
  plat::SetResolver([](const std::string& name, uint32_t* address) {
    // Only the first lookup of the tracker sets off the other adds; a repeated one would be
    // counted but start nothing. The lookup stays open until those adds have returned or are
    // blocked, which is how a slow name server is imitated.
    if (name == "tracker.test" && ++lookups == 1)
      otherAddWent = hostAdd->RunUntilReturnedOrBlockedOn(*manager, [] {
        UrlTaskArgs a;
        a.url = "http://example.test/file";
        a.path = "/dl/file.zip";
        manager->AddUrlTask(a, false);
        // No torrent was written under this name. What counts is that the call returns, not what
        // it answers.
        manager->AddMetainfoTask("/dl/", "missing", false);
      });
    *address = htonl(INADDR_LOOPBACK);
    return 0;
  });
  mgr.AddMetainfoTask(dir.DirText() + "Download/", "film", false);
  plat::SetResolver(nullptr);
  host.Join();
  // The download's announce went through the engine's dispatchers: it ends before the task.
  for (auto& t : mgr.Tasks()) t->Stop();
  CTaskMgr::Instance().StopDispatchers();
  EXPECT_EQ(lookups, 1);
  EXPECT_TRUE(otherAddWent) << "the other adds waited for the lookup";
}

// The extension is what follows the last dot, in any letter case: "a.b.ram" goes by ram and
// "Film.RMVB" by rmvb. The temp file need not keep the extension, as mp4 gets a .3gp name and wma
// a .wmv name. An unknown or absent extension gives 0 and no play task.
TEST_F(TaskManagerTest, PlayMediaChoosesTheClassByExtension) {
  struct {
    const char* name;
    bool made;
    PlayClass cls;
    const char* temp;
  } cases[] = {{"Film.RMVB", true, PlayClass::Rm, "rivlovodrmvb.rmvb"},
               {"clip.mp4", true, PlayClass::Mp4, "rivlovod3gp.3gp"},
               {"clip.mov", true, PlayClass::Mp4, "rivlovodmov.mov"},
               {"song.Mp3", true, PlayClass::Mp3, "rivlovodmp3.mp3"},
               {"talk.wma", true, PlayClass::Asf, "rivlovodwmv.wmv"},
               {"a.b.ram", true, PlayClass::Rm, "rivlovodrmvb.rmvb"},
               {"film.avi", false, {}, ""},
               {"noextension", false, {}, ""}};
  uint8_t b = 0x40;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t h[20];
    // Each case gets its own hash, 0x41 for the first and 0x42 for the next, so none is answered
    // by the play task of an earlier case.
    std::memset(h, ++b, 20);
    lastPlayTemp.clear();
    uint32_t n = mgr.PlayMedia(h, c.name, false);
    EXPECT_EQ(n != 0, c.made);
    if (c.made) {
      EXPECT_EQ(lastPlayClass, c.cls);
      EXPECT_EQ(lastPlayTemp, c.temp);
      ASSERT_TRUE(mgr.CurrentPlayTask());
      EXPECT_EQ(mgr.CurrentPlayTask()->TaskNumber(), n);
    }
  }
  EXPECT_TRUE(Launches().empty()) << "no player without the flag";
}

TEST_F(TaskManagerTest, PlayMediaHandsOffAndReplaces) {
  uint8_t h1[20], h2[20], seedHash[20], dlHash[20];
  std::memset(h1, 1, 20);
  std::memset(h2, 2, 20);
  std::memset(seedHash, 0x5E, 20);
  std::memset(dlHash, 0x33, 20);
  uint32_t first = mgr.PlayMedia(h1, "a.wmv", true);
  ASSERT_NE(first, 0u);
  // For a new play task the player is started with an empty argument, while a shared file further
  // down is handed over by its path.
  EXPECT_EQ(Launches(), std::vector<std::string>{""});
  // The same hash again: the same task, the player started again.
  EXPECT_EQ(mgr.PlayMedia(h1, "a.wmv", true), first);
  EXPECT_EQ(Launches().size(), 2u);
  // Another hash: the first is stopped, its files deleted, and it is retired.
  uint32_t second = mgr.PlayMedia(h2, "b.wmv", false);
  ASSERT_NE(second, 0u);
  EXPECT_TRUE(g_journal.Has(first, "Stop"));
  EXPECT_TRUE(g_journal.Has(first, "DeleteFiles"));
  EXPECT_EQ(mgr.RetiredCount(), 1u);
  // A seeding task with the hash: the player gets its path, no play task is made.
  mgr.AddSeedTask("/share/film.rm", true);
  // The 1 means that the player was started and is not a task number, unlike the value returned
  // for a play task.
  EXPECT_EQ(mgr.PlayMedia(seedHash, "film.rm", false), 1u);
  EXPECT_EQ(Launches().back(), "/share/film.rm");
  EXPECT_FALSE(mgr.CurrentPlayTask()) << "the earlier play task was retired on the way";
  // A download still running: nothing to play yet.
  AddHash(0x33, "/dl/c.rm");
  EXPECT_EQ(mgr.PlayMedia(dlHash, "c.rm", true), 0u);
  // A player that cannot be started fails the call.
  SetPlayerLauncher([](const std::string&) { return false; });
  // The same call succeeded above with the recording launcher, so the 0 comes from the launcher's
  // false.
  EXPECT_EQ(mgr.PlayMedia(seedHash, "film.rm", false), 0u);
  EXPECT_EQ(mgr.AddSeedTask("/share/a&#1.rm", true), 0u);
}

TEST_F(TaskManagerTest, QueriesFillCallerMemory) {
  std::vector<uint32_t> downloads;
  // Hashes 0x60 to 0x64 and paths ending in f0 to f4 go with the indexes 0 to 4. The queries below
  // rely on this pairing.
  for (int i = 0; i < 5; ++i) downloads.push_back(AddHash(uint8_t(0x60 + i), "/dl/f" + std::to_string(i)));
  uint32_t seed = mgr.AddSeedTask("/share/s.avi", true);
  ASSERT_NE(seed, 0u);

  // The list form: capacity 2 of five downloads.
  std::vector<uint8_t> array(3 * status::kSize, 0xEE);
  uint8_t header[reply::kListHeaderSize] = {};
  // The count field works both ways: going in it is the room in records, coming back it is the
  // number written. Room for 2 with five downloads gives 2, and room for 3 with one share gives 1.
  PutLE32(header + reply::kListCount, 2);
  PutLE64(header + reply::kListArray, reinterpret_cast<uintptr_t>(array.data()));
  EXPECT_EQ(mgr.ListTasks(header), 0);
  EXPECT_EQ(GetLE32(header + reply::kListCount), 2u);
  // The task number sits at offset 12 of a status record, and the records follow the order in
  // which the tasks were added.
  EXPECT_EQ(GetLE32(&array[12]), downloads[0]);
  EXPECT_EQ(GetLE32(&array[status::kSize + 12]), downloads[1]);
  EXPECT_EQ(GetLE32(&array[4]), 0u) << "list records carry type 0";
  EXPECT_EQ(GetLE32(&array[0]), 641u);
  EXPECT_EQ(array[2 * status::kSize], 0xEE) << "nothing past the capacity";
  // Number 0 lists the seeding tasks.
  PutLE32(header + reply::kListCount, 3);
  EXPECT_EQ(mgr.QueryTaskStatus(0, header), 0);
  EXPECT_EQ(GetLE32(header + reply::kListCount), 1u);
  EXPECT_EQ(GetLE32(&array[12]), seed);
  // A list header without an array gets a count of 0.
  uint8_t empty[reply::kListHeaderSize] = {};
  PutLE32(empty + reply::kListCount, 5);
  EXPECT_EQ(mgr.ListTasks(empty), 0);
  EXPECT_EQ(GetLE32(empty + reply::kListCount), 0u);

  uint8_t rec[status::kSize];
  std::memset(rec, 0xEE, sizeof rec);
  EXPECT_EQ(mgr.QueryTaskStatus(downloads[3], rec), 0);
  EXPECT_EQ(GetLE32(rec + 4), 1u);
  EXPECT_EQ(GetLE32(rec + 12), downloads[3]);
  EXPECT_EQ(GetText(rec + 16, 12), "download");
  EXPECT_EQ(GetLE32(rec + status::kRunState), status::kShowRunning);

  EXPECT_EQ(mgr.QueryTaskByHash(Hex(0x62), rec), 0);
  EXPECT_EQ(GetLE32(rec + 12), downloads[2]);
  // Cutting off the first character leaves 39 of the 40 hex digits, and the answer is -1 as for an
  // unknown hash.
  EXPECT_EQ(mgr.QueryTaskByHash(Hex(0x62).substr(1), rec), -1);
  EXPECT_EQ(mgr.QueryTaskByHash(Hex(0x7F), rec), -1);
  EXPECT_EQ(GetLE32(rec + 12), 0u) << "zeroed before the search";
  EXPECT_EQ(mgr.QueryTaskByFile("/DL/F4", rec), 0);
  EXPECT_EQ(GetLE32(rec + 12), downloads[4]);
  EXPECT_EQ(mgr.QueryTaskByFile("", rec), -1);
  // Filled again so that untouched memory can be told from zeroed memory. QuerySeedNamed returns 0
  // whether or not it finds the share, so a caller has to look at the record.
  std::memset(rec, 0xEE, sizeof rec);
  EXPECT_EQ(mgr.QuerySeedNamed("/share/none.avi", rec), 0);
  EXPECT_EQ(rec[12], 0xEE) << "untouched when there is no such share";
  EXPECT_EQ(mgr.QuerySeedNamed("/SHARE/S.AVI", rec), 0);
  EXPECT_EQ(GetLE32(rec + 12), seed);
  // Five downloads and one share at 1000 each: shares count towards the sum as well.
  EXPECT_EQ(mgr.TotalDownloadRate(), 6000);
}

// A task that starts only once a second one is starting too, so that two adds overlap.
class OverlappingStart : public FakeTask {
 public:
  using FakeTask::FakeTask;
  // Counts itself in, wakes the other start and waits until two are counted; the wait gives up the
  // lock, so the other can get in. After 20 seconds it goes on alone, so a manager that lets only
  // one start through fails the test and does not hang it.
  int Start() override {
    std::unique_lock<std::mutex> g(Lock());
    ++Starting();
    Wake().notify_all();
    Wake().wait_for(g, std::chrono::seconds(20), [] { return Starting() >= 2; });
    return FakeTask::Start();
  }
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& Wake() {
    static std::condition_variable c;
    return c;
  }
  // The count never goes down and outlives the tasks, so a test has to set it to 0 before its
  // first add.
  static int& Starting() {
    static int n = 0;
    return n;
  }
};

TEST_F(TaskManagerTest, OverlappingAddsOfOneInfoHashListOneTask) {
  OverlappingStart::Starting() = 0;
  Factories().hash = [](const uint8_t h[20], const std::string& path) {
    return std::make_shared<OverlappingStart>(kTaskDownload, path, h[0]);
  };
  uint32_t numbers[2] = {};
  // One hash with two paths, and either thread may win. The checks below therefore ask only that
  // exactly one number is 0 and that the other belongs to the listed task.
  std::thread first([&] { numbers[0] = AddHash(0x22, "/dl/one.avi"); });
  std::thread second([&] { numbers[1] = AddHash(0x22, "/dl/two.avi"); });
  first.join();
  second.join();
  ASSERT_EQ(OverlappingStart::Starting(), 2) << "both adds got past the first look at the list";
  EXPECT_EQ(mgr.TaskCount(), 1u);
  EXPECT_TRUE((numbers[0] == 0) != (numbers[1] == 0)) << numbers[0] << " " << numbers[1];
  uint32_t listed = mgr.Tasks()[0]->TaskNumber();
  EXPECT_EQ(listed, numbers[0] ? numbers[0] : numbers[1]);
  EXPECT_FALSE(g_journal.Has(listed, "Stop"));
  EXPECT_EQ(mgr.RetiredCount(), 1u) << "the other one stopped and waits for deletion";
  EXPECT_FALSE(g_journal.Has(listed, "DeleteFiles")) << "the files are the listed task's too";
}

TEST_F(TaskManagerTest, ControlCommands) {
  uint32_t dl = AddHash(0x71, "/dl/a");
  uint32_t http = AddUrl("/dl/b.iso");
  uint32_t seed = mgr.AddSeedTask("/share/s.avi", true);
  uint32_t done = AddUrl("/dl/done.iso");
  // A completionFlag of 1 makes the manager take the URL task as finished without metainfo, so
  // that command 5 below turns it into a share.
  for (auto& t : mgr.Tasks())
    if (t->TaskNumber() == done) t->completionFlag = 1;

  // Command 6 pauses a task and 7 resumes it, while 4 and 8 are answered with -1.
  EXPECT_EQ(mgr.ControlTask(dl, 6), 0);
  EXPECT_EQ(mgr.FindTaskByNumber(dl)->GetRunState(), kRunPaused);
  EXPECT_EQ(mgr.ControlTask(dl, 7), 0);
  EXPECT_EQ(mgr.FindTaskByNumber(dl)->GetRunState(), kRunRunning);
  EXPECT_EQ(mgr.ControlTask(dl, 4), -1);
  EXPECT_EQ(mgr.ControlTask(dl, 8), -1);

  // Removing a seeding task does nothing and reports nothing.
  EXPECT_EQ(mgr.ControlTask(seed, 5), 0);
  EXPECT_EQ(Reports::Get().Count(RespTaskRemoved), 0u);
  EXPECT_TRUE(mgr.FindTaskByNumber(seed));
  // A finished HTTP task becomes a seeding task instead of going.
  mgr.ControlTask(done, 5);
  EXPECT_EQ(mgr.FindTaskByNumber(done)->State(), kTaskSeed);
  // A download goes with a report naming its path and number.
  mgr.ControlTask(dl, 5);
  ASSERT_EQ(Reports::Get().Count(RespTaskRemoved), 1u);
  // This reference points into the records vector and holds only until another report is added.
  const auto& r = Reports::Get().records.back();
  ASSERT_EQ(r.size(), removed::kSize);
  // The path begins at 12 and takes 260 bytes, so the task number sits at 272 and a last word at
  // 276, which ends the record at 280.
  EXPECT_EQ(GetLE32(&r[0]), 280u);
  EXPECT_EQ(GetText(&r[12], 260), "/dl/a");
  EXPECT_EQ(GetLE32(&r[272]), dl);
  EXPECT_EQ(GetLE32(&r[276]), 1u);
  for (const char* step : {"Stop", "DeleteFiles", "ForgetConfig"})
    EXPECT_TRUE(g_journal.Has(dl, step)) << step;
  EXPECT_FALSE(mgr.FindTaskByNumber(dl));
  EXPECT_EQ(mgr.RetiredCount(), 1u);

  // Stalled: HTTP downloads without a connection.
  uint8_t slot;
  auto busy = mgr.FindTaskByNumber(http);
  // Only the address of `slot` serves as a connection, since there is no socket behind it. It has
  // to be taken off again below, before the variable goes out of scope.
  busy->AddConnection(reinterpret_cast<CSocketBase*>(&slot));
  uint32_t idle = AddUrl("/dl/idle.iso");
  // With task number 0, the commands 1, 2 and 3 act on a group of tasks. Here `idle` goes for want
  // of a connection and `http` stays because of the one just listed.
  mgr.ControlTask(0, 2);
  EXPECT_FALSE(mgr.FindTaskByNumber(idle));
  EXPECT_TRUE(mgr.FindTaskByNumber(http));
  busy->RemoveConnection(reinterpret_cast<CSocketBase*>(&slot));
  // Clear downloads takes every task below seeding.
  AddHash(0x72, "/dl/c");
  // Two tasks remain: the share and the finished URL task that command 5 turned into one.
  mgr.ControlTask(0, 3);
  for (auto& t : mgr.Tasks()) EXPECT_EQ(t->State(), kTaskSeed);
  EXPECT_EQ(mgr.TaskCount(), 2u);
}

TEST_F(TaskManagerTest, ClearCompletedRetiresFinishedDownloads) {
  uint32_t finished = AddHash(0x81, "/dl/finished");
  uint32_t running = AddHash(0x82, "/dl/running");
  uint32_t finishedHttp = AddUrl("/dl/finished.iso");
  // The cast holds because the fixture's factories make nothing but FakeTask objects. Only
  // `running` is left without complete metainfo.
  for (auto& t : mgr.Tasks())
    if (t->TaskNumber() != running) static_cast<FakeTask*>(t.get())->MakeComplete();
  mgr.ControlTask(0, 1);
  EXPECT_FALSE(mgr.FindTaskByNumber(finished));
  EXPECT_TRUE(g_journal.Has(finished, "Stop"));
  EXPECT_TRUE(g_journal.Has(finished, "DeleteFiles"));
  EXPECT_FALSE(g_journal.Has(finished, "ForgetConfig")) << "a peer-to-peer download keeps its record";
  EXPECT_TRUE(mgr.FindTaskByNumber(running));
  ASSERT_TRUE(mgr.FindTaskByNumber(finishedHttp));
  EXPECT_EQ(mgr.FindTaskByNumber(finishedHttp)->State(), kTaskSeed);
  EXPECT_EQ(Reports::Get().records.size(), 0u);
}

TEST_F(TaskManagerTest, StatusReportModes) {
  EXPECT_EQ(mgr.ReportStatus(nullptr, 1), 0);
  EXPECT_TRUE(Reports::Get().records.empty());
  // ReportStatus returns the number of tasks it reported. Of the four tasks set up here mode 0
  // counts three, and modes 1 and 2 count one each.
  uint32_t dl = AddHash(0x91, "/dl/a");
  uint32_t http = AddUrl("/dl/b.iso");
  mgr.AddSeedTask("/share/s.avi", true);
  mgr.PlayMedia(std::array<uint8_t, 20>{7}.data(), "x.mp3", false);
  auto httpTask = mgr.FindTaskByNumber(http);
  httpTask->completionFlag = 2;
  // Mode 1: downloads only; a flag of 2 becomes 1 and the task sits this round out.
  EXPECT_EQ(mgr.ReportStatus(nullptr, 1), 1);
  EXPECT_EQ(httpTask->completionFlag.load(), 1);
  // The flag is 1 by now and the URL task is still left out, so the count stays at 1 and the last
  // record is the other download's.
  EXPECT_EQ(mgr.ReportStatus(nullptr, 1), 1);
  const auto& rec = Reports::Get().records.back();
  EXPECT_EQ(GetLE32(&rec[4]), 1u);
  EXPECT_EQ(GetLE32(&rec[12]), dl);
  EXPECT_EQ(GetLE32(&rec[0]), 641u);
  EXPECT_EQ(GetLE32(&rec[status::kPeerCount]), 0u);
  EXPECT_EQ(mgr.ReportStatus(nullptr, 2), 1);
  EXPECT_EQ(mgr.ReportStatus(nullptr, 0), 3);
  EXPECT_EQ(mgr.ReportStatus(httpTask.get(), 1), 1);
}

TEST_F(TaskManagerTest, ReannounceWaitsSevenMinutes) {
  CSettingsFile& f = CSettingsFile::Instance();
  uint32_t dl = AddHash(0xA1, "/dl/a");
  uint32_t seed = mgr.AddSeedTask("/share/s.avi", true);
  // Seven minutes are 420 seconds, so 300 is too early and 421 is just past. The real clock is
  // used, and time spent in the test adds to both ages: the first has 120 seconds to spare and the
  // second can only grow older.
  f.SetAnnounceTime(uint32_t(plat::GetUnixTime() - 300));
  mgr.Reannounce();
  EXPECT_EQ(mgr.TaskCount(), 2u);
  f.SetAnnounceTime(uint32_t(plat::GetUnixTime() - 421));
  mgr.Reannounce();
  EXPECT_TRUE(mgr.FindTaskByNumber(dl));
  EXPECT_FALSE(mgr.FindTaskByNumber(seed));
  EXPECT_TRUE(g_journal.Has(seed, "Stop"));
  EXPECT_EQ(mgr.RetiredCount(), 1u);
}

TEST_F(TaskManagerTest, RetiredTasksAreDeletedOnceIdle) {
  uint32_t a = AddHash(0xB1, "/dl/a");
  uint32_t b = AddHash(0xB2, "/dl/b");
  // Weak pointers show when the objects are gone without keeping them alive themselves.
  std::weak_ptr<CTaskBase> wa = mgr.FindTaskByNumber(a), wb = mgr.FindTaskByNumber(b);
  // A non-zero useCount holds a retired task back: PurgeRetired leaves it in the retired list, and
  // a later call takes it once the count is 0.
  wb.lock()->useCount = 1;
  mgr.StopAllTasks();
  EXPECT_EQ(mgr.TaskCount(), 0u);
  EXPECT_EQ(mgr.RetiredCount(), 2u);
  mgr.PurgeRetired();
  EXPECT_TRUE(wa.expired());
  EXPECT_FALSE(wb.expired()) << "still in use";
  wb.lock()->useCount = 0;
  mgr.PurgeRetired();
  EXPECT_TRUE(wb.expired());
  EXPECT_EQ(mgr.RetiredCount(), 0u);
}

TEST_F(TaskManagerTest, TicksAndScansReachEveryTask) {
  uint32_t a = AddHash(0xC1, "/dl/a");
  uint32_t b = AddHash(0xC2, "/dl/b");
  mgr.ControlTask(b, 6);
  // Between them the two calls have to tick both tasks, paused or not, and ask only the running
  // one for more connections.
  mgr.CheckTimeStamp();
  mgr.ScanTwoSeconds();
  EXPECT_TRUE(g_journal.Has(a, "OnTick"));
  EXPECT_TRUE(g_journal.Has(b, "OnTick"));
  EXPECT_TRUE(g_journal.Has(a, "ConnectMore"));
  EXPECT_FALSE(g_journal.Has(b, "ConnectMore")) << "a paused task makes no connections";
}

}  // namespace
}  // namespace hawser
