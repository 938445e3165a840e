#include "platform/spin_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/virtual_clock.h"

// A spin is bounded in real time: with the tests' clock standing still, a spin for something
// that never comes still ends, and one for another thread's store ends with it.
TEST(SpinWait, EndsAtItsBoundOrWhenReadyWhileTheVirtualClockStandsStill) {
  morvex::test::VirtualClockGuard clock;
  std::atomic<bool> ready{false};
  const auto isReady = [&] { return ready.load(std::memory_order_acquire); };
  EXPECT_FALSE(plat::SpinUntil(isReady, std::chrono::milliseconds(1)));
  std::thread setter([&] { ready.store(true, std::memory_order_release); });
  // The bound only guards against a hang.
  EXPECT_TRUE(plat::SpinUntil(isReady, std::chrono::seconds(20)));
  setter.join();
}
