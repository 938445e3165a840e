#include "hawser/task_base.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "hawser/data_file.h"
#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/settings_file.h"
#include "hawser/tests/files_fixture.h"
#include "hawser/tests/test_folder.h"

namespace hawser {
namespace {

// Connections are opaque to the base; tests use addresses of these slots.
uint8_t g_conn_slots[8];
// The pointers serve only as identities, for comparing and as keys in sets and maps. Dereferencing
// one would be invalid, as there is only a single byte behind it.
CSocketBase* Conn(int i) { return reinterpret_cast<CSocketBase*>(&g_conn_slots[i]); }

// Tests steer it by filling failing, greeted, own and peers before a call, and read closed and
// sent afterwards. A connection counts as open until Close has recorded it.
class FakeLinks : public ITaskLinkOps {
 public:
  bool IsOpen(CSocketBase* c) override { return !closed.count(c); }
  void Close(CSocketBase* c) override { closed.insert(c); }
  int Send(CSocketBase* c, const uint8_t* b, uint32_t n) override {
    // A failing send records nothing and does not close the connection, so a close seen later was
    // asked for by the task.
    if (failing.count(c)) return -1;
    sent[c].append(reinterpret_cast<const char*>(b), n);
    return 0;
  }
  bool GreetingSent(CSocketBase* c) override { return greeted.count(c) > 0; }
  int SendGreeting(CSocketBase* c) override {
    greeted.insert(c);
    // The marker goes into the same string as the sent bytes, which lets a test check that the
    // greeting came before any other message.
    sent[c] += "<greeting>";
    return 0;
  }
  // A connection without an entry in peers has no address, which is how tests make one that must
  // be skipped.
  bool PeerAddress(CSocketBase* c, bool display, uint32_t& ip, uint16_t& port) override {
    auto it = peers.find(c);
    if (it == peers.end()) return false;
    // The two kinds of address differ by one, so the record shows which kind the task asked for.
    ip = display ? it->second : it->second + 1;
    port = htons(6881);
    return true;
  }
  int PeerKind(CSocketBase* c) override { return own.count(c) ? 1 : 0; }

  std::set<CSocketBase*> closed, failing, greeted, own;
  std::map<CSocketBase*, std::string> sent;
  std::map<CSocketBase*, uint32_t> peers;
};

// Fills in the pure virtual methods with as little as possible and routes the status and settings
// calls to the base's own routines, which are what the tests are after. The share flag affects
// only the status record.
class FakeTask : public CTaskBase {
 public:
  FakeTask(int32_t state, std::string path, bool share = false)
      : CTaskBase(state, std::move(path)), share_(share) {}
  int Start() override { return 0; }
  int OnMessage(int, const uint8_t*, uint32_t, CSocketBase*, int) override { return 0; }
  int StatusWithPeers(uint8_t* r, uint32_t cap) override { return FillStatusRecord(r, cap, true, share_); }
  int Status(uint8_t* r, uint32_t cap) override { return FillStatusRecord(r, cap, false, share_); }
  void SaveConfig() override { SaveSettingsRecord(); }
  void ForgetConfig() override { ForgetSettingsRecord(); }
  bool share_;
};

// A bencoded string of n piece hashes at 20 bytes each; for 3 pieces it starts with 60 and a
// colon. The content is filler, so no real data would match these hashes.
std::string Hashes(size_t n) { return std::to_string(n * 20) + ":" + std::string(n * 20, 'h'); }

class TaskBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine().dataFolder = test::StoredPath(dir_.path()) + "/";
    SetTaskLinkOps(&links_);
  }
  // Runs before the fixture's members are destroyed, so the global pointer is cleared while links_
  // still exists and does not outlive it.
  void TearDown() override { SetTaskLinkOps(nullptr); }

  // A metainfo with three 16 KiB pieces, held in memory only.
  std::unique_ptr<CMetainfo> Meta(const std::string& key, const std::string& info) {
    auto m = std::make_unique<CMetainfo>(key, "");
    const std::string t = "d8:announce30:http://127.0.0.1:6969/announce4:info" + info + "e";
    // ASSERT_EQ cannot be used here because it returns without a value, and this helper returns a
    // pointer.
    EXPECT_EQ(m->Parse(reinterpret_cast<const uint8_t*>(t.data()), t.size()), 0);
    return m;
  }
  std::unique_ptr<CMetainfo> SingleMeta(const std::string& key = "k") {
    // 40000 bytes in pieces of 16384 need three pieces, the last one holding 7232 bytes.
    return Meta(key, "d6:lengthi40000e4:name5:a.bin12:piece lengthi16384e6:pieces" + Hashes(3) + "e");
  }

