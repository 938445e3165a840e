/*
 * Polls a condition against a deadline on the steady clock, which changes of the system time do
 * not move.
 */
#include "testing/poll_until.h"

#include <thread>

namespace morvex::test {

bool PollUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit,
               std::chrono::steady_clock::duration interval) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // One last call, since the condition may have come true during the sleep.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace morvex::test
