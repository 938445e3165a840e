#include "platform/spin_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "testing/virtual_clock.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A spin on its own thread for `ready` or `limit`, awaited for a generous real time; a spin that
// has not ended by then is let go (its `ready` is made true) and the test fails rather than hang.
struct SpinOutcome {
  bool ended = false;
  bool result = false;
};
SpinOutcome SpinOnAThread(std::atomic<bool>& ready, std::chrono::nanoseconds limit) {
  std::atomic<bool> letGo{false};
  std::promise<bool> result;
  std::future<bool> done = result.get_future();
  std::thread spinner(
      [&] { result.set_value(plat::SpinUntil([&] { return ready.load() || letGo.load(); }, limit)); });
  SpinOutcome out;
  out.ended = done.wait_for(seconds(20)) == std::future_status::ready;
  letGo.store(true);
  spinner.join();
  out.result = done.get();
  return out;
}

}  // namespace

// The waits of the engine's hot paths spin for microseconds while the tests' clock stands still
// (it moves only when a test advances it). Their bound is real time: one measured on the
// platform's clock would hold a spin for something that never comes for ever.
TEST(SpinWait, EndsAtItsRealTimeBoundWhileTheVirtualClockStandsStill) {
  morvex::test::VirtualClockGuard clock;
  std::atomic<bool> never{false};
  const SpinOutcome bounded = SpinOnAThread(never, milliseconds(1));
  EXPECT_TRUE(bounded.ended) << "a spin for what never comes did not end at its bound";
  EXPECT_FALSE(bounded.result);

  // Another thread's store ends a spin whose bound is far off, and the spin says so.
  std::atomic<bool> ready{false};
  std::thread setter([&] { ready.store(true); });
  const SpinOutcome answered = SpinOnAThread(ready, seconds(10));
  setter.join();
  EXPECT_TRUE(answered.ended);
  EXPECT_TRUE(answered.result);
}
