// What the download task does with single peer messages, through a connection whose other end
// is a socket pair in the test: serving bounds, own-client messages, late bitfields, metainfo
// from peers, and the verification after completion.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hawser/data_file.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/network_parts.h"
#include "hawser/p2p_task.h"
#include "hawser/peer_wire.h"
#include "hawser/rendezvous_messages.h"
#include "hawser/settings_file.h"
#include "hawser/sha1.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/connection_fixture.h"
#include "hawser/tests/files_fixture.h"
#include "hawser/udp_socket.h"
#include "testing/loopback_udp.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

using morvex::test::ReadWholeFile;
using morvex::test::WriteWholeFile;

constexpr uint32_t kPieceLength = 32768;
constexpr uint32_t kFileSize = 3 * kPieceLength + 20000;  // the last piece 20000 bytes
const char kOwnPeer[] = "RiV0222-000000000007";
const char kStandardPeer[] = "-LT2000-000000000007";

std::string Content() {
  std::string s(kFileSize, '\0');
  for (uint32_t i = 0; i < kFileSize; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 11);
  return s;
}

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// The info dictionary of a single file (or, with `files`, a folder of one file at `files`).
std::string Info(const std::string& content, const std::string& name, const std::string& files = "") {
  std::string hashes;
  for (size_t at = 0; at < content.size(); at += kPieceLength) {
    uint8_t d[20];
    const std::string piece = content.substr(at, kPieceLength);
    Sha1(piece.data(), piece.size(), d);
    hashes.append(reinterpret_cast<char*>(d), 20);
  }
  std::string info = "d";
  if (files.empty())
    info += "6:lengthi" + std::to_string(content.size()) + "e";
  else
    info += "5:filesld6:lengthi" + std::to_string(content.size()) + "e4:path" + files + "ee";
  info += "4:name" + Str(name) + "12:piece lengthi" + std::to_string(kPieceLength) + "e6:pieces" +
          Str(hashes) + "e";
  return info;
}
std::string Torrent(const std::string& info, const std::string& announce, const std::string& extra = "") {
  return "d8:announce" + Str(announce) + extra + "4:info" + info + "e";
}

class TaskMessagesTest : public ::testing::Test {
 protected:
  struct Peer {
    std::shared_ptr<CPeerConnection> conn;
    int other = -1;
    ~Peer() {
      if (conn) conn->CloseQuietly();
      if (other >= 0) ::close(other);
    }
    // Whatever the task sent to the peer so far.
    std::string Sent() {
      conn->FlushSend(false);
      std::string out;
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(other, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
      return out;
    }
  };

  void SetUp() override {
    data_ = dir_.path() + "/Data/";
    folder_ = dir_.path() + "/got/";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(folder_);
    Engine().dataFolder = test::Gbk(data_);
    folderText_ = test::Gbk(folder_);
    {
      std::lock_guard<std::mutex> g(Engine().textLock);
      Engine().peerId = "RiV0222-000000000042";
    }
    savedTracker_ = Engine().trackerAddress.load();
    CSettingsFile::Instance().Open(dir_.text() + "/rivlo.cfg");
    InstallNetworkParts();
  }
  void TearDown() override {
    peers_.clear();
    Engine().trackerAddress = savedTracker_;
  }

  // A download of Content() that has nothing yet; the copy names `announce`. Content of another
  // tracker lives under the folder the task names, the own tracker's at the task's path itself.
  CP2PTask& Downloading(const std::string& announce, bool ownTracker, const std::string& extra = "") {
    content_ = Content();
    WriteWholeFile(data_ + "one.get", Torrent(Info(content_, "one"), announce, extra));
    task_ = std::make_shared<CP2PTask>("one", ownTracker ? folderText_ + "one" : folderText_);
    CMetainfo* m = task_->Metainfo();
    EXPECT_EQ(m->Load(), 0);
    task_->BuildDataFiles();
    InfoHashRecord r;
    r.kind = InfoHashRecord::kSingleFile;
    m->InfoHash(r.hash);
    task_->SetInfoHash(r);
    task_->SetRunState(kRunRunning);
    return *task_;
  }

