// The download task against a scripted standard peer (a Python process on its own loopback
// address), with the engine's real dispatchers and connections.
#include "hawser/p2p_task.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hawser/data_file.h"
#include "hawser/engine_records.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/network_parts.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/connection_fixture.h"
#include "hawser/tests/files_fixture.h"
#include "hawser/tests/interop/lt_seed.h"
#include "hawser/tests/notice_sink.h"
#include "hawser/tests/private_tmpfs.h"
#include "hawser/tests/scripted_peer.h"
#include "platform/byte_order.h"
#include "platform/codepage.h"
#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;
using morvex::test::WriteWholeFile;

constexpr uint32_t kPieceLength = 32768;
// Four pieces; the last one of 20000 bytes is a whole block and a short one of 3616.
constexpr uint32_t kFileSize = 3 * kPieceLength + 20000;

std::string Content(uint32_t size) {
  std::string s(size, '\0');
  for (uint32_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

std::string Listing(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) out += e.path().string() + "\n";
  return out;
}

class P2PTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() + "/Data/";
    download_ = dir_.path() + "/Download/";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(download_);
    Engine().dataFolder = test::Gbk(data_);
    {
      std::lock_guard<std::mutex> g(Engine().textLock);
      Engine().peerId = "RiV0222-000000000042";
    }
    CSettingsFile::Instance().Open(dir_.text() + "/rivlo.cfg");
    InstallNetworkParts();
    CTaskMgr::Instance().StartDispatchers();
    P2PHooks().taskEvent = [this](CP2PTask&, int event) {
      std::lock_guard<std::mutex> g(lock_);
      ++events_[event];
    };
  }
  void TearDown() override {
    if (task_) StopTask();
    CTaskMgr::Instance().StopDispatchers();
    P2PHooks() = P2PRendezvousHooks{};
    SetPieceRandom(nullptr);
  }
  int Events(int event) {
    std::lock_guard<std::mutex> g(lock_);
    return events_[event];
  }

  // A download of the peer's torrent into `folder`, connected to the peer.
  bool StartDownload(test::ScriptedPeer& peer, const std::string& folder) {
    std::filesystem::copy_file(peer.Torrent(), data_ + "one.get");
    task_ = std::make_shared<CP2PTask>("one", test::Gbk(folder));
    if (task_->Start() != 0) return false;
    auto conn = CTaskMgr::Instance().CreateConnection(
        kKindPeer, std::make_unique<CPeerRecord>(peer.Address(), htons(peer.Port()), 0, nullptr),
        task_.get());
    if (!conn) return false;
    task_->AddLiveConnection(conn);
    return true;
  }
  // The task outlives its connections, which the dispatchers let go of in their own time.
  void StopTask() {
    task_->Stop();
    EXPECT_TRUE(PollUntil([&] { return task_->useCount.load() == 0; }));
    task_.reset();
  }
  bool Finished() { return task_->completionFlag.load() != 0 && Events(4) > 0; }

  // Every request asks for one whole block of the content, the last one for what is left.
  static void ExpectWholeBlocks(const std::vector<test::Request>& requests) {
    for (const test::Request& r : requests) {
      ASSERT_LT(r.piece, 4u);
      EXPECT_EQ(r.offset % kBlockSize, 0u);
      EXPECT_EQ(r.length,
                CPieceBuffer::RequestLength(kPieceLength, kFileSize, r.piece, r.offset / kBlockSize))
          << r.piece << "/" << r.offset;
    }
  }

  test::TempDir dir_;
  std::string data_, download_;
  std::shared_ptr<CP2PTask> task_;
  std::mutex lock_;
  std::map<int, int> events_;
};

