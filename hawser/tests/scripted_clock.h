#pragma once
// Drives code that waits on the virtual clock while scripted servers on other threads answer it:
// time moves only while the code waits and every server has answered what reached it, so no
// answer is overtaken by a time-out.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "testing/poll_until.h"
#include "testing/virtual_clock.h"

namespace hawser::test {

template <typename Body>
int UnderTheClock(morvex::test::VirtualClockGuard& clock, const std::vector<std::function<bool()>>& idle,
                  Body body) {
  std::atomic<bool> done{false};
  int result = -100;
  std::thread t([&] {
    result = body();
    done = true;
  });
  // The code looks at the clock in short real slices, so virtual time may still run ahead of its
  // deadlines; only real time bounds the loop.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < limit) {
    if (!morvex::test::PollUntil([&] { return done || plat::VirtualClock::TimedWaiters() > 0; })) break;
    morvex::test::PollUntil([&] {
      for (const auto& i : idle)
        if (!i()) return false;
      return true;
    });
    if (done) break;
    clock.Advance(5);
    // The code sees the new time before it moves again (a wait whose deadline came has been
    // left, what it set off has run), so that a window it reads answers in is not over before
    // it has read what already came, however long a loaded machine takes.
    if (!clock.WaitUntilIdle()) break;
  }
  t.join();
  return result;
}

}  // namespace hawser::test