  // The same download finished: the content under `folder_`, named "one".
  CP2PTask& Seeding(const std::string& announce = "http://127.0.0.1:9/announce",
                    const std::string& extra = "", bool ownTracker = false) {
    WriteWholeFile(folder_ + "one", Content());
    Downloading(announce, ownTracker, extra).Metainfo()->SetAllPieces();
    return *task_;
  }

  Peer& Connect(const char* id) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    sockaddr_in remote{};
    remote.sin_addr.s_addr = inet_addr("127.0.0.5");
    remote.sin_port = htons(6881);
    auto p = std::make_unique<Peer>();
    p->conn = std::make_shared<CPeerConnection>(sv[0], remote, &CTaskMgr::Instance());
    p->other = sv[1];
    p->conn->SetOwner(task_.get());
    p->conn->SetPeerRecord(std::make_unique<CPeerRecord>(remote.sin_addr.s_addr, remote.sin_port, 0,
                                                         reinterpret_cast<const uint8_t*>(id)));
    p->conn->SetPeerState(kPeerBothGreetings);
    task_->AddConnection(p->conn.get());
    peers_.push_back(std::move(p));
    return *peers_.back();
  }

  int Deliver(Peer& p, const std::vector<uint8_t>& m, int deferred = 0) {
    return task_->OnMessage(m[4], m.data(), uint32_t(m.size()), p.conn.get(), deferred);
  }

  test::TempDir dir_;
  std::string data_, folder_, content_;
  std::string folderText_;  // folder_ as the engine's texts name it
  uint32_t savedTracker_ = 0;
  std::shared_ptr<CP2PTask> task_;
  std::vector<std::unique_ptr<Peer>> peers_;  // before the task goes
};

// A paused download still hears what a connected peer has and whether it chokes; it asks
// nothing meanwhile, and asks at once when the user starts it (the peer would otherwise sit idle
// until it dials again, minutes later).
TEST_F(TaskMessagesTest, APausedDownloadKeepsWhatItsPeersSayAndAsksThemWhenStarted) {
  // The own tracker's: the start asks no tracker here (nobody is logged in).
  Engine().trackerAddress = inet_addr("127.0.0.9");
  Downloading("http://127.0.0.9:8080/announce", true);
  task_->Pause();
  Peer& seed = Connect(kStandardPeer);
  const uint8_t all = 0xF0;  // four pieces
  Deliver(seed, wire::MakeMessage(wire::kBitfield, {}, &all, 1));
  Deliver(seed, wire::MakeMessage(wire::kUnchoke));
  const std::string whilePaused = seed.Sent();
  for (size_t at = 0; at + 5 <= whilePaused.size();
       at += 4 + wire::ReadBig32(reinterpret_cast<const uint8_t*>(whilePaused.data()) + at))
    EXPECT_NE(uint8_t(whilePaused[at + 4]), wire::kRequest) << "asked while paused";
  task_->Resume();
  const std::string started = seed.Sent();
  ASSERT_GE(started.size(), 5u);
  EXPECT_EQ(uint8_t(started[4]), wire::kRequest);
}

TEST_F(TaskMessagesTest, RequestsAreServedOnlyInsideThePieceAndOnlyToOwnPeers) {
  Seeding();
  Peer& own = Connect(kOwnPeer);
  const uint32_t last = 3, lastSize = 20000;
  struct Case {
    uint32_t piece, offset, length;
    bool served;
  } cases[] = {
      {0, 0, 16384, true},
      {last, 16384, lastSize - 16384, true},  // the short end of the last piece
      {1, 100, 1, true},
      {4, 0, 16384, false},  // the piece count itself
      {0xFFFFFFFF, 0, 16384, false},
      {0, 0, 0, false},
      {0, 0, 16385, false},
      {0, kPieceLength, 1, false},           // offset at the end of the piece
      {0, kPieceLength - 10, 16384, false},  // end past the piece
      {last, 16384, 16384, false},           // past the end of the content
      {0, 0xFFFFFFF0, 0x20, false},          // wraps in 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.piece) + "/" + std::to_string(c.offset) + "/" + std::to_string(c.length));
    Deliver(own, wire::MakeRequest(c.piece, c.offset, c.length), 1);
    const std::string sent = own.Sent();
    ASSERT_TRUE(own.conn->IsOpen());
    if (!c.served) {
      EXPECT_EQ(sent.size(), 0u);
      continue;
    }
    ASSERT_EQ(sent.size(), 13u + c.length);
    const auto* b = reinterpret_cast<const uint8_t*>(sent.data());
    EXPECT_EQ(wire::ReadBig32(b), 9 + c.length);
    EXPECT_EQ(b[4], wire::kPiece);
    EXPECT_EQ(wire::ReadBig32(b + 5), c.piece);
    EXPECT_EQ(wire::ReadBig32(b + 9), c.offset);
    EXPECT_TRUE(sent.substr(13) == content_.substr(size_t(c.piece) * kPieceLength + c.offset, c.length));
  }

  // Fresh from the network a request waits in the upload queue first.
  Deliver(own, wire::MakeRequest(0, 0, 16384), 0);
  EXPECT_EQ(task_->QueuedUploads(), 1);
  EXPECT_EQ(own.Sent().size(), 0u);

  // Standard peers get no blocks, and no unchoke that would make them ask.
  Peer& standard = Connect(kStandardPeer);
  Deliver(standard, wire::MakeMessage(wire::kInterested));
  Deliver(standard, wire::MakeRequest(0, 0, 16384), 1);
  EXPECT_EQ(standard.Sent().size(), 0u);
  Deliver(own, wire::MakeMessage(wire::kInterested));
  EXPECT_EQ(own.Sent(), std::string("\0\0\0\1\1", 5));
}

