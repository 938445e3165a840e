#include "lanyard/Reactor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lanyard/TimerRegistry.h"
#include "testing/loopback_udp.h"
#include "testing/virtual_clock.h"

namespace {

using plat::SOCKET;

using Udp = morvex::test::LoopbackUdp;

// What a registration saw; outlives the registration, which the reactor deletes.
struct Seen {
  std::atomic<int> inputs{0}, outputs{0}, closes{0}, deleted{0};
  std::atomic<int> readNotes{0}, readNulls{0};
  std::atomic<bool> closeUnderLock{false};
};

class Probe : public CReactorHandler {
 public:
  Probe(std::shared_ptr<Seen> seen, CReactor* reactor, int result = 0)
      : seen_(std::move(seen)), reactor_(reactor), result_(result) {}
  ~Probe() override { ++seen_->deleted; }
  int handle_input(SOCKET s) override {
    char buf[64];
    while (plat::recv(s, buf, sizeof buf, 0) > 0) {
    }
    ++seen_->inputs;
    if (throws_) throw std::runtime_error("handler failure");
    return result_;
  }
  int handle_output(SOCKET) override {
    ++seen_->outputs;
    return 0;
  }
  void handle_close(SOCKET) override {
    ++seen_->closes;
    // Another thread must find the dispatch lock taken while the close runs.
    bool taken = false;
    std::thread probe([&] {
      taken = !plat::TryEnterCriticalSection(&reactor_->DispatchLock());
      if (!taken) plat::LeaveCriticalSection(&reactor_->DispatchLock());
    });
    probe.join();
    seen_->closeUnderLock = taken;
  }
  void read_note(CReactorHandler* r) override { ++(r ? seen_->readNotes : seen_->readNulls); }
  bool throws_ = false;

 private:
  std::shared_ptr<Seen> seen_;
  CReactor* reactor_;
  int result_;
};

class ReactorTest : public morvex::test::VirtualClockTest {
 protected:
  void TearDown() override {
    if (comm_.joinable()) Stop();
  }
  void Start() {
    comm_ = std::thread([this] {
      reactor_.run_event_loop();
      loopEnded_ = true;
    });
  }
  // Ends the loops while moving the clock, as the reactor's waits are on it.
  void Stop() {
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
      reactor_.end_event_loop();
      ended = true;
    });
    EXPECT_TRUE(clock_.AdvanceUntil([&] { return ended.load() && loopEnded_.load(); }, 100, UINT64_MAX / 2));
    stopper.join();
    comm_.join();
  }
  // Moves the clock until `cond` holds; the bound is the helper's real-time safety limit, as a
  // busy machine may let the clock run far ahead of the loops.
  bool Eventually(const std::function<bool()>& cond) {
    return clock_.AdvanceUntil(cond, 100, UINT64_MAX / 2);
  }
  // Lets the loops take at least `turns` more turns with nothing expected to happen.
  void Idle(int turns) {
    uint64_t until = clock_.Now() + 600 * static_cast<uint64_t>(turns);
    clock_.AdvanceUntil([&] { return clock_.Now() >= until; }, 100, 600 * static_cast<uint64_t>(turns));
  }

  CReactor reactor_;
  std::thread comm_;
  std::atomic<bool> loopEnded_{false};
};

TEST_F(ReactorTest, ServesInputAndWatchesADuplicatePairOnce) {
  Start();
  Idle(1);  // turning without registrations
  Udp u;
  auto seen = std::make_shared<Seen>();
  auto* probe = new Probe(seen, &reactor_);
  ASSERT_TRUE(reactor_.register_comm_handler(u.s, probe, false));
  ASSERT_TRUE(reactor_.register_comm_handler(u.s, probe, false));
  EXPECT_EQ(seen->readNotes.load(), 2);
  for (int i = 1; i <= 3; ++i) {
    u.Poke();
    ASSERT_TRUE(Eventually([&] { return seen->inputs.load() >= i; }));
  }
  Idle(2);
  EXPECT_EQ(seen->inputs.load(), 3);
  Stop();
  EXPECT_EQ(seen->closes.load(), 0);  // the loop's end closes nothing
}

TEST_F(ReactorTest, RefusesAnInvalidSocket) {
  auto seen = std::make_shared<Seen>();
  auto* probe = new Probe(seen, &reactor_);
  EXPECT_FALSE(reactor_.register_comm_handler(plat::INVALID_SOCKET, probe, false));
  EXPECT_FALSE(reactor_.register_comm_handler(3, nullptr, false));
  delete probe;  // still the caller's
}

