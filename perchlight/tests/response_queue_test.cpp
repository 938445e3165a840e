/*
 * Exercises the queue that takes reports from engine threads through Put and hands them to a
 * callback on its own delivery thread. The tests build raw records, put them, poll until the
 * callback has seen them, and then check content, order and count. Since the callback runs on
 * another thread, what it collects is guarded by a lock, counted atomically, or read only after
 * Stop has ended that thread.
 */
#include "perchlight/response_queue.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "hawser/engine_records.h"
#include "testing/test_support.h"

namespace perchlight {
namespace {

// Writes the length, type and number words at offsets 0, 4 and 12. The buffer has at least 16
// bytes even when the length word claims fewer, so these writes stay in bounds for a case such as
// length 4.
std::vector<uint8_t> Report(uint32_t type, uint32_t length, uint32_t number = 0) {
  std::vector<uint8_t> r(length < 16 ? 16 : length, 0);
  hawser::PutLE32(r.data(), length);
  hawser::PutLE32(r.data() + 4, type);
  hawser::PutLE32(r.data() + 12, number);
  return r;
}

struct Collected {
  std::mutex lock;
  std::vector<Record> records;
  size_t Size() {
    std::lock_guard<std::mutex> g(lock);
    return records.size();
  }
};

TEST(ResponseQueue, CopiesWholeStatusReportsWithTheirPeers) {
  Collected got;
  ResponseQueue q([&](RecordView r) {
    std::lock_guard<std::mutex> g(got.lock);
    got.records.emplace_back(r.begin(), r.end());
  });
  auto status = Report(1, 1017, 5);
  // Each byte of the tail holds the low byte of its own index, so a copy that is cut short or
  // shifted fails the comparison.
  for (size_t i = 633; i < 1017; ++i) status[i] = static_cast<uint8_t>(i);
  EXPECT_TRUE(q.Put(status.data()));
  ASSERT_TRUE(morvex::test::PollUntil([&] { return got.Size() == 1; }));
  EXPECT_EQ(got.records[0], status);
}

TEST(ResponseQueue, LengthsOutsideTheTypesBoundsAreRefused) {
  // Most pairs sit on either side of a limit: type 1 is taken from 641 to 1024 bytes and refused
  // at 640 and 1025.
  struct Case {
    uint32_t type, length;
    bool taken;
  } cases[] = {
      {1, 641, true},  {1, 1024, true}, {1, 640, false},  {1, 1025, false}, {4, 280, true},
      {4, 279, false}, {5, 16, true},   {5, 17, false},   {6, 344, true},   {6, 343, false},
      {2, 20, true},   {3, 4, false},   {9, 5000, false},
  };
  ResponseQueue q([](RecordView) {});
  for (const Case& c : cases)
    EXPECT_EQ(q.Put(Report(c.type, c.length).data()), c.taken) << c.type << "/" << c.length;
  EXPECT_FALSE(q.Put(nullptr));
}

TEST(ResponseQueue, AFailingReportEndsOnlyItself) {
  Collected got;
  std::atomic<bool> release{false};
  ResponseQueue q([&](RecordView r) {
    while (!release) std::this_thread::yield();
    if (hawser::GetLE32(r.data() + 12) == 2) throw std::runtime_error("bad report");
    std::lock_guard<std::mutex> g(got.lock);
    got.records.emplace_back(r.begin(), r.end());
  });
  for (uint32_t n = 1; n <= 3; ++n) q.Put(Report(5, 16, n).data());
  // The callback waits for this flag, so the reports pile up behind the first and the one that
  // throws has a successor still to be delivered.
  release = true;
  ASSERT_TRUE(morvex::test::PollUntil([&] { return got.Size() == 2; }));
  // Number 2 threw before it was stored, so the second record kept is number 3.
  EXPECT_EQ(hawser::GetLE32(got.records[1].data() + 12), 3u);
}

// User plus system time of the whole process, so a busy delivery thread shows up whichever thread
// asks.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(ResponseQueue, AMillionReportsFromEightThreadsAllArriveInOrderAndIdleCostsNothing) {
  constexpr int kThreads = 8, kEach = 125000;
  std::vector<uint32_t> last(kThreads, 0);
  std::atomic<uint64_t> count{0}, outOfOrder{0};
  ResponseQueue q([&](RecordView r) {
    uint32_t thread = hawser::GetLE32(r.data() + 8), n = hawser::GetLE32(r.data() + 12);
    // Order is promised per sending thread only. Each thread numbers from 1, so after 4 the next
    // must be 5; a lost or doubled report breaks the chain too.
    if (n != last[thread] + 1) ++outOfOrder;
    last[thread] = n;
    ++count;
  });
  std::vector<std::thread> engines;
  for (int t = 0; t < kThreads; ++t) {
    engines.emplace_back([&q, t] {
      auto r = Report(5, 16);
      hawser::PutLE32(r.data() + 8, static_cast<uint32_t>(t));
      for (uint32_t n = 1; n <= kEach; ++n) {
        hawser::PutLE32(r.data() + 12, n);
        // Put may refuse a report while the queue is under load, so the same record is offered
        // again until it is taken.
        while (!q.Put(r.data())) {
        }
      }
    });
  }
  for (auto& e : engines) e.join();
  ASSERT_TRUE(morvex::test::PollUntil([&] { return count.load() == uint64_t(kThreads) * kEach; },
                                      std::chrono::seconds(120)));
  EXPECT_EQ(outOfOrder.load(), 0u);
  // The last batch is still being freed when its last report is counted: let it settle, then a
  // delivery thread that polled instead of waiting would burn most of a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(ProcessCpuSeconds() - before, 0.2) << "the delivery thread spins while idle";
}

// Reports of every length, many batches' worth, while the hand-over takes every other buffer away
// (as the tray's does when it passes reports to its window): each report arrives whole, once,
// in order, and the hand-over is shown exactly the reports delivered from its buffer.
TEST(ResponseQueue, ReportsOfEveryLengthArriveWholeAndInOrderWhileTheHandOverTakesBuffers) {
  // Written by the delivery thread; read once Stop has ended it.
  std::vector<uint32_t> delivered, handedOver;
  std::vector<std::vector<uint8_t>> taken;
  bool whole = true;
  std::atomic<uint32_t> count{0};
  ResponseQueue q(
      [&](RecordView r) {
        uint32_t length = hawser::GetLE32(r.data()), n = hawser::GetLE32(r.data() + 12);
        // Byte i of report n holds the low byte of n + i, so bytes from a neighbouring report or a
        // wrong offset are noticed.
        for (size_t i = 16; i < length; ++i) whole = whole && r[i] == static_cast<uint8_t>(n + i);
        delivered.push_back(n);
        ++count;
      },
      [&](std::vector<uint8_t>& batch) {
        ForEachReport(batch, [&](RecordView r) { handedOver.push_back(hawser::GetLE32(r.data() + 12)); });
        // The size of taken serves as the turn counter: on even turns the buffer is swapped out
        // and kept, on odd turns an empty entry is added just to move the count on.
        if (taken.size() % 2 == 0) {
          taken.emplace_back();
          taken.back().swap(batch);  // an empty buffer goes back in its place
        } else {
          taken.emplace_back();
        }
      });
  constexpr uint32_t kReports = 20000;
  for (uint32_t n = 1; n <= kReports; ++n) {
    // The product modulo 1009 plus 16 gives lengths from 16 to 1024; n = 1 gives 856 + 16 = 872.
    // As 1009 is prime, any 1009 reports in a row have all different lengths.
    uint32_t length = 16 + n * 7919 % (1024 - 16 + 1);
    auto r = Report(2, length, n);
    for (size_t i = 16; i < length; ++i) r[i] = static_cast<uint8_t>(n + i);
    ASSERT_TRUE(q.Put(r.data())) << n;
  }
  ASSERT_TRUE(morvex::test::PollUntil([&] { return count.load() == kReports; }));
  q.Stop();  // the last hand-over has run before the delivery thread ends
  ASSERT_EQ(delivered.size(), kReports);
  for (uint32_t n = 1; n <= kReports; ++n) ASSERT_EQ(delivered[n - 1], n);
  EXPECT_TRUE(whole);
  EXPECT_EQ(handedOver, delivered);
  EXPECT_GT(taken.size(), 2u) << "the reports came in one buffer";
}

TEST(ResponseQueue, StopWhileWaitingReturnsAtOnce) {
  ResponseQueue q([](RecordView) {});
  // Gives the delivery thread time to start waiting, so that Stop has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto start = std::chrono::steady_clock::now();
  q.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(q.Put(Report(5, 16).data()));
}

}  // namespace
}  // namespace perchlight