TEST_F(TaskMessagesTest, APieceThatCannotBeReadIsNeverServedFromTheOldCache) {
  Seeding();
  Peer& own = Connect(kOwnPeer);
  Deliver(own, wire::MakeRequest(0, 0, 16384), 1);
  EXPECT_EQ(own.Sent().size(), 13u + 16384);
  // Same size, new index: the cache is reused; a failed read must drop it.
  task_->DataFiles().front()->Close();
  std::filesystem::resize_file(folder_ + "one", kPieceLength);
  Deliver(own, wire::MakeRequest(1, 0, 16384), 1);
  EXPECT_EQ(own.Sent().size(), 0u);
  EXPECT_FALSE(own.conn->IsOpen());
  EXPECT_EQ(own.conn->PeerRecord()->UploadCache(), nullptr);
}

TEST_F(TaskMessagesTest, OwnMessagesMeanNothingFromStandardPeers) {
  Seeding();
  Peer& standard = Connect(kStandardPeer);
  Peer& own = Connect(kOwnPeer);
  uint8_t hash[20];
  std::memcpy(hash, task_->InfoHash().hash, 20);
  // 14 is "have all" and 9 the DHT port there; 9 asks for the metainfo only among own peers.
  Deliver(standard, wire::MakeMessage(wire::kRefusal));
  Deliver(standard, wire::MakeMessage(wire::kMetainfoRequest, {}, hash, 20));
  EXPECT_TRUE(standard.conn->IsOpen());
  EXPECT_EQ(standard.Sent().size(), 0u);

  Deliver(own, wire::MakeMessage(wire::kMetainfoRequest, {}, hash, 20));
  const std::string copy = ReadWholeFile(data_ + "one.get");
  const std::string sent = own.Sent();
  ASSERT_EQ(sent.size(), 5 + copy.size());
  EXPECT_EQ(sent.substr(5), copy);
  Deliver(own, wire::MakeMessage(wire::kRefusal));
  EXPECT_FALSE(own.conn->IsOpen());
}

// A peer's punch is what a link waits for after an introduction: the link greets the peer then,
// and only once however many punches follow.
TEST_F(TaskMessagesTest, APunchOnAUdpLinkSendsItsGreetingOnce) {
  Downloading("http://127.0.0.1:9/announce", false);
  morvex::test::LoopbackUdp peer;
  auto link = std::make_shared<CUdpSocket>(
      std::make_unique<CPeerRecord>(peer.addr.sin_addr.s_addr, peer.addr.sin_port, 3,
                                    reinterpret_cast<const uint8_t*>(kOwnPeer)),
      task_.get());
  task_->AddConnection(link.get());
  const auto received = [&] {
    link->Flush();
    std::vector<size_t> sizes;
    uint8_t buf[2048];
    for (int n; (n = int(::recv(peer.s, buf, sizeof buf, MSG_DONTWAIT))) > 0;) sizes.push_back(size_t(n));
    return sizes;
  };
  for (int punch = 0; punch < 3; ++punch) {
    SCOPED_TRACE(punch);
    const auto probe = rdv::BuildPunch(uint16_t(punch));
    task_->OnMessage(rdv::kPunch, probe.data(), uint32_t(probe.size()), link.get(), 0);
    EXPECT_EQ(received(), punch == 0 ? std::vector<size_t>{wire::kOwnGreetingSize} : std::vector<size_t>{});
    EXPECT_EQ(link->PeerState(), kPeerOneGreeting);
  }
  task_->RemoveConnection(link.get());
  link->Close();
}

