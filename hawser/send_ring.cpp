#include "hawser/send_ring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace hawser {

namespace {
// The same room as the receive side's buffer keeps (hawser/grow_buffer.cpp).
constexpr uint64_t kShrinkAbove = 524288, kShrinkTo = 262144;

uint64_t WholeKibibytes(uint64_t n) { return (n + 1023) & ~uint64_t(1023); }
}  // namespace

CSendRing::~CSendRing() { std::free(data_); }

bool CSendRing::Resize(uint64_t capacity) {
  auto* p = static_cast<uint8_t*>(std::malloc(capacity));
  if (p == nullptr) return false;
  const std::span<const uint8_t> first = Front();
  if (!first.empty()) std::memcpy(p, first.data(), first.size());
  if (used_ > first.size()) std::memcpy(p + first.size(), data_, used_ - first.size());
  std::free(data_);
  data_ = p;
  capacity_ = capacity;
  head_ = 0;
  return true;
}

// Growth at least doubles the room, up to what the limit needs; a burst that made it large gives
// the memory back once little is queued.
bool CSendRing::Append(const uint8_t* bytes, uint64_t n) {
  if (n > limit_ || used_ > limit_ - n) return false;
  const uint64_t need = used_ + n;
  if (need > capacity_) {
    const uint64_t ceiling = limit_ > UINT64_MAX - 1023 ? UINT64_MAX : WholeKibibytes(limit_);
    if (!Resize(std::max(WholeKibibytes(need), std::min(capacity_ * 2, ceiling)))) return false;
  } else if (capacity_ > kShrinkAbove && need < kShrinkTo) {
    Resize(kShrinkTo);  // keeps the larger room if memory runs out
  }
  if (n == 0) return true;
  const uint64_t tail = (head_ + used_) % capacity_;
  const uint64_t first = std::min(n, capacity_ - tail);
  std::memcpy(data_ + tail, bytes, first);
  if (n > first) std::memcpy(data_, bytes + first, n - first);
  used_ = need;
  return true;
}

std::span<const uint8_t> CSendRing::Front() const {
  if (used_ == 0) return {};
  return {data_ + head_, std::min(used_, capacity_ - head_)};
}

void CSendRing::Consume(uint64_t n) {
  if (n == 0 || n > used_) return;
  head_ = (head_ + n) % capacity_;
  used_ -= n;
  if (used_ == 0) head_ = 0;
}

}  // namespace hawser
