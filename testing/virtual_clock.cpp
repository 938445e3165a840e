#include "testing/virtual_clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace morvex::test {

namespace {
// Only guards against a hang of the code under test; never part of what a test checks.
constexpr auto kSafetyLimit = std::chrono::seconds(20);
}

VirtualClockGuard::VirtualClockGuard(uint64_t startTick, int64_t wallStartMs) {
  plat::VirtualClock::Install(startTick, wallStartMs);
}

VirtualClockGuard::~VirtualClockGuard() { plat::VirtualClock::Uninstall(); }

bool VirtualClockGuard::WaitForTimedWaiters(int n) const {
  auto until = std::chrono::steady_clock::now() + kSafetyLimit;
  while (plat::VirtualClock::TimedWaiters() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool VirtualClockGuard::AdvanceUntil(const std::function<bool()>& done, uint64_t stepMs, uint64_t limitMs) {
  uint64_t start = Now();
  auto until = std::chrono::steady_clock::now() + kSafetyLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    // Past the limit, time stands still: what has not happened by then must not happen.
    if (Now() - start < limitMs && plat::VirtualClock::TimedWaiters() > 0)
      Advance(std::min(stepMs, limitMs - (Now() - start)));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace morvex::test