TEST_F(ReactorTest, NegativeInputResultClosesUnderTheLockAndDeletes) {
  Start();
  Udp u;
  auto seen = std::make_shared<Seen>();
  reactor_.register_comm_handler(u.s, new Probe(seen, &reactor_, -1), false);
  u.Poke();
  ASSERT_TRUE(Eventually([&] { return seen->deleted.load() == 1; }));
  EXPECT_EQ(seen->inputs.load(), 1);
  EXPECT_EQ(seen->closes.load(), 1);
  EXPECT_TRUE(seen->closeUnderLock.load());
  EXPECT_EQ(seen->readNulls.load(), 1);
  u.Poke();
  Idle(2);
  EXPECT_EQ(seen->inputs.load(), 1);
  Stop();
}

TEST_F(ReactorTest, UnregisteredObjectIsNotCalledAndIsDeletedOnce) {
  Start();
  Udp u;
  auto seen = std::make_shared<Seen>();
  auto* probe = new Probe(seen, &reactor_);
  reactor_.register_comm_handler(u.s, probe, false);
  u.Poke();
  ASSERT_TRUE(Eventually([&] { return seen->inputs.load() == 1; }));
  // Twice, as a target and the loop may both do: one close, one delete.
  reactor_.unregister_comm_handler(u.s, probe, false);
  reactor_.unregister_comm_handler(u.s, probe, false);
  ASSERT_TRUE(Eventually([&] { return seen->deleted.load() == 1; }));
  EXPECT_EQ(seen->closes.load(), 1);
  u.Poke();
  Idle(2);
  EXPECT_EQ(seen->inputs.load(), 1);
  EXPECT_EQ(seen->deleted.load(), 1);
  Stop();
}

TEST_F(ReactorTest, WriteReadinessFiresOnceAndTheRegistrationIsDeleted) {
  Start();
  Udp u;  // a UDP socket stays writable
  auto seen = std::make_shared<Seen>();
  reactor_.register_comm_handler(u.s, new Probe(seen, &reactor_), true);
  ASSERT_TRUE(Eventually([&] { return seen->deleted.load() == 1; }));
  Idle(2);
  EXPECT_EQ(seen->outputs.load(), 1);
  EXPECT_EQ(seen->closes.load(), 0);
  Stop();
}

TEST_F(ReactorTest, OnlyTheFirstSixtyFourSocketsAreWatched) {
  Start();
  std::vector<std::unique_ptr<Udp>> socks;
  std::vector<std::shared_ptr<Seen>> seen;
  std::vector<Probe*> probes;
  for (int i = 0; i < 65; ++i) {
    socks.push_back(std::make_unique<Udp>());
    seen.push_back(std::make_shared<Seen>());
    probes.push_back(new Probe(seen.back(), &reactor_));
    reactor_.register_comm_handler(socks.back()->s, probes.back(), false);
  }
  socks[64]->Poke();
  socks[0]->Poke();
  ASSERT_TRUE(Eventually([&] { return seen[0]->inputs.load() == 1; }));
  Idle(2);
  EXPECT_EQ(seen[64]->inputs.load(), 0);
  // A place frees up: the 65th is watched now and finds its data waiting.
  reactor_.unregister_comm_handler(socks[0]->s, probes[0], false);
  ASSERT_TRUE(Eventually([&] { return seen[64]->inputs.load() == 1; }));
  Stop();
}

TEST_F(ReactorTest, ClosedSocketDoesNotStallTheLoopOrTakeAReusedNumber) {
  Start();
  Udp other;
  auto otherSeen = std::make_shared<Seen>();
  reactor_.register_comm_handler(other.s, new Probe(otherSeen, &reactor_), false);

  auto oldSeen = std::make_shared<Seen>();
  auto* old = new Probe(oldSeen, &reactor_);
  auto gone = std::make_unique<Udp>();
  SOCKET number = gone->s;
  reactor_.register_comm_handler(number, old, false);
  gone->Poke();
  ASSERT_TRUE(Eventually([&] { return oldSeen->inputs.load() == 1; }));
  // Closed behind the reactor's back, and the number handed out again at once.
  gone->Close();
  // The lowest free number comes first: one another thread freed meanwhile is held aside.
  std::vector<std::unique_ptr<Udp>> aside;
  auto reusedSocket = std::make_unique<Udp>();
  while (reusedSocket->s != number && aside.size() < 64) {
    aside.push_back(std::move(reusedSocket));
    reusedSocket = std::make_unique<Udp>();
  }
  Udp& reused = *reusedSocket;
  ASSERT_EQ(reused.s, number);
  auto newSeen = std::make_shared<Seen>();
  reactor_.register_comm_handler(reused.s, new Probe(newSeen, &reactor_), false);
  reused.Poke();
  ASSERT_TRUE(Eventually([&] { return newSeen->inputs.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return oldSeen->deleted.load() == 1; }));
  EXPECT_EQ(oldSeen->inputs.load(), 1);  // the new socket's data never went to the old object
  EXPECT_EQ(oldSeen->closes.load(), 1);
  // And the loop keeps serving the others.
  other.Poke();
  ASSERT_TRUE(Eventually([&] { return otherSeen->inputs.load() == 1; }));
  Stop();
}