  test::TempDir dir_;
  FakeLinks links_;
};

// The numbers are compared with each other and not with constants, since tests run earlier in the
// same process also create tasks. Task c is destroyed before d is made, which shows that a freed
// number is not handed out again.
TEST_F(TaskBaseTest, TaskNumbersKeepRising) {
  FakeTask a(kTaskDownload, "a"), b(kTaskSeed, "b");
  uint32_t n;
  {
    FakeTask c(kTaskHttp, "c");
    n = c.TaskNumber();
  }
  FakeTask d(kTaskDownload, "d");
  EXPECT_EQ(b.TaskNumber(), a.TaskNumber() + 1);
  EXPECT_EQ(n, b.TaskNumber() + 1);
  EXPECT_EQ(d.TaskNumber(), n + 1);
}

// The kind shown depends on more than the task state: a download with all its pieces reads
// "finished", and a play task reads "http". The run state is expected as 0 for running, 1 for
// paused and 2 for stopped.
TEST_F(TaskBaseTest, StatusShowsKindRunStateNamesAndHash) {
  struct Case {
    int32_t state;
    bool complete;
    int32_t run;
    const char* kind;
    uint32_t shown_run;
  };
  const Case cases[] = {
      {kTaskDownload, false, kRunRunning, "download", 0}, {kTaskDownload, true, kRunPaused, "finished", 1},
      {kTaskSeed, true, kRunStopped, "upload", 2},        {kTaskHttp, false, kRunRunning, "http", 0},
      {kTaskPlay, false, kRunPaused, "http", 1},
  };
  for (const Case& c : cases) {
    // The last separators are backslashes, so the file name has to be cut at those too and not
    // only at slashes.
    FakeTask t(c.state, test::StoredPath(dir_.path()) + "\\down\\movie.avi");
    t.SetMetainfo(SingleMeta());
    if (c.complete) t.Metainfo()->SetAllPieces();
    t.BuildDataFiles();
    InfoHashRecord ih;
    ih.kind = InfoHashRecord::kSingleFile;
    for (int i = 0; i < 20; ++i) ih.hash[i] = uint8_t(0xA0 + i);
    t.SetInfoHash(ih);
    t.SetRunState(c.run);
    uint8_t rec[status::kReportBufferSize] = {};
    ASSERT_EQ(t.Status(rec, sizeof rec), 0);
    EXPECT_EQ(GetLE32(rec + status::kType), 1u);
    EXPECT_EQ(GetLE32(rec + status::kTaskNumber), t.TaskNumber());
    EXPECT_EQ(GetText(rec + status::kKind, status::kKindSize), c.kind);
    EXPECT_EQ(GetLE32(rec + status::kRunState), c.shown_run);
    EXPECT_EQ(GetText(rec + status::kFileName, status::kSlotSize), "movie.avi");
    EXPECT_EQ(GetText(rec + status::kFolder, status::kSlotSize), t.Path());
    // Reads exactly 40 characters, two upper-case hex digits for each of the 20 hash bytes,
    // without counting on a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + status::kInfoHash), 40),
              "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
    EXPECT_EQ(GetLE32(rec + status::kTotalLength), 40000u);
    // All pieces set must give 40000 and not 3 * 16384 = 49152, so the short last piece counts
    // with its real size.
    EXPECT_EQ(GetLE32(rec + status::kBytesReceived), c.complete ? 40000u : 0u);
    EXPECT_EQ(GetLE32(rec + status::kPercent), c.complete ? 100u : 0u);
    EXPECT_EQ(GetLE32(rec + status::kLength), status::kSize);
  }
}

