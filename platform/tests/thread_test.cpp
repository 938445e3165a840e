/*
 * Follows platform threads from creation through the start gate to their exit code, and checks the
 * cooperative stop in its three outcomes: before the body starts, noticed by the body, and ignored
 * by it. Results come back through exit codes or captured variables, which are read after a wait
 * has shown that the thread ended. The last test uses a virtual clock so that the stop's time
 * limit runs out on command.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/platform.h"
#include "testing/test_support.h"

using namespace plat;
using morvex::test::VirtualClockGuard;

namespace {

TEST(Threads, SuspendedThreadWaitsForResume) {
  std::atomic<bool> ran{false};
  DWORD tid = 0;
  DWORD seenTid = 0;
  HANDLE t = CreateThread(
      [&]() -> DWORD {
        ran = true;
        seenTid = GetCurrentThreadId();
        return 5;
      },
      CREATE_SUSPENDED, &tid);
  ASSERT_TRUE(t);
  // A gated thread counts as still running: its handle is unsignalled and its exit code is
  // STILL_ACTIVE.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_FALSE(ran);
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ResumeThread(t), 0u);  // a second resume changes nothing
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 5u);
  // The id handed out at creation, while the thread was still gated, is the one its body sees.
  EXPECT_EQ(seenTid, tid);
  EXPECT_EQ(GetThreadId(t), tid);
  EXPECT_NE(tid, GetCurrentThreadId());
}

TEST(Threads, StartRoutineWithParameter) {
  int value = 20;
  // The thread gets a bare pointer to `value`, so the join below must come before this frame ends.
  // The result is 20 + 1 = 21.
  HANDLE t = CreateThread(
      nullptr, 30000, [](void* p) -> DWORD { return *static_cast<int*>(p) + 1; }, &value, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 21u);
}

TEST(Threads, StoppingAThreadThatNeverStartedSkipsItsBody) {
  std::atomic<bool> ran{false};
  HANDLE t = CreateThread(
      [&]() -> DWORD {
        ran = true;
        return 0;
      },
      CREATE_SUSPENDED);
  // The stop opens the gate so the thread can end, but the body is skipped because the stop came
  // first.
  EXPECT_TRUE(StopThread(t, INFINITE));
  EXPECT_FALSE(ran);
  EXPECT_EQ(SuspendThread(t), static_cast<DWORD>(-1));
}

TEST(Threads, CooperativeStopIsSeenByTheThread) {
  HANDLE started = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread([&]() -> DWORD {
    SetEvent(started);
    while (!ThreadStopRequested()) Sleep(1);
    return 3;
  });
  // Makes sure the body is running. A stop that came earlier could skip it, and the exit code 3
  // would not appear.
  WaitForSingleObject(started, INFINITE);
  EXPECT_FALSE(ThreadStopRequested(t));
  EXPECT_TRUE(StopThread(t, INFINITE));
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 3u);
  EXPECT_FALSE(ThreadStopRequested());  // not a platform thread here
}

class ClockedThreads : public ::testing::Test {
 protected:
  VirtualClockGuard clock_;
};

TEST_F(ClockedThreads, TimedJoinAndDetachOfAThreadThatIgnoresTheStop) {
  // What the stubborn thread uses is shared, so it outlives the handle and the test's scope.
  auto shared = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> watch = shared;
  HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread([shared, release]() -> DWORD {
    WaitForSingleObject(release, INFINITE);  // ignores the stop flag
    shared->store(1);
    return 0;
  });
  // Leaves the copy inside the thread's body as the owner, so `watch` expires only once that body
  // is gone.
  shared.reset();
  // Starts as TRUE so that the FALSE checked later must come from StopThread.
  std::atomic<BOOL> stopped{TRUE};
  // StopThread blocks on virtual time, so it needs a thread of its own while this one advances the
  // clock.
  HANDLE stopper = CreateThread([&]() -> DWORD {
    stopped = StopThread(t, 500);
    return 0;
  });
  ASSERT_TRUE(clock_.WaitForTimedWaiters());
  clock_.Advance(499);
  EXPECT_EQ(WaitForSingleObject(stopper, 0), WAIT_TIMEOUT);
  clock_.Advance(1);
  ASSERT_EQ(WaitForSingleObject(stopper, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(stopped);
  // Left running: its data is alive, and it still finishes normally later.
  EXPECT_FALSE(watch.expired());
  CloseHandle(t);
  SetEvent(release);
  HANDLE dummy = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // With the handle closed there is nothing to join, so this polls, limited by a number of rounds
  // because virtual time stands still here.
  for (int i = 0; i < 2000000 && !watch.expired(); ++i) WaitForSingleObject(dummy, 0);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
