#pragma once
// Transfer-rate meters: one pair per connection and one pair for the whole engine.
// Updated from several threads at once; the total is exact, the cached rates may be a little
// stale while another thread adds.
#include <atomic>
#include <cstdint>

#include "hawser/metainfo.h"

namespace hawser {

class CRateMeter : public IRateMeter {
 public:
  static constexpr int kBuckets = 64;
  static constexpr uint32_t kBucketMs = 100, kWindowMs = 6000;

  void Add(uint32_t bytes) override;
  int32_t Current() override { return CurrentRate(); }
  int32_t LongWindow() override { return AverageRate(); }

  // Bytes per second over the last (up to) six seconds; reused for a second.
  int32_t CurrentRate();
  // Bytes per second since the meter started; reused for three seconds.
  int32_t AverageRate();
  // The byte sum the last current-rate computation found.
  uint64_t WindowSum() const { return windowSum_.load(std::memory_order_relaxed); }
  uint64_t Total() const {
    return added_.load(std::memory_order_relaxed) - totalBase_.load(std::memory_order_relaxed);
  }
  void Reset();

 private:
  // An addition changes one counter only: every byte ever added. The total and the current
  // bucket are that counter less the value it had at their start, so threads adding at once
  // share one cache line and the current bucket loses no bytes to a race.
  struct Bucket {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint32_t> start{0};
  };
  // `from - base`, or 0 where two threads rolling buckets at once left the base ahead.
  static uint64_t Since(uint64_t from, uint64_t base) { return from > base ? from - base : 0; }

  alignas(64) std::atomic<uint64_t> added_{0};
  // Read on every addition, written about once per bucket.
  static constexpr int kStopped = 0, kStarting = 1, kStarted = 2;
  alignas(64) std::atomic<int> started_{kStopped};
  std::atomic<uint32_t> startTick_{0};
  std::atomic<uint64_t> totalBase_{0};
  std::atomic<uint64_t> bucketBase_{0};  // `added_` when the current bucket began
  std::atomic<uint32_t> index_{0};
  std::atomic<uint32_t> bucketStart_{0};
  std::atomic<uint32_t> lastAddition_{0};
  alignas(64) std::atomic<int32_t> averageRate_{0};
  std::atomic<int32_t> currentRate_{0};
  std::atomic<uint32_t> lastComputation_{0};
  std::atomic<uint64_t> windowSum_{0};
  alignas(64) Bucket buckets_[kBuckets];
};

// The engine's download meter (every byte received) and upload meter (every byte sent).
CRateMeter& EngineDownloadMeter();
CRateMeter& EngineUploadMeter();

}  // namespace hawser