// Before its data file exists a task has no figures. A link's download still names the file the
// user chose (its server may never answer, and the dialog and the cancel's balloon say where).
TEST_F(TaskBaseTest, StatusBeforeTheDataFileLeavesTheFiguresZero) {
  for (const int32_t state : {kTaskDownload, kTaskHttp}) {
    FakeTask t(state, test::StoredPath(dir_.path()) + "/x.avi");
    t.SetMetainfo(std::make_unique<CMetainfo>("x", ""));
    uint8_t rec[status::kSize];
    // Zeroed beforehand because the test below treats a byte that is still zero as a figure left
    // unset.
    std::memset(rec, 0, sizeof rec);
    ASSERT_EQ(t.Status(rec, sizeof rec), 0);
    const bool named = state == kTaskHttp;
    EXPECT_EQ(GetText(rec + status::kFileName, status::kSlotSize), named ? "x.avi" : "") << state;
    EXPECT_EQ(GetText(rec + status::kFolder, status::kSlotSize), named ? t.Path() : "") << state;
    for (size_t i = status::kInfoHash; i < status::kPeerCount; ++i) ASSERT_EQ(rec[i], 0) << state << " " << i;
    // One byte less than the fixed record is refused, whatever the task's kind.
    EXPECT_EQ(t.Status(rec, status::kSize - 1), -1);
  }
}

// Four connections are added but only two have an address. Asking for 47 therefore gives 2
// entries, asking for 1 gives 1, and asking for 0 still gives 1. A buffer of just kSize also
// yields one entry, whose address lies within that size.
TEST_F(TaskBaseTest, PeerEntriesStayWithinTheCountAskedForAndTheBuffer) {
  FakeTask t(kTaskDownload, test::StoredPath(dir_.path()) + "/x.avi");
  for (int i = 0; i < 4; ++i) t.AddConnection(Conn(i));
  links_.peers[Conn(0)] = inet_addr("10.0.0.1");
  links_.peers[Conn(2)] = inet_addr("10.0.0.3");  // Conn(1) and Conn(3) have no peer record
  struct Case {
    uint32_t wanted;
    uint32_t capacity;
    uint32_t entries;
  };
  const Case cases[] = {{47, status::kReportBufferSize, 2},
                        {1, status::kReportBufferSize, 1},
                        {0, status::kReportBufferSize, 1},
                        {47, status::kSize, 1}};
  for (const Case& c : cases) {
    std::vector<uint8_t> rec(c.capacity, 0);
    // The count field works in both directions: the caller puts in the number of entries wanted,
    // and the call replaces it with the number written.
    PutLE32(rec.data() + status::kPeerCount, c.wanted);
    ASSERT_EQ(t.StatusWithPeers(rec.data(), c.capacity), 0);
    EXPECT_EQ(GetLE32(rec.data() + status::kPeerCount), c.entries) << c.wanted;
    EXPECT_EQ(GetLE32(rec.data() + status::kLength), status::kSize + 8 * c.entries);
    uint32_t ip;
    // Copied as raw bytes because the address is in network order in the record, as inet_addr
    // returns it. Reading it with GetLE32 would swap it on a big-endian machine.
    std::memcpy(&ip, rec.data() + status::kPeers, 4);
    EXPECT_EQ(ip, inet_addr("10.0.0.1"));
    EXPECT_EQ(rec[status::kPeers + 4], 0x1A);  // 6881 in network order
    EXPECT_EQ(rec[status::kPeers + 5], 0xE1);
  }
  // Without peers the count field carries the number of connections.
  uint8_t rec[status::kSize] = {};
  t.Status(rec, sizeof rec);
  // Counts all four connections, including the two without an address that the peer list leaves
  // out.
  EXPECT_EQ(GetLE32(rec + status::kPeerCount), 4u);
  // A share reports real addresses.
  FakeTask share(kTaskSeed, test::StoredPath(dir_.path()) + "/s.avi", true);
  share.AddConnection(Conn(0));
  std::vector<uint8_t> srec(status::kReportBufferSize, 0);
  PutLE32(srec.data() + status::kPeerCount, 47);
  share.StatusWithPeers(srec.data(), uint32_t(srec.size()));
  uint32_t ip;
  std::memcpy(&ip, srec.data() + status::kPeers, 4);
  EXPECT_EQ(ip, inet_addr("10.0.0.1") + 1);
}