TEST_F(TaskMessagesTest, ABitfieldBeforeTheMetainfoIsCheckedWhenItArrives) {
  const std::string content = Content();
  const std::string info = Info(content, "one");
  uint8_t hash[20];
  Sha1(info.data(), info.size(), hash);
  task_ = std::make_shared<CP2PTask>(hash, folderText_ + "one");
  task_->SetRunState(kRunRunning);
  Peer& wrong = Connect(kOwnPeer);
  Peer& right = Connect("RiV0221-000000000008");
  const uint8_t two[] = {0xF0, 0x00}, one[] = {0xF0};
  Deliver(wrong, wire::MakeMessage(wire::kBitfield, {}, two, 2));
  Deliver(right, wire::MakeMessage(wire::kBitfield, {}, one, 1));
  EXPECT_TRUE(wrong.conn->IsOpen()) << "nothing to check against yet";

  const std::string torrent = Torrent(info, "http://127.0.0.1:9/announce");
  Deliver(right, wire::MakeMessage(wire::kMetainfo, {}, reinterpret_cast<const uint8_t*>(torrent.data()),
                                   uint32_t(torrent.size())));
  EXPECT_FALSE(wrong.conn->IsOpen());
  ASSERT_TRUE(right.conn->IsOpen());
  EXPECT_EQ(ReadWholeFile(plat::OsPath(task_->Metainfo()->CopyPath())), torrent);
  // Interested, then one block request.
  const std::string sent = right.Sent();
  ASSERT_EQ(sent.size(), 5u + 17u);
  EXPECT_EQ(sent[4], wire::kInterested);
  EXPECT_EQ(sent[9], wire::kRequest);
  EXPECT_EQ(right.conn->PeerState(), kPeerRequestOut);
}

TEST_F(TaskMessagesTest, AMetainfoWhosePathsLeaveTheFolderMakesNoFile) {
  const std::string content = Content();
  for (const char* path : {"l2:..4:evile", "l1:/4:evile", "l4:evil2:..e", "l0:e"}) {
    SCOPED_TRACE(path);
    const std::string info = Info(content, "box", path);
    uint8_t hash[20];
    Sha1(info.data(), info.size(), hash);
    peers_.clear();
    task_ = std::make_shared<CP2PTask>(hash, folderText_);
    task_->SetRunState(kRunRunning);
    Peer& own = Connect(kOwnPeer);
    const std::string torrent = Torrent(info, "http://127.0.0.1:9/announce");
    Deliver(own, wire::MakeMessage(wire::kMetainfo, {}, reinterpret_cast<const uint8_t*>(torrent.data()),
                                   uint32_t(torrent.size())));
    EXPECT_FALSE(own.conn->IsOpen());
    EXPECT_FALSE(task_->Metainfo()->HasBitfield());
    EXPECT_TRUE(task_->DataFiles().empty());
    EXPECT_FALSE(std::filesystem::exists(plat::OsPath(task_->Metainfo()->CopyPath())));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/evil"));
  }
}

