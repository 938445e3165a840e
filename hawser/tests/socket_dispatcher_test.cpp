#include "hawser/socket_dispatcher.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/connection_fixture.h"
#include "hawser/tests/test_folder.h"
#include "testing/poll_until.h"

namespace hawser {
namespace {

using test::LoopbackPeer;

// A socket that only notes when its handler runs.
class NotingSocket : public CSocketBase {
 public:
  NotingSocket(std::string name, std::vector<std::string>* log)
      : CSocketBase(kKindPeer, nullptr, nullptr), name_(std::move(name)), log_(log) {}
  int OnRead() override { return 0; }
  void OnTimer() override {}
  void OnConnected() override {}
  int Connect() override { return 0; }
  int SelectEvents(const plat::WSAEVENT& e) override { return SelectWithMask(e, 0x33); }
  int OnNetworkEvents(const plat::WSANETWORKEVENTS&) override {
    if (log_) log_->push_back(name_);
    return 0;
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

TEST(SocketDispatcherTest, PassesServeTheSocketsInRotatingOrder) {
  std::vector<std::string> log;
  auto d = std::make_shared<CSharedEventDispatcher>();
  for (const char* n : {"A", "B", "C"}) ASSERT_EQ(d->AddSocket(std::make_shared<NotingSocket>(n, &log)), 0);
  std::vector<std::string> passes;
  for (int i = 0; i < 4; ++i) {
    log.clear();
    d->ProcessEvents();
    std::string order;
    for (auto& s : log) order += s;
    passes.push_back(order);
  }
  EXPECT_EQ(passes, (std::vector<std::string>{"ABC", "BCA", "CAB", "ABC"}));
  d->Stop();
}

TEST(SocketDispatcherTest, TheHundredAndTwentySeventhSocketIsRefused) {
  auto d = std::make_shared<CSharedEventDispatcher>();
  for (int i = 0; i < 126; ++i) ASSERT_EQ(d->AddSocket(std::make_shared<NotingSocket>("s", nullptr)), 0) << i;
  EXPECT_EQ(d->AddSocket(std::make_shared<NotingSocket>("s", nullptr)), 1);
  d->Activate();
  EXPECT_EQ(d->ActiveCount(), 126);
  EXPECT_EQ(d->AddSocket(std::make_shared<NotingSocket>("s", nullptr)), 1);
  d->Stop();
}

TEST(SocketDispatcherTest, TheManagerPlacesOnANewDispatcherWhenTheFirstIsFullOrAt125) {
  CTaskMgr mgr;
  std::vector<std::shared_ptr<CSocketBase>> held;
  auto place = [&] {
    held.push_back(std::make_shared<NotingSocket>("s", nullptr));
    return mgr.RegisterSocket(held.back());
  };
  for (int i = 0; i < 125; ++i) ASSERT_EQ(place(), 0);
  ASSERT_EQ(mgr.Dispatchers().size(), 1u);
  ASSERT_TRUE(morvex::test::PollUntil([&] { return mgr.Dispatchers()[0]->ActiveCount() == 125; }));
  ASSERT_EQ(place(), 0);
  EXPECT_EQ(mgr.Dispatchers().size(), 2u) << "a dispatcher with 125 sockets is not offered more";
  EXPECT_EQ(mgr.Dispatchers()[0]->ActiveCount() + int(mgr.Dispatchers()[0]->PendingCount()), 125);
  mgr.StopDispatchers();

  // Offered faster than the dispatcher activates them: the 127th is refused there.
  CTaskMgr quick;
  auto d = quick.AddDispatcher();
  d->Stop();  // never activates: all of them stay pending
  for (int i = 0; i < 127; ++i) {
    held.push_back(std::make_shared<NotingSocket>("s", nullptr));
    ASSERT_EQ(quick.RegisterSocket(held.back()), 0);
  }
  EXPECT_EQ(quick.Dispatchers().size(), 2u);
  quick.StopDispatchers();
}

// One shared event serves every socket: a socket that still holds bytes after its read must keep
// it signalled for the next pass, also when an idle socket is served after it in the same pass.
TEST(SocketDispatcherTest, BytesLeftAfterAReadBringTheNextPassWhateverFollowsInThePass) {
  test::RecordingTask owner;
  test::Pair<CFtpDataConnection> data(&owner);
  test::Pair<CFtpControlConnection> idle(&owner);
  auto d = std::make_shared<CSharedEventDispatcher>();
  ASSERT_EQ(d->AddSocket(data.conn), 0);
  ASSERT_EQ(d->AddSocket(idle.conn), 0);
  plat::WSAEVENT events[3];
  ASSERT_EQ(d->CollectEvents(events, 3), 3);
  const plat::WSAEVENT shared = events[2];
  for (int i = 0; i < 4; ++i) d->ProcessEvents();  // what selecting the events brought

  const size_t total = 3 * CFtpDataConnection::kBufferSize - 100;  // three reads
  ASSERT_TRUE(data.server.Write(data.peer, std::string(total, 'x')));
  ASSERT_TRUE(morvex::test::PollUntil([&] {
    int queued = 0;
    return ::ioctl(data.conn->Socket(), FIONREAD, &queued) == 0 && size_t(queued) == total;
  }));
  // A pass as the loop runs one when the event wakes it.
  auto pass = [&] {
    plat::ResetEvent(shared);
    d->ProcessEvents();
  };
  // The first read comes once the monitor has seen the bytes arrive; from then on every read
  // that leaves bytes behind must signal the event again by itself.
  ASSERT_TRUE(morvex::test::PollUntil([&] {
    if (plat::WaitForSingleObject(shared, 0) == plat::WAIT_OBJECT_0) pass();
    return !owner.Joined(111).empty();
  }));
  for (int i = 0; i < 6 && owner.Joined(111).size() < total; ++i) {
    ASSERT_EQ(plat::WaitForSingleObject(shared, 0), plat::WAIT_OBJECT_0)
        << "after " << owner.Joined(111).size()
        << " bytes: more wait, but the loop would sleep until its time-out";
    pass();
  }
  EXPECT_EQ(owner.Joined(111).size(), total);
  d->Stop();
}

// A handler that blocks until the test lets it go.
class HangingSocket : public NotingSocket {
 public:
  HangingSocket() : NotingSocket("h", nullptr) {}
  int OnNetworkEvents(const plat::WSANETWORKEVENTS&) override {
    inside = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    inside = false;
    return 0;
  }
  std::atomic<bool> inside{false}, release{false};
};

TEST(SocketDispatcherTest, ADispatcherWhoseHandlerHangsIsLeftRunningAfterFiveSeconds) {
  auto d = std::make_shared<CSharedEventDispatcher>();
  auto h = std::make_shared<HangingSocket>();
  ASSERT_EQ(d->AddSocket(h), 0);
  d->Start();
  ASSERT_TRUE(morvex::test::PollUntil([&] { return h->inside.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  d->Stop();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_TRUE(h->inside.load()) << "the handler still runs; its thread was not killed";
  std::weak_ptr<CSocketDispatcher> watch = d;
  d.reset();
  EXPECT_FALSE(watch.expired()) << "the left thread keeps its dispatcher";
  h->release = true;
  EXPECT_TRUE(morvex::test::PollUntil([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace hawser