TEST_F(TaskBaseTest, GreetingOfADownloadByHashAsksForTheMetainfo) {
  FakeTask t(kTaskDownload, test::StoredPath(dir_.path()) + "/x.avi");
  InfoHashRecord ih;
  ih.kind = 1;
  std::memset(ih.hash, 0x5A, 20);
  t.SetInfoHash(ih);
  t.SetMetainfo(std::make_unique<CMetainfo>("x.avi", ""));
  ASSERT_EQ(t.OnHandshake(nullptr, 0, Conn(0)), 0);
  // The message after the greeting has length 0x15 = 21, one byte for the type 9 and 20 for the
  // hash. The explicit size of 5 is needed because the literal starts with zero bytes, where a
  // plain conversion to string would stop.
  EXPECT_EQ(links_.sent[Conn(0)], "<greeting>" + std::string("\0\0\0\x15\x09", 5) + std::string(20, '\x5A'));
  // A failed send closes the connection.
  links_.greeted.insert(Conn(1));
  links_.failing.insert(Conn(1));
  EXPECT_EQ(t.OnHandshake(nullptr, 0, Conn(1)), -1);
  EXPECT_TRUE(links_.closed.count(Conn(1)));
}

TEST_F(TaskBaseTest, GreetingLoadsTheCopyAndSendsTheBitfieldToOwnPeers) {
  // A copy on disk, not yet loaded by the task.
  const std::string t0 =
      "d8:announce30:http://127.0.0.1:6969/announce4:infod5:filesld6:lengthi20000e4:pathl3:sub5:a.bine"
      "ed6:lengthi20000e4:pathl5:b.bineee4:name4:pack12:piece lengthi16384e6:pieces" +
      Hashes(3) + "ee";
  morvex::test::WriteWholeFile(dir_.path() + "/pack.get", t0);
  FakeTask t(kTaskDownload, test::StoredPath(dir_.path()) + "/down/");
  t.SetMetainfo(std::make_unique<CMetainfo>("pack", ""));
  // Both are marked as greeted already, so no greeting text gets mixed into the bytes compared
  // below.
  links_.greeted = {Conn(0), Conn(1)};
  links_.own.insert(Conn(1));
  ASSERT_EQ(t.OnHandshake(nullptr, 0, Conn(0)), 0);
  EXPECT_EQ(links_.sent.count(Conn(0)), 0u);  // a standard peer gets no bitfield here
  // The handshake itself found the copy in the data folder, under the metainfo's key with .get
  // added, and built both files from it.
  ASSERT_EQ(t.DataFiles().size(), 2u);
  EXPECT_EQ(t.DataFiles()[0]->Path(), test::StoredPath(dir_.path()) + "/down/sub/a.bin");
  EXPECT_EQ(t.DataFiles()[1]->Size(), 20000u);
  t.Metainfo()->MarkPieceDone(0);
  ASSERT_EQ(t.OnHandshake(nullptr, 0, Conn(1)), 0);
  // Length 2, type 5 and one bitfield byte. Three pieces fit in one byte with piece 0 in the
  // highest bit, so having only that piece gives 0x80.
  EXPECT_EQ(links_.sent[Conn(1)], std::string("\0\0\0\x02\x05\x80", 6));
  // Data files write inside the task folder.
  const uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(t.DataFiles()[0]->Write(0, b, 4), 4);
  // The unfinished file has an extra ending on disk that Path() does not show, and the write
  // created the folders above it.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/down/sub/a.bin.rivlo"));
}

TEST_F(TaskBaseTest, StopClosesEveryConnectionAndTheTrackerLink) {
  FakeTask t(kTaskDownload, test::StoredPath(dir_.path()) + "/x.avi");
  t.SetRunState(kRunRunning);
  t.AddConnection(Conn(0));
  t.AddConnection(Conn(1));
  t.SetTrackerLink(Conn(2));
  t.Stop();
  EXPECT_EQ(t.GetRunState(), kRunStopped);
  EXPECT_EQ(links_.closed, (std::set<CSocketBase*>{Conn(0), Conn(1), Conn(2)}));
  // Closed connections leave the list; the tracker link clears itself.
  t.RemoveConnection(Conn(2));
  EXPECT_EQ(t.TrackerLink(), nullptr);
  t.RemoveConnection(Conn(0));
  EXPECT_EQ(t.ConnectionCount(), 1u);
  t.AddConnection(Conn(3));
  // Before this the list holds Conn(1), closed by Stop, and the new Conn(3). Only the closed one
  // may go.
  t.RemoveClosedConnections();
  EXPECT_EQ(t.ConnectionCount(), 1u);
  EXPECT_TRUE(t.HasConnection(Conn(3)));
}

