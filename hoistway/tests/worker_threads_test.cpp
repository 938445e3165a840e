// The transfer threads: a thread whose job ended takes the next one, the job's event is set only
// after the job and what it held are gone, and stopping waits for a running job and refuses more.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "hoistway/WorkerThreads.h"
#include "platform/sync.h"

namespace hoistway_test {
namespace {

TEST(WorkerThreads, AThreadTakesTheNextJobAndTheEventFollowsTheJobsEnd) {
  hoistway::CWorkerThreads threads;
  std::thread::id first, second;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  plat::HANDLE done = threads.Run([&first, held] { first = std::this_thread::get_id(); });
  held.reset();
  ASSERT_TRUE(done);
  ASSERT_EQ(plat::WaitForSingleObject(done, 10000), plat::WAIT_OBJECT_0);
  EXPECT_TRUE(watch.expired());
  // The thread is back among the waiting ones just after the event; give it the moment.
  for (int i = 0; i < 1000 && second != first; ++i) {
    plat::HANDLE again = threads.Run([&second] { second = std::this_thread::get_id(); });
    ASSERT_EQ(plat::WaitForSingleObject(again, 10000), plat::WAIT_OBJECT_0);
  }
  EXPECT_EQ(second, first);
}

TEST(WorkerThreads, StopWaitsForTheRunningJobAndRefusesMore) {
  hoistway::CWorkerThreads threads;
  plat::HANDLE release = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> ended{false};
  plat::HANDLE done = threads.Run([&] {
    plat::WaitForSingleObject(release, plat::INFINITE);
    ended = true;
  });
  ASSERT_TRUE(done);
  std::thread stopper([&] { threads.Stop(); });
  EXPECT_EQ(plat::WaitForSingleObject(done, 50), plat::WAIT_TIMEOUT);
  plat::SetEvent(release);
  stopper.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(plat::WaitForSingleObject(done, 0), plat::WAIT_OBJECT_0);
  EXPECT_FALSE(threads.Run([] {}));
}

}  // namespace
}  // namespace hoistway_test
