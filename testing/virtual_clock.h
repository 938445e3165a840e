#pragma once
// The platform clock under a test's control. While a VirtualClockGuard lives, GetTickCount,
// wall time, Sleep and every platform time-out follow Advance() instead of real time, so a
// 30 s limit is passed in a moment. Install it before starting threads that wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/clock.h"

namespace morvex::test {

class VirtualClockGuard {
 public:
  explicit VirtualClockGuard(uint64_t startTick = 1000, int64_t wallStartMs = 1700000000000);
  ~VirtualClockGuard();
  VirtualClockGuard(const VirtualClockGuard&) = delete;
  VirtualClockGuard& operator=(const VirtualClockGuard&) = delete;

  void Advance(uint64_t ms) { plat::VirtualClock::Advance(ms); }
  uint64_t Now() const { return plat::GetTickCount64(); }

  // Blocks (in real time, bounded by a generous safety limit) until at least `n` threads sit
  // in a timed platform wait; false when that never happened. Lets a test advance the clock
  // only once the code under test has reached its wait.
  bool WaitForTimedWaiters(int n = 1) const;
  // Blocks until `done` holds, moving the clock by `stepMs` whenever some thread is in a timed
  // wait, but never beyond `limitMs` of virtual time. False when `done` did not come to hold
  // (within the real-time safety limit). A thread that stays runnable for `patience` after a
  // step is taken as spinning, and time moves on regardless; a test whose threads must finish
  // what one step set off before the next (on a loaded machine too) gives more.
  bool AdvanceUntil(const std::function<bool()>& done, uint64_t stepMs, uint64_t limitMs,
                    std::chrono::milliseconds patience = std::chrono::milliseconds(3));

  // From now on AdvanceUntil moves time only once every wait whose deadline came has been left.
  // For code that counts its turns (a reactor's ticks): a turn skipped while a loaded machine
  // kept the thread from running would make its time-outs come late. Each step then costs a
  // scheduling round, so tests that pass many minutes in small steps go without it.
  void HoldForDueWaits() { holdForDueWaits_ = true; }

  // Blocks (in real time, bounded by the safety limit) until the code under test has done what
  // was set off so far: no other thread of the process or of its helper processes is runnable
  // or in an uninterruptible sleep (a file write), and every wait whose deadline came has been
  // left. False when that point never came.
  bool WaitUntilIdle() const;
  // From now on AdvanceUntil moves time only at such a point, however long a loaded machine
  // takes to reach it; its `patience` no longer applies. For code whose threads hand work to
  // each other within one moment of clock time (a check that makes a connect on a socket
  // thread): time that moved in between would see the work one period late. Code with a thread
  // that never waits cannot be driven so.
  void MoveOnlyWhenIdle() { onlyWhenIdle_ = true; }

 private:
  bool AdvanceWhenIdle(const std::function<bool()>& done, uint64_t stepMs, uint64_t limitMs);

  bool holdForDueWaits_ = false;
  bool onlyWhenIdle_ = false;
};

// Fixture: every test of the suite runs under the virtual clock.
class VirtualClockTest : public ::testing::Test {
 protected:
  VirtualClockGuard clock_;
};

}  // namespace morvex::test
