/*
 * Tests how the task manager makes connections by kind and gives accepted ones to the task their
 * greeting names. The fixture installs factories that make recording tasks, so a test can see
 * which task was told of a greeting. Most tests build greeting bytes and pass them straight to
 * RouteIncomingGreeting with a socket that was never connected; the last one goes through the
 * listening socket and the dispatchers instead. The engine's peer id and the factories are global,
 * so the fixture sets them before each test and resets them afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/socket_dispatcher.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/connection_fixture.h"
#include "hawser/tests/test_folder.h"
#include "hawser/udp_socket.h"

namespace hawser {
namespace {

using test::LoopbackPeer;
using test::LoopbackServer;
using test::RecordingTask;

// Both ids are exactly 20 characters, the number of bytes Greeting copies.
constexpr char kOwnId[] = "RiV0222-ownpeerid000";
constexpr char kOtherId[] = "-XX0100-abcdefghijkl";

// A record that says when it is deleted; the flag outlives it, whichever thread deletes it.
class CountedRecord : public CPeerRecord {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  explicit CountedRecord(Flag gone)
      : CPeerRecord(htonl(INADDR_LOOPBACK), htons(9), 0, nullptr), gone_(std::move(gone)) {}
  ~CountedRecord() override { *gone_ = true; }

 private:
  Flag gone_;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(Engine().textLock);
      savedId_ = Engine().peerId;
      Engine().peerId = kOwnId;
    }
    // One byte is enough to carry the hash: the tests use hashes of 20 equal bytes, and
    // RecordingTask fills its own from hash[0]. A zero byte would give a task without an
    // info-hash.
    Factories().hash = [this](const uint8_t hash[20], const std::string&) {
      auto t = std::make_shared<RecordingTask>(hash[0]);
      made_.push_back(t.get());
      return t;
    };
    Factories().play = [this](PlayClass, const uint8_t hash[20], const std::string&, const std::string&) {
      auto t = std::make_shared<RecordingTask>(hash[0], kTaskPlay);
      made_.push_back(t.get());
      return t;
    };
  }
  void TearDown() override {
    // The dispatchers stop first, so that they are no longer at work when the factories and the
    // peer id change.
    mgr_.StopDispatchers();
    Factories() = TaskFactory{};
    std::lock_guard<std::mutex> g(Engine().textLock);
    Engine().peerId = savedId_;
  }
  RecordingTask* AddTask(uint8_t hashByte) {
    uint8_t hash[20];
    std::memset(hash, hashByte, 20);
    if (mgr_.AddHashTask(hash, "", false) == 0) return nullptr;
    return made_.back();
  }
  // An accepted connection from 127.0.0.1:4000, not yet owned.
  std::shared_ptr<CSocketBase> Incoming() {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(4000);
    auto c = std::make_shared<CPeerConnection>(plat::socket(AF_INET, SOCK_STREAM, 0), from, &mgr_);
    // Route passes the manager a raw pointer, so the fixture keeps the connection alive, including
    // one that no task adopts.
    held_.push_back(c);
    return c;
  }
  // Length byte, protocol name, eight zero bytes, info-hash, peer id. That is 1 + 19 + 8 + 20 + 20
  // = 68 bytes in standard form, with the hash at 28, and 1 + 14 + 8 + 20 + 20 = 63 in the own
  // form, with the hash at 23.
  static std::vector<uint8_t> Greeting(bool standard, uint8_t hashByte, const char* id) {
    std::vector<uint8_t> g(standard ? 68 : 63, 0);
    const size_t at = standard ? 28 : 23;
    g[0] = standard ? 19 : 14;
    std::memcpy(g.data() + 1, standard ? "BitTorrent protocol" : "Rivlo protocol", standard ? 19 : 14);
    std::memset(g.data() + at, hashByte, 20);
    std::memcpy(g.data() + at + 20, id, 20);
    return g;
  }
  // Cut to 50 bytes, a standard greeting still has its whole info-hash (bytes 28 to 47) but only
  // two bytes of the peer id.
  static std::vector<uint8_t> Cut(std::vector<uint8_t> g, size_t n) {
    g.resize(n);
    return g;
  }
  void Route(const std::vector<uint8_t>& g, const std::shared_ptr<CSocketBase>& c) {
    mgr_.RouteIncomingGreeting(kMsgGreeting, g.data(), uint32_t(g.size()), c.get());
  }

  // Declared before `held_` and therefore destroyed after it: the accepted connections keep a
  // pointer to this manager.
  CTaskMgr mgr_;
  std::vector<RecordingTask*> made_;
  std::vector<std::shared_ptr<CSocketBase>> held_;
  std::string savedId_;
};

TEST_F(RegistryTest, EachKindMakesItsConnection) {
  RecordingTask* task = AddTask(0x11);
  ASSERT_TRUE(task);
  LoopbackServer server;
  struct Case {
    int kind;
    bool made;
    const char* type;
  } cases[] = {{10, true, "peer"},        {12, true, "announce"}, {13, true, "ftp control"},
               {14, true, "ftp data"},    {15, true, "http"},     {0, true, "udp socket"},
               {1, false, "udp channel"}, {7, false, "unknown"},  {11, false, "unknown 11"}};
  for (const Case& c : cases) {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    // The manager takes the peer record over even when it makes no connection, so the flag must be
    // set for the refused kinds too.
    auto conn = mgr_.CreateConnection(c.kind, std::make_unique<CountedRecord>(gone), task);
    EXPECT_EQ(bool(conn), c.made) << c.type;
    if (!conn) {
      EXPECT_TRUE(*gone) << c.type << ": the peer record is deleted";
      continue;
    }
    EXPECT_EQ(conn->Owner(), task);
    const bool right = c.kind == 0    ? dynamic_cast<CUdpSocket*>(conn.get()) != nullptr
                       : c.kind == 10 ? dynamic_cast<CPeerConnection*>(conn.get()) != nullptr
                       : c.kind == 12 ? dynamic_cast<CAnnounceConnection*>(conn.get()) != nullptr
                       : c.kind == 13 ? dynamic_cast<CFtpControlConnection*>(conn.get()) != nullptr
                       : c.kind == 14 ? dynamic_cast<CFtpDataConnection*>(conn.get()) != nullptr
                                      : dynamic_cast<CHttpConnection*>(conn.get()) != nullptr;
    EXPECT_TRUE(right) << c.type;
    // An announce connection is built through the constructor of CPeerConnection and reports kind
    // 10, not 12; only its type tells the two apart.
    EXPECT_EQ(conn->Kind(), c.kind == 12 ? 10 : c.kind) << c.type;
    conn->Close();
  }
  // Kind 10 succeeded for this task above, so the run state alone causes the refusal.
  task->SetRunState(kRunStopped);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(mgr_.CreateConnection(10, std::make_unique<CountedRecord>(gone), task));
  EXPECT_TRUE(*gone);
}

TEST_F(RegistryTest, GreetingsAreRoutedByTheirInfoHash) {
  RecordingTask* a = AddTask(0x11);
  RecordingTask* b = AddTask(0x22);
  ASSERT_TRUE(a && b);
  auto standard = Incoming();
  Route(Greeting(true, 0x22, kOtherId), standard);
  EXPECT_EQ(standard->Owner(), b);
  EXPECT_TRUE(b->HasConnection(standard.get()));
  EXPECT_EQ(b->Count("greeting"), 1u);
  ASSERT_TRUE(standard->PeerRecord());
  EXPECT_TRUE(standard->PeerRecord()->HasPeerId(reinterpret_cast<const uint8_t*>(kOtherId)));
  EXPECT_EQ(standard->PeerRecord()->Port(), htons(4000));
  EXPECT_EQ(b->useCount.load(), 1);

  auto own = Incoming();
  Route(Greeting(false, 0x11, "RiV0222-someone00000"), own);
  EXPECT_EQ(own->Owner(), a);
  EXPECT_EQ(own->PeerRecord()->Kind(), CPeerRecord::kOwnClient);

  // The use count falls when the adopted connection is deleted.
  own->Close();
  // `held_` and `own` are the test's two references; both must go before the connection can be
  // deleted and the count can fall.
  std::erase(held_, own);
  own.reset();
  EXPECT_EQ(a->useCount.load(), 0);
}

TEST_F(RegistryTest, GreetingsThatFitNoTaskCloseTheConnection) {
  RecordingTask* task = AddTask(0x11);
  RecordingTask* stopped = AddTask(0x33);
  ASSERT_TRUE(task && stopped);
  stopped->SetRunState(kRunStopped);
  auto known = Incoming();
  Route(Greeting(true, 0x11, kOtherId), known);
  ASSERT_EQ(known->Owner(), task);

  // Each greeting has one thing that rules it out. The repeated peer id comes in the own form
  // although the first came in the standard form: the id decides, not the form.
  struct Case {
    const char* name;
    std::vector<uint8_t> greeting;
  } cases[] = {
      {"unknown info-hash", Greeting(true, 0x44, "-YY0100-abcdefghijkl")},
      {"stopped task", Greeting(true, 0x33, "-YY0100-abcdefghijkl")},
      {"peer id the task has", Greeting(false, 0x11, kOtherId)},
      {"own peer id", Greeting(true, 0x11, kOwnId)},
      {"cut short", Cut(Greeting(true, 0x11, "-ZZ0100-abcdefghijkl"), 50)},
  };
  for (const Case& c : cases) {
    auto conn = Incoming();
    Route(c.greeting, conn);
    EXPECT_FALSE(conn->IsOpen()) << c.name;
    EXPECT_EQ(conn->Owner(), nullptr) << c.name;
  }
  EXPECT_EQ(task->ConnectionCount(), 1u);

  // At 201 connections a task takes no more.
  for (int i = 0; i < 200; ++i) {
    // The number keeps the ids distinct; a repeated one would be closed as a peer the task already
    // has, and the count would fall short.
    char id[21];
    std::snprintf(id, sizeof id, "-PP0100-%011d", i);
    Route(Greeting(true, 0x11, id), Incoming());
  }
  // The 200 from the loop and `known` from the start of the test.
  ASSERT_EQ(task->ConnectionCount(), 201u);
  auto one_more = Incoming();
  Route(Greeting(true, 0x11, "-QQ0100-abcdefghijkl"), one_more);
  EXPECT_FALSE(one_more->IsOpen());

  // Once the engine stops, nothing is adopted, no task is added and no connection is made: a
  // dispatcher made now would come after the shut-down stopped them.
  RecordingTask* fresh = AddTask(0x55);
  ASSERT_TRUE(fresh);
  // `fresh` had to be added before this, as AddTask is refused from here on. It has no
  // connections, so the limit of 201 cannot be what closes `late`.
  mgr_.SetStopping(true);
  auto late = Incoming();
  Route(Greeting(true, 0x55, "-RR0100-abcdefghijkl"), late);
  EXPECT_FALSE(late->IsOpen());
  EXPECT_EQ(fresh->ConnectionCount(), 0u);
  EXPECT_EQ(AddTask(0x56), nullptr);
  const size_t dispatchers = mgr_.Dispatchers().size();
  EXPECT_EQ(
      mgr_.CreateConnection(
          kKindPeer, std::make_unique<CPeerRecord>(htonl(INADDR_LOOPBACK), htons(9), 0, nullptr), fresh),
      nullptr);
  EXPECT_EQ(mgr_.Dispatchers().size(), dispatchers);
  mgr_.SetStopping(false);
  for (auto& c : held_) c->Close();
}

TEST_F(RegistryTest, ThePlayTaskIsTriedWhenNoListedTaskHasTheHash) {
  uint8_t hash[20];
  std::memset(hash, 0x66, 20);
  // A play task is made by its own factory and is not among the tasks added by hash. This test
  // adds none of those, so only the play task can match 0x66.
  ASSERT_NE(mgr_.PlayMedia(hash, "clip.mp4", false), 0u);
  auto conn = Incoming();
  Route(Greeting(true, 0x66, kOtherId), conn);
  ASSERT_TRUE(conn->Owner());
  EXPECT_EQ(conn->Owner(), mgr_.CurrentPlayTask().get());
  conn->Close();
}

TEST_F(RegistryTest, AnAcceptedPeerIsPlacedAndAnUnknownGreetingClosed) {
  mgr_.StartDispatchers();
  const uint16_t port = test::ClosedPort();
  ASSERT_TRUE(mgr_.ListenOn(port));
  EXPECT_EQ(mgr_.ListenPort(), port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No task has hash 0x77, so the manager has nowhere to place this peer and closes it.
  auto g = Greeting(true, 0x77, kOtherId);
  ASSERT_EQ(::write(fd, g.data(), g.size()), ssize_t(g.size()));
  // The engine hangs up: the read ends.
  ASSERT_TRUE(test::WaitReady(fd, POLLIN));
  char buf[8];
  // Zero means an orderly end of the stream; a reset connection would make the read return -1.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
  mgr_.CloseListen();
  EXPECT_EQ(mgr_.ListenPort(), 0);
}

}  // namespace
}  // namespace hawser
