/*
 * Tests a thread class whose objects start suspended, the guards over semaphore, mutex and
 * critical section, and an intrusive reference counter. The ThreadTest cases drive a virtual clock
 * by hand while the thread bodies yield or sleep in real time, so a wait inside the class passes
 * only as the test advances the clock. Bodies and tests talk through atomics, and a test first
 * polls for the state it needs and only then stops or destroys the thread.
 */
#include "IMCommon/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "IMCommon/Locks.h"
#include "IMCommon/RefCounted.h"
#include "testing/virtual_clock.h"

namespace {

// Counts its runs; its loop ends on the stop flag. It only yields between looks, so that it
// stops in real time whatever the clock does.
class Worker : public CThread {
 public:
  explicit Worker(int kind = 2) : CThread(30000, kind) {}
  // Stop must be called here and not left to the base class: by the time a base destructor runs,
  // runs and this override of run() are already gone.
  ~Worker() override { Stop(); }
  void run() override {
    ++runs;
    while (!IsStopRequested()) Sleep(0);
  }
  std::atomic<int> runs{0};
};

class ThreadTest : public morvex::test::VirtualClockTest {};

TEST_F(ThreadTest, RunsOnlyAfterResumeAndOnce) {
  auto w = std::make_unique<Worker>();
  EXPECT_TRUE(w->IsSuspended());
  w->Suspend();  // already held: nothing changes
  EXPECT_TRUE(w->IsSuspended());
  // Clock time and real time both pass, so a thread that had started wrongly would have had its
  // chance to count a run.
  clock_.Advance(200);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(w->runs.load(), 0);
  w->Resume();
  w->Resume();
  EXPECT_FALSE(w->IsSuspended());
  // The run is awaited before Stop, because a thread stopped too early may end without entering
  // its body, as the next test shows.
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return w->runs.load() == 1; }, 10, 1000));
  EXPECT_TRUE(w->Stop());  // ends within the stop wait without the clock moving
  EXPECT_TRUE(w->HasEnded());
  EXPECT_EQ(w->runs.load(), 1);
}

TEST_F(ThreadTest, NeverStartedThreadIsStoppedWithoutRunningItsBody) {
  auto w = std::make_unique<Worker>();
  EXPECT_TRUE(w->Stop());
  EXPECT_EQ(w->runs.load(), 0);
  // The destructor calls Stop a second time, on a thread that has already ended.
  w.reset();
}

// A body that ignores the stop flag and touches only what it shares.
class Stubborn : public CThread {
 public:
  explicit Stubborn(std::shared_ptr<std::atomic<int>> state) : CThread(0, 3), state_(std::move(state)) {}
  ~Stubborn() override { stopped = Stop(); }
  void run() override {
    auto state = state_;  // the body's own reference
    // The 1 tells the test that the local copy is made. From here the object may be destroyed, so
    // the body uses only its local and no member.
    state->store(1);
    while (state->load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state->store(3);
  }
  bool stopped = true;

 private:
  std::shared_ptr<std::atomic<int>> state_;
};

TEST_F(ThreadTest, ThreadIgnoringTheStopIsLeftRunningNotKilled) {
  auto state = std::make_shared<std::atomic<int>>(0);
  auto t = std::make_unique<Stubborn>(state);
  // Taken while the object exists; the exit code and the final wait need it after the object is
  // gone.
  plat::HANDLE handle = t->GetThreadHandle();
  t->Resume();
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return state->load() == 1; }, 10, 1000));
  std::atomic<bool> gone{false};
  // The destructor waits on the clock that this test advances, so it runs on another thread;
  // called from here it would hold up the very thread that has to move the clock.
  std::thread destroyer([&] {
    t.reset();
    gone = true;
  });
  // The destructor waits its 500 ms of clock time, then leaves the thread to itself.
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return gone.load(); }, 50, 1000));
  destroyer.join();
  EXPECT_EQ(state->load(), 1);  // still running
  plat::DWORD code = 0;
  ASSERT_TRUE(plat::GetExitCodeThread(handle, &code));
  EXPECT_EQ(code, plat::STILL_ACTIVE);
  // Lets the loop end. The body stores 3 as its last act, so finding 3 after the wait shows that
  // it returned and was not cut off.
  state->store(2);
  EXPECT_EQ(plat::WaitForSingleObject(handle, plat::INFINITE), plat::WAIT_OBJECT_0);
  EXPECT_EQ(state->load(), 3);  // ended on its own
}