TEST_F(TaskMessagesTest, VerificationKeepsOwnContentAndHandsOtherContentOn) {
  // Another tracker: the copy goes, the record goes, and the file is shared anew.
  CP2PTask& other = Seeding("http://127.0.0.1:9/announce");
  other.SaveConfig();
  EXPECT_EQ(other.VerifyForSeeding(), 1);
  EXPECT_FALSE(std::filesystem::exists(data_ + "one.get"));
  EXPECT_EQ(CSettingsFile::Instance().FindByPath(folderText_, 0), nullptr);

  // The own tracker: re-hashed; an older copy is rewritten and named by its second hash.
  Engine().trackerAddress = inet_addr("127.0.0.9");
  struct Case {
    const char* extra;
    bool damage;
    int result;
    bool secondHash;
  } cases[] = {
      {"", false, 0, true},
      {"3:ver5:00218", false, 0, false},
      {"", true, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extra) + (c.damage ? " damaged" : ""));
    peers_.clear();
    CP2PTask& own = Seeding("http://127.0.0.9:8080/announce", c.extra, true);
    ASSERT_TRUE(own.Metainfo()->NamesOwnTracker());
    own.SaveConfig();
    own.DataFiles().front()->Close();
    if (c.damage) {
      std::string bad = content_;
      bad[kPieceLength + 5] ^= 1;
      WriteWholeFile(folder_ + "one", bad);
    }
    EXPECT_EQ(own.VerifyForSeeding(), c.result);
    EXPECT_EQ(own.HasSecondInfoHash(), c.secondHash);
    if (c.result == 0) {
      EXPECT_EQ(own.State(), kTaskSeed);
      EXPECT_NE(CSettingsFile::Instance().FindByPath(folderText_ + "one", 0), nullptr);
      EXPECT_EQ(own.Metainfo()->Version(), kOwnMetainfoVersion);
    } else {
      EXPECT_EQ(CSettingsFile::Instance().FindByPath(folderText_ + "one", 0), nullptr);
    }
    if (c.secondHash) {
      uint8_t fresh[20];
      Sha1(own.Metainfo()->InfoHashSource().data(), own.Metainfo()->InfoHashSource().size(), fresh);
      EXPECT_EQ(std::memcmp(own.SecondInfoHash().hash, fresh, 20), 0);
      EXPECT_NE(std::memcmp(own.SecondInfoHash().hash, own.InfoHash().hash, 20), 0);
      EXPECT_NE(ReadWholeFile(data_ + "one.get").find("3:ver5:00218"), std::string::npos);
    }
  }
}

// Every 30 s a slow download of the own tracker asks idle peers again, five at a time; content
// of another tracker is announced again every 180 s instead.
TEST_F(TaskMessagesTest, TheFiveSecondTimerNudgesIdlePeersOrAnnouncesAgain) {
  Engine().trackerAddress = inet_addr("127.0.0.9");
  P2PHooks().loggedIn = [] { return true; };
  Downloading("http://127.0.0.9:8080/announce", true);
  std::vector<Peer*> peers;
  const uint8_t all[] = {0xF0};
  for (int i = 0; i < 7; ++i) {
    const std::string id = "RiV0222-00000000001" + std::to_string(i);
    Peer& p = Connect(id.c_str());
    // A bitfield that arrives while the peer is busy sends no request.
    p.conn->SetPeerState(kPeerOneGreeting);
    Deliver(p, wire::MakeMessage(wire::kBitfield, {}, all, 1));
    p.conn->SetPeerState(kPeerBothGreetings);
    EXPECT_EQ(p.Sent().size(), 0u);
    peers.push_back(&p);
  }
  auto asked = [&] {
    size_t n = 0;
    for (Peer* p : peers) n += p->Sent().find(std::string("\0\0\0\x0d\x06", 5)) != std::string::npos;
    return n;
  };
  for (int tick = 0; tick < 5; ++tick) task_->OnTick();
  EXPECT_EQ(asked(), 0u);
  task_->OnTick();
  EXPECT_EQ(asked(), 5u) << "five peers a pass";
  for (int tick = 0; tick < 6; ++tick) task_->OnTick();
  EXPECT_EQ(asked(), 2u) << "then the rest";
  P2PHooks() = P2PRendezvousHooks{};

  // Another tracker: an announce connection after 36 ticks.
  peers_.clear();
  test::LoopbackServer tracker;
  Engine().trackerAddress = inet_addr("127.0.0.9");
  Downloading("http://127.0.0.1:" + std::to_string(tracker.Port()) + "/announce", false);
  CTaskMgr::Instance().StartDispatchers();
  for (int tick = 0; tick < 35; ++tick) task_->OnTick();
  EXPECT_EQ(tracker.Accept(200), -1);
  task_->OnTick();
  EXPECT_GE(tracker.Accept(), 0);
  task_->Stop();
  CTaskMgr::Instance().StopDispatchers();
}

}  // namespace
}  // namespace hawser