TEST_F(TaskBaseTest, PauseMarksTheRateInvalid) {
  FakeTask t(kTaskDownload, test::StoredPath(dir_.path()) + "/x.avi");
  t.SetMetainfo(SingleMeta());
  // The data files are needed here because without them the figures stay zero and the rate could
  // not show -1.
  t.BuildDataFiles();
  t.Pause();
  EXPECT_EQ(t.GetRunState(), kRunPaused);
  uint8_t rec[status::kSize] = {};
  t.Status(rec, sizeof rec);
  EXPECT_EQ(int32_t(GetLE32(rec + status::kRecvRate)), -1);
  EXPECT_EQ(GetLE32(rec + status::kRunState), 1u);
}

TEST_F(TaskBaseTest, SettingsRecordFollowsTheDownloadAndIsForgotten) {
  CSettingsFile& cfg = CSettingsFile::Instance();
  // The settings file is a single object for the whole process, so one opened earlier has to be
  // closed before this test's own is opened.
  cfg.Close();
  ASSERT_TRUE(cfg.Open(test::StoredPath(dir_.path()) + "/rivlo.cfg"));
  const std::string path = test::StoredPath(dir_.path()) + "\\down\\movie.avi";
  {
    FakeTask own(kTaskDownload, path);
    own.SetMetainfo(std::make_unique<CMetainfo>("movie.avi", ""));  // names the engine's tracker
    InfoHashRecord ih;
    ih.kind = 1;
    std::memset(ih.hash, 0xAB, 20);
    own.SetInfoHash(ih);
    own.SaveConfig();
    // Looking up with 0 finds the record here in state 1 and further down in state 5; the share is
    // looked up with 5 itself.
    TaskConfigRecord* r = cfg.FindByPath(path, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Name(), "movie.avi");
    std::string abab;
    for (int i = 0; i < 20; ++i) abab += "AB";
    EXPECT_EQ(r->HashText(), abab);
    EXPECT_EQ(r->Kind(), "download");
    EXPECT_EQ(r->State(), 1);
    // Completed and rewritten as a share: state 5, the second hash wins, the kind stays.
    own.completionFlag = 1;
    InfoHashRecord second;
    second.kind = 1;
    std::memset(second.hash, 0x11, 20);
    own.SetSecondInfoHash(second);
    own.SaveConfig();
    // Looked up again after the save instead of reusing the earlier pointer, so the check does not
    // depend on the record staying where it was.
    r = cfg.FindByPath(path, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->State(), 5);
    EXPECT_EQ(r->HashText(), std::string(40, '1'));
    EXPECT_EQ(r->Kind(), "download");
    // Two writes but one record: the second save replaced the first record for the same path.
    EXPECT_EQ(own.SettingsWrites(), 2u);
    EXPECT_EQ(cfg.RecordCount(), 1u);
    own.ForgetConfig();
    EXPECT_EQ(cfg.FindByPath(path, 0), nullptr);
  }
  {
    // A completed download from another tracker is new here: recorded as "upload".
    FakeTask bt(kTaskDownload, path);
    bt.SetMetainfo(SingleMeta("movie.avi"));
    EXPECT_STREQ(bt.DownloadKind(), "btdownload");
    bt.completionFlag = 1;
    bt.SaveConfig();
    TaskConfigRecord* r = cfg.FindByPath(path, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Kind(), "upload");
    EXPECT_EQ(r->State(), 5);
    FakeTask share(kTaskSeed, test::StoredPath(dir_.path()) + "/shared.avi", true);
    share.SaveConfig();
    r = cfg.FindByPath(test::StoredPath(dir_.path()) + "/shared.avi", 5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Kind(), "upload");
    FakeTask nameless(kTaskDownload, "");
    // A task without a path has nothing to be found by, so saving it adds no record and the count
    // stays at the two saved before.
    nameless.SaveConfig();
    EXPECT_EQ(cfg.RecordCount(), 2u);
  }
  // Closed before the size is checked, so that the figure below covers everything written: 77 + 2
  // * 2141 = 4359 bytes, with no room kept for the forgotten record.
  cfg.Close();
  // Both records reached the file: 77-byte header and two 2141-byte records.
  EXPECT_EQ(std::filesystem::file_size(dir_.path() + "/rivlo.cfg"), 77u + 2 * 2141u);
}

}  // namespace
}  // namespace hawser
