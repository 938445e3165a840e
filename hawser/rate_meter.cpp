#include "hawser/rate_meter.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/spin_wait.h"

namespace hawser {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr uint64_t kTotalRestart = 2000000000;
constexpr auto kStartSpin = std::chrono::microseconds(20);
constexpr auto kStartNap = std::chrono::microseconds(100);
// Every byte sent or received passes through Add, often from several threads at once; the
// kernel's last timer tick is exact enough for 100 ms buckets and costs a fraction of a fine
// clock read. The rates read the same clock, so that bucket ages are measured on one.
uint32_t MeterTick() { return plat::GetCoarseTickCount(); }
}  // namespace

void CRateMeter::Add(uint32_t bytes) {
  const uint32_t now = MeterTick();
  // A tick of 0 is a valid time; the start is told apart by its own state. The first bucket
  // begins with the meter: a thread that rolled it over before its start was set would put the
  // bytes before it into a bucket no window counts, so additions wait for the start to be set.
  if (started_.load(std::memory_order_acquire) != kStarted) {
    int state = kStopped;
    if (started_.compare_exchange_strong(state, kStarting, std::memory_order_acquire)) {
      startTick_.store(now, kRelaxed);
      lastComputation_.store(now, kRelaxed);
      const uint32_t i = index_.load(kRelaxed);
      buckets_[i].start.store(now, kRelaxed);
      bucketBase_.store(added_.load(kRelaxed), kRelaxed);
      bucketStart_.store(now, kRelaxed);
      started_.store(kStarted, std::memory_order_release);
    } else {
      // The start is a few stores from done: a pausing spin sees them without handing the core
      // away for a time slice, as a yield does when the cores are all busy. A starter taken off
      // its core meanwhile is waited for asleep.
      const auto started = [this] { return started_.load(std::memory_order_acquire) == kStarted; };
      while (!plat::SpinUntil(started, kStartSpin)) std::this_thread::sleep_for(kStartNap);
    }
  }
  const uint64_t added = added_.fetch_add(bytes, kRelaxed) + bytes;
  if (added - totalBase_.load(kRelaxed) > kTotalRestart) {
    startTick_.store(now, kRelaxed);
    totalBase_.store(added, kRelaxed);
  }
  if (bytes == 0) return;
  if (lastAddition_.load(kRelaxed) != now) lastAddition_.store(now, kRelaxed);
  uint32_t due = bucketStart_.load(kRelaxed);
  if (now - due < kBucketMs) return;  // counted by `added_` already
  // The current bucket's sum moves into the ring when the next bucket begins; this addition
  // is the first of the new one. One thread moves it on: two at once would both write the
  // same slots and lose or count twice what lies between their bases.
  if (!bucketStart_.compare_exchange_strong(due, now, kRelaxed)) return;
  const uint64_t base = added - bytes;
  const uint32_t old = index_.load(kRelaxed);
  buckets_[old].bytes.store(Since(base, bucketBase_.load(kRelaxed)), kRelaxed);
  const uint32_t i = (old + 1) % kBuckets;
  buckets_[i].start.store(now, kRelaxed);
  buckets_[i].bytes.store(0, kRelaxed);
  bucketBase_.store(base, kRelaxed);
  index_.store(i, kRelaxed);
}

int32_t CRateMeter::CurrentRate() {
  const uint32_t now = MeterTick();
  const int32_t cached = currentRate_.load(kRelaxed);
  if (now - lastComputation_.load(kRelaxed) <= 1000 && cached != 0) return cached;
  lastComputation_.store(now, kRelaxed);
  const uint32_t elapsed = now - startTick_.load(kRelaxed);
  const uint32_t window = std::min(elapsed, kWindowMs);
  uint64_t sum = 0;
  const uint32_t current = index_.load(kRelaxed);
  for (uint32_t i = 0; i < kBuckets; ++i) {
    const Bucket& b = buckets_[i];
    // Wrap-aware: a bucket counts when it started within the window.
    if (now - b.start.load(kRelaxed) <= window)
      sum += i == current ? Since(added_.load(kRelaxed), bucketBase_.load(kRelaxed)) : b.bytes.load(kRelaxed);
  }
  windowSum_.store(sum, kRelaxed);
  const uint64_t rate = elapsed < 1000 ? sum * 1000 / 999 : sum * 1000 / window;
  const auto r = static_cast<int32_t>(std::min<uint64_t>(rate, INT32_MAX));
  currentRate_.store(r, kRelaxed);
  return r;
}

int32_t CRateMeter::AverageRate() {
  const uint32_t now = MeterTick();
  const uint32_t elapsed = now - startTick_.load(kRelaxed);
  const int32_t cached = averageRate_.load(kRelaxed);
  if (elapsed <= 3000 && cached != 0) return cached;
  const double rate = double(Total()) * 1000.0 / double(elapsed ? elapsed : 1);
  const auto r = static_cast<int32_t>(std::min<double>(rate, INT32_MAX));
  averageRate_.store(r, kRelaxed);
  return r;
}

void CRateMeter::Reset() {
  started_.store(kStopped, kRelaxed);
  startTick_.store(0, kRelaxed);
  added_.store(0, kRelaxed);
  totalBase_.store(0, kRelaxed);
  averageRate_.store(0, kRelaxed);
  currentRate_.store(0, kRelaxed);
  lastComputation_.store(0, kRelaxed);
  windowSum_.store(0, kRelaxed);
  lastAddition_.store(0, kRelaxed);
  for (Bucket& b : buckets_) {
    b.bytes.store(0, kRelaxed);
    b.start.store(0, kRelaxed);
  }
  bucketBase_.store(0, kRelaxed);
  index_.store(0, kRelaxed);
  bucketStart_.store(0, kRelaxed);
}

CRateMeter& EngineDownloadMeter() {
  static CRateMeter m;
  return m;
}

CRateMeter& EngineUploadMeter() {
  static CRateMeter m;
  return m;
}

}  // namespace hawser
