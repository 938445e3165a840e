/*
 * Exercises the platform's critical sections and waitable objects, from a single owner or event up
 * to waits on several handles at once. Spawn puts a lambda on a platform thread and ExitCode joins
 * it, so a second thread reports what it saw through its exit code. Waits with a zero timeout
 * serve as probes, and a probe that succeeds takes an auto-reset signal, a semaphore unit or a
 * mutex, so the order of the checks matters. The clocked tests run on virtual time: they first
 * wait until a thread is parked on a deadline and only then advance the clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "testing/test_support.h"

using namespace plat;
using morvex::test::VirtualClockGuard;

namespace {

// Runs `fn` on a platform thread and returns its handle.
template <class F>
HANDLE Spawn(F fn) {
  // The thread gets its own copy of `fn`, but what `fn` captures by reference stays in the test's
  // frame, so a test has to join the thread before those locals go.
  return CreateThread([fn]() -> DWORD { return fn(); });
}

// Joins before reading the code, since a thread still running would report STILL_ACTIVE. The check
// is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
DWORD ExitCode(const HANDLE& t) {
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  return code;
}

TEST(CriticalSection, ReentrantForItsOwnerOnly) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // The owner now holds the section twice, which is why two leaves follow.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  // The attempt has to come from another thread: on this one it would succeed as a re-entry.
  HANDLE other = Spawn([&]() -> DWORD { return TryEnterCriticalSection(&cs) ? 1 : 0; });
  EXPECT_EQ(ExitCode(other), 0u);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  HANDLE again = Spawn([&]() -> DWORD {
    if (!TryEnterCriticalSection(&cs)) return 0;
    LeaveCriticalSection(&cs);
    return 1;
  });
  EXPECT_EQ(ExitCode(again), 1u);
  DeleteCriticalSection(&cs);
}

TEST(Events, AutoResetWakesOneWaiterPerSet) {
  HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woken{0};
  HANDLE a = Spawn([&]() -> DWORD {
    WaitForSingleObject(ev, INFINITE);
    ++woken;
    return 0;
  });
  HANDLE b = Spawn([&]() -> DWORD {
    WaitForSingleObject(ev, INFINITE);
    ++woken;
    return 0;
  });
  // No wake-up is lost if neither thread is waiting yet: an auto-reset event stays set until one
  // wait takes it.
  SetEvent(ev);
  HANDLE both[] = {a, b};
  // Either thread may win, so the wait takes whichever ends first. The counter goes up before the
  // lambda returns, so an ended thread has already been counted.
  DWORD first = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  ASSERT_LT(first, WAIT_OBJECT_0 + 2);
  EXPECT_EQ(woken, 1);
  // The set was consumed: nothing left for a third wait.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  SetEvent(ev);
  // A thread's handle stays signalled after its end, so the one that finished first still counts
  // towards this wait for both.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(woken, 2);
}

TEST(Events, ManualResetStaysSetUntilReset) {
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  SetEvent(ev);
  HANDLE waiters[3];
  // It does not matter whether a thread starts waiting before or after this point, as a
  // manual-reset event releases late waiters too.
  for (auto& w : waiters) w = Spawn([&]() -> DWORD { return WaitForSingleObject(ev, INFINITE); });
  for (auto& w : waiters) EXPECT_EQ(ExitCode(w), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  ResetEvent(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
}

TEST(Semaphores, CountAndMaximum) {
  HANDLE s = CreateSemaphore(nullptr, 1, 2, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  // Starting at -1 shows that the call really wrote the previous count of 0.
  LONG prev = -1;
  // The count goes from 0 to 2, exactly the maximum; the next release would make it 3.
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(prev, 0);
  // Past the maximum: refused, and the count is untouched.
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  // A start count above the maximum and a maximum of zero both give an empty handle.
  EXPECT_FALSE(CreateSemaphore(nullptr, 3, 2, nullptr));
  EXPECT_FALSE(CreateSemaphore(nullptr, 0, 0, nullptr));
}

TEST(Mutexes, ReentrantOwnedAndAbandoned) {
  // TRUE makes the creating thread the owner; with the wait below it holds the mutex twice, so two
  // releases succeed and the third fails.
  HANDLE m = CreateMutex(nullptr, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // again, same owner
  HANDLE other = Spawn([&]() -> DWORD {
    SetLastError(0);
    BOOL released = ReleaseMutex(m);
    DWORD err = GetLastError();
    // Exit code 1 stands for a wrong refusal and cannot be mistaken for WAIT_TIMEOUT, the result
    // expected from the last wait.
    if (released || err != static_cast<DWORD>(ERROR_NOT_OWNER)) return 1;
    return WaitForSingleObject(m, 0);
  });
  EXPECT_EQ(ExitCode(other), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));

  // A thread that ends holding it leaves it abandoned: the next owner is told so, once.
  HANDLE quitter = Spawn([&]() -> DWORD { return WaitForSingleObject(m, INFINITE); });
  EXPECT_EQ(ExitCode(quitter), WAIT_OBJECT_0);
  // WAIT_ABANDONED still hands over ownership, so the release after it succeeds and the next wait
  // is an ordinary WAIT_OBJECT_0.
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST(Waits, AnyTakesTheLowestSignalledAll_TakesNothingUntilAllAreReady) {
  HANDLE e0 = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE e1 = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  HANDLE e2 = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  HANDLE hs[] = {e0, e1, e2};
  // Index 1 is the lowest one set, and only that event is consumed.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  // e2 is still set; e1 was consumed. A wait for all must not consume e2 while e0 is unset.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_TIMEOUT);
  // Now e1 and e2 are set and e0 is not. The timeout must leave both set, or setting e0 alone
  // would not satisfy the wait that follows.
  SetEvent(e1);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(e0);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_OBJECT_0);
  for (auto& h : hs) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

  // Bad arguments fail instead of waiting.
  HANDLE none;
  EXPECT_EQ(WaitForSingleObject(none, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(0, hs, FALSE, 0), WAIT_FAILED);
  HANDLE twice[] = {e0, e0};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(none));
  EXPECT_FALSE(ReleaseMutex(e0));  // not a mutex
}

TEST(Waits, AllWakesWhenTheLastOneIsSetByAnotherThread) {
  HANDLE a = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateSemaphore(nullptr, 0, 1, nullptr);
  HANDLE hs[] = {a, b};
  HANDLE w = Spawn([&]() -> DWORD { return WaitForMultipleObjects(2, hs, TRUE, INFINITE); });
  SetEvent(a);
  // Holds whether or not the thread has reached its wait, because the semaphore still has no unit
  // to give.
  EXPECT_EQ(WaitForSingleObject(w, 0), WAIT_TIMEOUT);
  ReleaseSemaphore(b, 1, nullptr);
  EXPECT_EQ(ExitCode(w), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);  // taken by the waiter
}

// The clock starts 400 ms short of 0xFFFFFFFF, so a 32-bit tick count is back at 0 after 401 ms,
// and a 30000 ms deadline lies beyond that point.
class ClockedSync : public ::testing::Test {
 protected:
  VirtualClockGuard clock_{0xFFFFFFFFull - 400};  // waits below cross the 32-bit wrap
};

TEST_F(ClockedSync, ThirtySecondWaitEndsOnVirtualTime) {
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE w = Spawn([&]() -> DWORD { return WaitForSingleObject(ev, 30000); });
  // Without this the clock could move before the thread has worked out its deadline, which would
  // then lie 30000 ms after the advanced time and not be reached.
  ASSERT_TRUE(clock_.WaitForTimedWaiters());
  clock_.Advance(29999);
  EXPECT_EQ(WaitForSingleObject(w, 0), WAIT_TIMEOUT);
  clock_.Advance(1);
  EXPECT_EQ(ExitCode(w), WAIT_TIMEOUT);
}

TEST_F(ClockedSync, SleepFollowsTheClock) {
  std::atomic<bool> woke{false};
  HANDLE s = Spawn([&]() -> DWORD {
    Sleep(600000);
    woke = true;
    return 0;
  });
  ASSERT_TRUE(clock_.WaitForTimedWaiters());
  uint64_t next = 0;
  ASSERT_TRUE(VirtualClock::NextDeadline(&next));
  // The clock has not moved since Sleep began, so the whole 600000 ms remain.
  EXPECT_EQ(next - clock_.Now(), 600000u);
  EXPECT_TRUE(VirtualClock::AdvanceToNextDeadline());
  EXPECT_EQ(ExitCode(s), 0u);
  EXPECT_TRUE(woke);
}

TEST_F(ClockedSync, WaitableTimersOneShotAndPeriodic) {
  HANDLE once = CreateWaitableTimer(nullptr, TRUE, nullptr);
  HANDLE every = CreateWaitableTimer(nullptr, FALSE, nullptr);
  int64_t due = -1000 * 10000LL;  // 1 s from now, in 100 ns units
  ASSERT_TRUE(SetWaitableTimer(once, &due, 0, nullptr, nullptr, FALSE));
  ASSERT_TRUE(SetWaitableTimer(every, &due, 500, nullptr, nullptr, FALSE));
  HANDLE hs[] = {once, every};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_TIMEOUT);
  HANDLE w = Spawn([&]() -> DWORD { return WaitForMultipleObjects(2, hs, TRUE, INFINITE); });
  // The wait itself has no limit, yet it is expected to count as a timed waiter on account of the
  // timers' due times.
  ASSERT_TRUE(clock_.WaitForTimedWaiters());
  clock_.Advance(1000);
  EXPECT_EQ(ExitCode(w), WAIT_OBJECT_0);
  // Manual-reset one-shot stays signalled; the auto-reset periodic one comes back each period.
  EXPECT_EQ(WaitForSingleObject(once, 0), WAIT_OBJECT_0);
  // The wait for both took the periodic timer's auto-reset signal; its next one is due 500 ms
  // later, at 1500 ms from the start.
  EXPECT_EQ(WaitForSingleObject(every, 0), WAIT_TIMEOUT);
  clock_.Advance(499);
  EXPECT_EQ(WaitForSingleObject(every, 0), WAIT_TIMEOUT);
  clock_.Advance(1);
  EXPECT_EQ(WaitForSingleObject(every, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CancelWaitableTimer(every));
  // Ten periods of 500 ms pass, and a cancelled timer signals in none of them.
  clock_.Advance(5000);
  EXPECT_EQ(WaitForSingleObject(every, 0), WAIT_TIMEOUT);
  // Setting it again clears the signal until the new due time.
  ASSERT_TRUE(SetWaitableTimer(once, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(once, 0), WAIT_TIMEOUT);
  // An absolute due time (100 ns units since 1601) is read against the wall clock.
  int64_t at = (GetWallTimeMs() + 11644473600000LL + 2500) * 10000;
  // A positive due time is absolute. This one lies 2500 ms ahead, and advancing the virtual clock
  // has to move the wall clock with it.
  ASSERT_TRUE(SetWaitableTimer(once, &at, 0, nullptr, nullptr, FALSE));
  clock_.Advance(2499);
  EXPECT_EQ(WaitForSingleObject(once, 0), WAIT_TIMEOUT);
  clock_.Advance(1);
  EXPECT_EQ(WaitForSingleObject(once, 0), WAIT_OBJECT_0);
}

}  // namespace