TEST_F(P2PTaskTest, DownloadsFromAMisbehavingStandardPeerAndCompletesOnce) {
  struct Case {
    const char* acts;
    const char* address;
  } cases[] = {
      {"none", "127.0.0.21"},
      // Requests sent before the unchoke would be dropped: none goes out until it comes.
      {"unchoke-late", "127.0.0.22"},
      {"bad-piece", "127.0.0.23"},
      {"stale", "127.0.0.24"},
      {"choke-mid", "127.0.0.25"},
  };
  const std::string content = Content(kFileSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acts);
    const std::string run = dir_.path() + "/" + c.acts;
    std::filesystem::create_directories(run);
    std::filesystem::remove(data_ + "one.get");
    std::filesystem::remove(data_ + "one.riv");
    events_.clear();
    WriteWholeFile(run + "/one", content);
    test::ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(run, run + "/one", c.acts, c.address, kPieceLength))
        << ReadWholeFile(run + "/peer.log");
    const std::string target = run + "/got/";
    std::filesystem::create_directories(target);
    ASSERT_TRUE(StartDownload(peer, target));
    // The files are renamed last.
    ASSERT_TRUE(PollUntil([&] { return Finished() && std::filesystem::exists(target + "one"); },
                          std::chrono::seconds(30)))
        << peer.Log();

    EXPECT_TRUE(ReadWholeFile(target + "one") == content) << Listing(run);
    EXPECT_FALSE(std::filesystem::exists(target + "one" + kPartialSuffix));
    EXPECT_FALSE(std::filesystem::exists(data_ + "one.riv"));
    EXPECT_STREQ(task_->StatusKind(), "finished");
    EXPECT_EQ(Events(1), 1);
    EXPECT_EQ(Events(4), 1);
    task_->OnComplete();
    EXPECT_EQ(Events(4), 1) << "completion is reported once";
    EXPECT_EQ(task_->PieceBuffersInUse(), 0u);

    const std::vector<test::Request> requests = peer.Requests();
    ExpectWholeBlocks(requests);
    auto askedFor = [&](uint32_t piece, uint32_t offset) {
      int n = 0;
      for (const test::Request& r : requests) n += r.piece == piece && r.offset == offset;
      return n;
    };
    const std::string acts = c.acts;
    if (acts == "unchoke-late" || acts == "stale") {
      // One request out at a time: a stray block brings no second one, and nothing is asked
      // twice.
      EXPECT_EQ(peer.Log().find("dropped 6"), std::string::npos) << peer.Log();
      EXPECT_EQ(requests.size(), kFileSize / kBlockSize + (kFileSize % kBlockSize != 0)) << peer.Log();
    }
    if (acts == "bad-piece") {
      // The damaged piece is fetched whole again once the peer says it has it.
      for (uint32_t off = 0; off < kPieceLength && requests[0].piece < 3; off += kBlockSize)
        EXPECT_GE(askedFor(requests[0].piece, off), 2) << off;
    }
    if (acts == "choke-mid") {
      EXPECT_NE(peer.Log().find("dropped 6"), std::string::npos);
    }
    StopTask();
  }
}