TEST_F(ReactorTest, ClosedSocketWithoutIdentityIsDroppedToo) {
  Start();
  Udp other;
  auto otherSeen = std::make_shared<Seen>();
  reactor_.register_comm_handler(other.s, new Probe(otherSeen, &reactor_), false);
  // A descriptor this layer did not make has no identity: select's error finds it instead.
  int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(raw, 0);
  int high = ::fcntl(raw, F_DUPFD, 900);
  ::close(raw);
  auto seen = std::make_shared<Seen>();
  reactor_.register_comm_handler(high, new Probe(seen, &reactor_), false);
  Idle(1);
  ::close(high);
  ASSERT_TRUE(Eventually([&] { return seen->deleted.load() == 1; }));
  other.Poke();
  ASSERT_TRUE(Eventually([&] { return otherSeen->inputs.load() == 1; }));
  Stop();
}

TEST_F(ReactorTest, AThrowingHandlerDoesNotEndTheLoop) {
  Start();
  Udp a, b;
  auto seenA = std::make_shared<Seen>(), seenB = std::make_shared<Seen>();
  auto* thrower = new Probe(seenA, &reactor_);
  thrower->throws_ = true;
  reactor_.register_comm_handler(a.s, thrower, false);
  reactor_.register_comm_handler(b.s, new Probe(seenB, &reactor_), false);
  a.Poke();
  ASSERT_TRUE(Eventually([&] { return seenA->inputs.load() == 1; }));
  b.Poke();
  ASSERT_TRUE(Eventually([&] { return seenB->inputs.load() == 1; }));
  Stop();
}

// Registers and unregisters from inside its own call.
class Reregister : public CReactorHandler {
 public:
  Reregister(CReactor* r, SOCKET next, std::shared_ptr<Seen> nextSeen, std::shared_ptr<Seen> seen)
      : r_(r), next_(next), nextSeen_(std::move(nextSeen)), seen_(std::move(seen)) {}
  ~Reregister() override { ++seen_->deleted; }
  int handle_input(SOCKET s) override {
    char buf[8];
    plat::recv(s, buf, sizeof buf, 0);
    ++seen_->inputs;
    r_->unregister_comm_handler(s, this, false);
    r_->register_comm_handler(next_, new Probe(nextSeen_, r_), false);
    return 0;
  }

 private:
  CReactor* r_;
  SOCKET next_;
  std::shared_ptr<Seen> nextSeen_, seen_;
};

TEST_F(ReactorTest, RegistrationsMayChangeFromInsideACall) {
  Start();
  Udp first, second;
  auto seenFirst = std::make_shared<Seen>(), seenSecond = std::make_shared<Seen>();
  reactor_.register_comm_handler(first.s, new Reregister(&reactor_, second.s, seenSecond, seenFirst), false);
  first.Poke();
  ASSERT_TRUE(Eventually([&] { return seenFirst->deleted.load() == 1; }));
  second.Poke();
  ASSERT_TRUE(Eventually([&] { return seenSecond->inputs.load() == 1; }));
  Stop();
}

// ---- timers ----

struct TickLog {
  std::mutex m;
  std::vector<std::pair<int, int>> calls;  // (tick number, ticks passed)
  std::atomic<int> deleted{0};
};

class TickCounter : public CTimerHandler {
 public:
  explicit TickCounter(std::atomic<int>* ticks) : ticks_(ticks) {}
  int handle_timeout(int) override {
    ++*ticks_;
    return 0;
  }

 private:
  std::atomic<int>* ticks_;
};

class LoggingTimer : public CTimerHandler {
 public:
  LoggingTimer(std::shared_ptr<TickLog> log, std::atomic<int>* ticks) : log_(std::move(log)), ticks_(ticks) {}
  ~LoggingTimer() override { ++log_->deleted; }
  int handle_timeout(int passed) override {
    std::lock_guard<std::mutex> g(log_->m);
    log_->calls.emplace_back(ticks_->load(), passed);
    return 0;
  }

 private:
  std::shared_ptr<TickLog> log_;
  std::atomic<int>* ticks_;
};