TEST(ThreadPriority, KindsMapToPrioritiesAndOthersChangeNothing) {
  struct {
    int kind, priority;
  } cases[] = {{0, -2}, {1, -1}, {2, 0}, {3, 1}, {4, 15}};
  for (const auto& c : cases) {
    // The worker is never resumed: the priority is set and read on a suspended thread, which the
    // destructor then stops.
    Worker w(c.kind);
    EXPECT_EQ(plat::GetThreadPriority(w.GetThreadHandle()), c.priority) << c.kind;
    // 7 and -1 lie outside the kinds 0 to 4, so the priority from the constructor has to stay.
    w.SetPriority(7);
    w.SetPriority(-1);
    EXPECT_EQ(plat::GetThreadPriority(w.GetThreadHandle()), c.priority) << c.kind;
  }
}

TEST(SemaphoreMutex, InactiveNeverBlocksAndActiveIsReleasedByAnyThread) {
  CSemaphoreMutex inactive(false);
  inactive.Lock();
  // On an active semaphore with a count of one, this second Lock on the same thread would never
  // return.
  inactive.Lock();
  EXPECT_TRUE(inactive.TryLock(0));
  inactive.Unlock();

  CSemaphoreMutex m(true, 1);
  m.Lock();
  EXPECT_FALSE(m.TryLock(0));  // not re-entrant
  std::thread other([&] { m.Unlock(); });
  other.join();
  EXPECT_TRUE(m.TryLock(0));
  m.Unlock();
}

TEST(SemaphoreMutex, GuardReleasesOnEveryWayOut) {
  CSemaphoreMutex m;
  try {
    CSemaphoreGuard g(m);
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.TryLock(0));
  m.Unlock();
}

TEST(MutexGuard, EmptyHandleIsFineAndAMutexExcludesOthers) {
  { CMutexGuard none{plat::HANDLE{}}; }
  plat::HANDLE mutex = plat::CreateMutex(nullptr, FALSE, nullptr);
  std::atomic<int> inside{0}, most{0};
  auto body = [&] {
    for (int i = 0; i < 200; ++i) {
      CMutexGuard g(mutex);
      int n = ++inside;
      // This read and write of most is no single atomic step; it relies on the mutex. If two
      // threads got in together, n would reach 2 and the check below would fail.
      if (n > most) most = n;
      --inside;
    }
  };
  std::thread a(body), b(body);
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
  // Re-entrant for its owner.
  {
    CMutexGuard outer(mutex);
    CMutexGuard inner(mutex);
  }
  EXPECT_EQ(plat::WaitForSingleObject(mutex, 0), plat::WAIT_OBJECT_0);
  plat::ReleaseMutex(mutex);
}

TEST(CriticalSectionGuard, IsReentrantForItsOwner) {
  plat::CRITICAL_SECTION cs;
  plat::InitializeCriticalSection(&cs);
  {
    CCriticalSectionGuard a(cs);
    CCriticalSectionGuard b(cs);
    bool otherGot = true;
    // The attempt has to come from another thread, since the owner's own would succeed.
    std::thread t([&] {
      otherGot = plat::TryEnterCriticalSection(&cs);
      if (otherGot) plat::LeaveCriticalSection(&cs);
    });
    t.join();
    EXPECT_FALSE(otherGot);
  }
  EXPECT_TRUE(plat::TryEnterCriticalSection(&cs));
  plat::LeaveCriticalSection(&cs);
  plat::DeleteCriticalSection(&cs);
}

class Counted : public CRefCounted {
 public:
  // The counter lives outside the object so that it can be read after the delete.
  explicit Counted(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~Counted() override { ++*deleted_; }

 private:
  std::atomic<int>* deleted_;
};

TEST(RefCounted, LastReleaseDeletesAcrossThreads) {
  std::atomic<int> deleted{0};
  auto* once = new Counted(&deleted);
  // A new object starts at 0 references, so the first AddRef gives 1 and the matching Release
  // deletes it.
  EXPECT_EQ(once->AddRef(), 1);
  EXPECT_EQ(once->Release(), 0);
  EXPECT_EQ(deleted.load(), 1);

  auto* shared = new Counted(&deleted);
  // Keeps the count at 1 or more while the four threads go up and down. Without it one thread's
  // Release could reach 0 and delete the object under the others.
  shared->AddRef();  // the test's own reference
  std::vector<std::thread> holders;
  for (int t = 0; t < 4; ++t) {
    holders.emplace_back([shared] {
      for (int i = 0; i < 1000; ++i) {
        shared->AddRef();
        shared->Release();
      }
    });
  }
  for (auto& h : holders) h.join();
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(shared->RefCount(), 1);
  shared->Release();
  EXPECT_EQ(deleted.load(), 2);
}

}  // namespace