// Paused while a block is on its way: the block comes while every message goes unread, and the
// resumed task asks for it again rather than waiting on an answer that already came.
// The saved piece state counts a piece only while the partial file still holds its bytes: a file
// deleted or cut short while the engine was down has those pieces fetched again.
TEST_F(P2PTaskTest, AtStartPiecesCountOnlyWhereThePartialFileHoldsThem) {
  const std::string hashes(4 * 20, 'h');
  const std::string torrent = "d8:announce27:http://127.0.0.1:1/announce4:infod6:lengthi" +
                              std::to_string(kFileSize) + "e4:name3:one12:piece lengthi" +
                              std::to_string(kPieceLength) + "e6:pieces80:" + hashes + "ee";
  const struct {
    const char* what;
    int64_t partialSize;  // -1: no partial file
    uint8_t have;         // the have bits that remain of pieces 0, 1 and 2
  } rows[] = {
      {"deleted", -1, 0x00},
      {"cut inside piece 1", 40000, 0x80},
      {"cut at the end of piece 1", 2 * kPieceLength, 0xC0},
      {"whole", kFileSize, 0xE0},
  };
  for (const auto& row : rows) {
    std::filesystem::remove_all(download_);
    std::filesystem::create_directories(download_);
    WriteWholeFile(data_ + "one.get", torrent);
    std::string state(4 + 1 + 4, '\0');
    plat::PutLE32(reinterpret_cast<uint8_t*>(state.data()), kFileSize);
    state[4] = static_cast<char>(0xE0);  // pieces 0, 1 and 2 were saved
    plat::PutLE32(reinterpret_cast<uint8_t*>(state.data()) + 5, 3 * kPieceLength);
    WriteWholeFile(data_ + "one.riv", state);
    if (row.partialSize >= 0) {
      WriteWholeFile(download_ + "one.rivlo", Content(kFileSize));
      std::filesystem::resize_file(download_ + "one.rivlo", uint64_t(row.partialSize));
    }
    task_ = std::make_shared<CP2PTask>("one", test::Gbk(download_));
    ASSERT_EQ(task_->Start(), 0) << row.what;
    uint8_t have = 0;
    for (uint32_t piece = 0; piece < 4; ++piece)
      if (task_->Metainfo()->HasPiece(piece)) have |= uint8_t(0x80 >> piece);
    EXPECT_EQ(have, row.have) << row.what;
    // The piece state on disk says the same, for the start after this one.
    CMetainfo saved("one", "");
    ASSERT_EQ(saved.Load(), 0) << row.what;
    uint8_t savedHave = 0;
    for (uint32_t piece = 0; piece < 4; ++piece)
      if (saved.HasPiece(piece)) savedHave |= uint8_t(0x80 >> piece);
    EXPECT_EQ(savedHave, row.have) << row.what;
    StopTask();
  }
}

TEST_F(P2PTaskTest, AResumedDownloadAsksAgainForTheBlockThatCameWhilePaused) {
  const std::string content = Content(kFileSize);
  WriteWholeFile(dir_.path() + "/one", content);
  test::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start(dir_.path(), dir_.path() + "/one", "hold-third", "127.0.0.26", kPieceLength))
      << peer.Log();
  ASSERT_TRUE(StartDownload(peer, download_));
  ASSERT_TRUE(
      PollUntil([&] { return peer.Log().find("held") != std::string::npos; }, std::chrono::seconds(30)))
      << peer.Log();
  task_->Pause();
  const size_t before = peer.Requests().size();
  ASSERT_TRUE(PollUntil([&] { return peer.Log().find("held block sent") != std::string::npos; },
                        std::chrono::seconds(10)));
  // Read and let go by the paused task.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  task_->Resume();
  ASSERT_TRUE(PollUntil([&] { return Finished() && std::filesystem::exists(download_ + "one"); },
                        std::chrono::seconds(20)))
      << peer.Log();
  EXPECT_TRUE(ReadWholeFile(download_ + "one") == content);
  const std::vector<test::Request> requests = peer.Requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_EQ(requests[before].piece, requests[before - 1].piece);
  EXPECT_EQ(requests[before].offset, requests[before - 1].offset) << peer.Log();
}

// The download's folder on a tmpfs too small for the content.
class P2PTaskSmallDiskTest : public P2PTaskTest {
 protected:
  void SetUp() override {
    small_ = dir_.path() + "/small/";
    ASSERT_TRUE(test::MountPrivateTmpfs(small_, 0, "size=64k"));
    if (!HasFatalFailure()) P2PTaskTest::SetUp();
  }
  std::string small_;
};