TEST_F(ReactorTest, TimersRunEveryTenthAndEveryThirdTick) {
  std::atomic<int> ticks{0};
  // Registered before the loop starts: all join at the first tick. The counter has a period
  // below one tick, so it runs on every tick, and first, so the others see the tick number.
  reactor_.register_timer_handler(new TickCounter(&ticks), 50);
  auto slow = std::make_shared<TickLog>(), fast = std::make_shared<TickLog>();
  CTimerRegistry registry(&reactor_);
  CAbsTimerRegisiter* exported = &registry;
  ASSERT_TRUE(exported->Register(new LoggingTimer(slow, &ticks), 1000));
  reactor_.register_timer_handler(new LoggingTimer(fast, &ticks), 300);
  Start();
  ASSERT_TRUE(Eventually([&] { return ticks.load() >= 30; }));
  Stop();
  int total = ticks.load();
  std::vector<std::pair<int, int>> expectSlow, expectFast;
  for (int t = 1; t <= total; ++t) {
    if (t % 10 == 0) expectSlow.emplace_back(t, 10);
    if (t % 3 == 0) expectFast.emplace_back(t, 3);
  }
  EXPECT_EQ(slow->calls, expectSlow);
  EXPECT_EQ(fast->calls, expectFast);
}

TEST_F(ReactorTest, UnregisteredTimerStopsAndIsDeleted) {
  std::atomic<int> ticks{0};
  reactor_.register_timer_handler(new TickCounter(&ticks), 0);
  auto log = std::make_shared<TickLog>();
  auto* timer = new LoggingTimer(log, &ticks);
  CTimerRegistry registry(&reactor_);
  registry.Register(timer, 100);
  Start();
  ASSERT_TRUE(Eventually([&] { return ticks.load() >= 3; }));
  registry.Unregister(timer);
  ASSERT_TRUE(Eventually([&] { return log->deleted.load() == 1; }));
  size_t calls;
  {
    std::lock_guard<std::mutex> g(log->m);
    calls = log->calls.size();
  }
  int now = ticks.load();
  ASSERT_TRUE(Eventually([&] { return ticks.load() >= now + 3; }));
  {
    std::lock_guard<std::mutex> g(log->m);
    EXPECT_EQ(log->calls.size(), calls);
  }
  EXPECT_FALSE(registry.Register(nullptr, 100));
  Stop();  // the counter still ticks into `ticks`, which ends with this body
}

TEST_F(ReactorTest, EndReturnsAfterTheHelperThreadsAndTheLoopFollows) {
  std::atomic<int> ticks{0};
  reactor_.register_timer_handler(new TickCounter(&ticks), 0);
  Start();
  ASSERT_TRUE(Eventually([&] { return ticks.load() >= 2; }));
  Stop();  // joins the read loop too
  EXPECT_FALSE(reactor_.IsRunning());
  int after = ticks.load();
  clock_.Advance(1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks.load(), after);
}

}  // namespace

namespace {

// An end from another thread the moment the loop has begun (a layer that logs out as soon as it
// started) stops every thread the start made. Real time: the start's window is a few instructions
// wide, and the caller here takes it by watching for the start without a pause.
TEST(ReactorLoop, AnEndRightAfterTheStartStopsEveryThreadTheStartMade) {
  std::atomic<bool> finished{false};
  std::atomic<int> round{0};
  // A hung end cannot be joined: a round that lasts 30 s ends the process, naming the round.
  std::thread watchdog([&] {
    int seen = -1;
    for (int still = 0; !finished.load(); ++still) {
      if (round.load() != seen) {
        seen = round.load();
        still = 0;
      }
      if (still > 3000) {
        std::fprintf(stderr, "round %d: the end waits for a thread that never saw its stop\n", seen);
        std::_Exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // The end returns once the timer and writer threads are joined; the read loops notice it at
  // their next idle turn (200 ms), so they are joined a batch at a time. Several callers at once
  // crowd the cores, so that a start is now and then held up in the middle, as on a busy machine.
  auto calls = [&round] {
    for (int batch = 0; batch < 10; ++batch) {
      std::vector<std::unique_ptr<CReactor>> reactors;
      std::vector<std::thread> loops;
      for (int i = 0; i < 50; ++i, ++round) {
        reactors.push_back(std::make_unique<CReactor>());
        CReactor& reactor = *reactors.back();
        loops.emplace_back([&reactor] { reactor.run_event_loop(); });
        while (!reactor.IsRunning()) std::this_thread::yield();
        reactor.end_event_loop();
        EXPECT_FALSE(reactor.IsRunning());
      }
      for (std::thread& loop : loops) loop.join();
    }
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back(calls);
  for (std::thread& caller : callers) caller.join();
  finished = true;
  watchdog.join();
}

}  // namespace
