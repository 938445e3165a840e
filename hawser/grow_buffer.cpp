#include "hawser/grow_buffer.h"

#include <algorithm>
#include <cstring>

namespace hawser {

namespace {
constexpr uint64_t kShrinkAbove = 524288, kShrinkTo = 262144;

uint64_t WholeKibibytes(uint64_t n) { return (n + 1023) & ~uint64_t(1023); }
}  // namespace

// Growth at least doubles the capacity, so that a third of it or more is free whenever the queue
// moves to the front: growing by exactly what an append needed moved the whole queue on nearly
// every append of a connection that sends steadily, which made the sending quadratic.
bool CGrowBuffer::Append(const uint8_t* bytes, uint64_t n) {
  if (n > limit_ || used_ > limit_ - n) return false;
  const uint64_t need = used_ + n;
  // Never more than the limit needs, rounded up, unless the append itself needs it.
  const uint64_t ceiling = limit_ > UINT64_MAX - 1023 ? UINT64_MAX : WholeKibibytes(limit_);
  const uint64_t grown = std::max(WholeKibibytes(need), std::min(capacity_ * 2, ceiling));
  // A burst once made it large; give the memory back when little is queued.
  const bool shrink = capacity_ >= need && capacity_ > kShrinkAbove && need < kShrinkTo;
  // Little room would be left behind the queue once moved to the front: it would move again
  // after a few more bytes.
  const bool crowded = head_ + need > capacity_ && need > capacity_ / 3 * 2;
  uint64_t wanted = capacity_;
  if (shrink)
    wanted = kShrinkTo;
  else if (capacity_ < need || crowded)
    wanted = grown;
  if (head_ > 0 && (wanted != capacity_ || head_ + need > capacity_)) {
    std::memmove(data_, data_ + head_, used_);
    head_ = 0;
  }
  if (wanted != capacity_) {
    void* p = std::realloc(data_, wanted);
    if (p != nullptr) {
      data_ = static_cast<uint8_t*>(p);
      capacity_ = wanted;
    } else if (need > capacity_) {
      return false;
    }
  }
  if (n > 0) std::memcpy(data_ + head_ + used_, bytes, n);
  used_ = need;
  return true;
}

void CGrowBuffer::Consume(uint64_t n) {
  if (n == 0 || n > used_) return;
  head_ += n;
  used_ -= n;
  if (used_ == 0) head_ = 0;
}

}  // namespace hawser