// The piece that does not fit is not marked done, the peer is dropped and the user told;
// nothing written before is lost.
TEST_F(P2PTaskSmallDiskTest, DropsThePeerAndKeepsThePiecesMissing) {
  const std::string& small = small_;

  const std::string content = Content(kFileSize);
  WriteWholeFile(dir_.path() + "/one", content);
  test::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start(dir_.path(), dir_.path() + "/one", "none", "127.0.0.26", kPieceLength));
  std::vector<std::string> notices;
  static std::mutex noticeLock;
  static std::vector<std::string>* sink;
  sink = &notices;
  Engine().callback = [](const void* record) {
    const auto* r = static_cast<const uint8_t*>(record);
    std::lock_guard<std::mutex> g(noticeLock);
    sink->emplace_back(reinterpret_cast<const char*>(r), plat::GetLE32(r));
  };
  ASSERT_TRUE(StartDownload(peer, small));
  ASSERT_TRUE(PollUntil(
      [&] {
        std::lock_guard<std::mutex> g(noticeLock);
        return task_->ConnectionCount() == 0 && !notices.empty();
      },
      std::chrono::seconds(30)))
      << peer.Log();
  Engine().callback = nullptr;
  EXPECT_EQ(task_->completionFlag.load(), 0);
  CMetainfo* m = task_->Metainfo();
  EXPECT_LT(m->BytesDone(), kFileSize);
  // What was written is what the content holds there.
  const std::string partial = ReadWholeFile(small + "one" + kPartialSuffix);
  for (uint32_t p = 0; p < 4; ++p)
    if (m->HasPiece(p)) {
      EXPECT_EQ(partial.substr(p * kPieceLength, kPieceLength),
                content.substr(p * kPieceLength, kPieceLength));
    }
  StopTask();
  std::lock_guard<std::mutex> g(noticeLock);
  for (const std::string& n : notices)
    EXPECT_EQ(GetText(reinterpret_cast<const uint8_t*>(n.data()) + notice::kCaption, notice::kCaptionSize),
              plat::Utf8ToGbkLossy("请清理磁盘释放空间"));
}

// A disk that fills while a libtorrent seed sends: the download fetches no more, however often
// it meets the seed again, shows no speed, and the user is told once; once the disk has room
// the task's check takes fetching up again; a disk that fills again is told again; with room
// the download ends whole.
TEST_F(P2PTaskSmallDiskTest, FetchesNoMoreUntilTheDiskHasRoom) {
  const std::string content = Content(kFileSize);
  WriteWholeFile(dir_.path() + "/one", content);
  test::LibtorrentSeed seed;
  const std::string torrent = dir_.path() + "/one.torrent";
  ASSERT_TRUE(seed.Start(dir_.path(), dir_.path() + "/one", "127.0.0.37", kPieceLength, torrent,
                         "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/announce"));
  test::NoticeSink notices;
  std::filesystem::copy_file(torrent, data_ + "one.get");
  task_ = std::make_shared<CP2PTask>("one", test::Gbk(small_));
  ASSERT_EQ(task_->Start(), 0);
  const auto meetSeed = [&] {
    auto conn = CTaskMgr::Instance().CreateConnection(
        kKindPeer, std::make_unique<CPeerRecord>(inet_addr("127.0.0.37"), htons(seed.Port()), 0, nullptr),
        task_.get());
    ASSERT_TRUE(conn);
    task_->AddLiveConnection(conn);
  };
  meetSeed();
  ASSERT_TRUE(PollUntil([&] { return task_->ConnectionCount() == 0 && !notices.Texts().empty(); },
                        std::chrono::seconds(30)));
  EXPECT_NE(task_->UnwritableCause(), 0);
  const uint64_t received = task_->BytesReceivedInPieces();
  // The seed is met again: it unchokes the task, which asks it for nothing.
  for (int round = 0; round < 2; ++round) {
    meetSeed();
    ASSERT_TRUE(PollUntil([&] {
      return task_->AnyConnection(
          [](CSocketBase* c) { return c->PeerRecord() && !c->PeerRecord()->ChokesUs(); });
    }));
    EXPECT_FALSE(
        PollUntil([&] { return task_->BytesReceivedInPieces() != received; }, std::chrono::seconds(2)))
        << "fetched again on a full disk";
  }
  std::vector<uint8_t> status(status::kReportBufferSize, 0);
  task_->Status(status.data(), uint32_t(status.size()));
  EXPECT_EQ(int32_t(GetLE32(&status[status::kRecvRate])), -1);
  EXPECT_EQ(int32_t(GetLE32(&status[status::kEta])), -1);
  task_->OnTick();
  EXPECT_NE(task_->UnwritableCause(), 0) << "the disk is still full";
  EXPECT_EQ(notices.Texts().size(), 1u);

  // Room for one more piece (at most 64 KiB are taken, the file needs 116): fetching goes on and
  // the disk fills a second time, which the user hears of too.
  ASSERT_EQ(mount("tmpfs", small_.c_str(), nullptr, MS_REMOUNT, "size=96k"), 0);
  task_->OnTick();
  ASSERT_TRUE(PollUntil([&] { return notices.Texts().size() >= 2; }, std::chrono::seconds(30)))
      << "the second full disk was not told";
  EXPECT_NE(task_->UnwritableCause(), 0);
  EXPECT_GT(task_->BytesReceivedInPieces(), received);

  ASSERT_EQ(mount("tmpfs", small_.c_str(), nullptr, MS_REMOUNT, "size=1m"), 0);
  meetSeed();
  ASSERT_TRUE(PollUntil([&] {
    return task_->AnyConnection(
        [](CSocketBase* c) { return c->PeerRecord() && !c->PeerRecord()->ChokesUs(); });
  }));
  task_->OnTick();
  ASSERT_TRUE(PollUntil([&] { return Finished() && std::filesystem::exists(small_ + "one"); },
                        std::chrono::seconds(30)));
  EXPECT_TRUE(ReadWholeFile(small_ + "one") == content);
  const auto texts = notices.Texts();
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& [caption, text] : texts) {
    EXPECT_EQ(caption, kDiskFullCaption);
    EXPECT_EQ(text, kDiskFullText);
  }
}

// Download folders the disk refuses for other causes than a lack of room: a read-only disk, a
// folder to be made on one, and a file where the folder should be.
class P2PTaskUnwritableTest : public P2PTaskTest {
 protected:
  void SetUp() override {
    readOnly_ = dir_.path() + "/ro/";
    ASSERT_TRUE(test::MountPrivateTmpfs(readOnly_, MS_RDONLY, "size=1m"));
    if (!HasFatalFailure()) P2PTaskTest::SetUp();
  }
  std::string readOnly_;
};

// The host hears the true cause once, never that the disk is full; nothing is marked done.
TEST_F(P2PTaskUnwritableTest, TheHostHearsTheTrueCauseOfAFailedWrite) {
  WriteWholeFile(dir_.path() + "/blocked", "a file, not a folder");
  const struct {
    std::string folder;
    const char* cause;
  } cases[] = {
      {readOnly_, "磁盘是只读的: one"},
      // The save folder is yet to be made, on the read-only disk.
      {readOnly_ + "运动会/", "磁盘是只读的: one"},
      {dir_.path() + "/blocked/", "路径上已有同名的文件或文件夹: one"},
  };
  const std::string content = Content(kFileSize);
  WriteWholeFile(dir_.path() + "/one", content);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    const std::string peerDir = dir_.path() + "/peer" + std::to_string(n++);
    std::filesystem::create_directories(peerDir);
    test::ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(peerDir, dir_.path() + "/one", "none", "127.0.0.26", kPieceLength));
    test::NoticeSink notices;
    std::filesystem::remove(data_ + "one.get");
    ASSERT_TRUE(StartDownload(peer, c.folder));
    ASSERT_TRUE(PollUntil([&] { return task_->ConnectionCount() == 0 && !notices.Texts().empty(); },
                          std::chrono::seconds(30)))
        << peer.Log();
    const auto texts = notices.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].first, kWriteFailedCaption);
    EXPECT_EQ(texts[0].second, c.cause);
    EXPECT_EQ(task_->Metainfo()->BytesDone(), 0u);
    StopTask();
  }
}

}  // namespace
}  // namespace hawser
