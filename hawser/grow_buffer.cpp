#include "hawser/grow_buffer.h"

#include <cstring>

namespace hawser {

namespace {
constexpr uint64_t kShrinkAbove = 524288, kShrinkTo = 262144;
}

bool CGrowBuffer::Append(const uint8_t* bytes, uint64_t n) {
  if (n > limit_ || used_ > limit_ - n) return false;
  const uint64_t need = used_ + n;
  uint64_t wanted = capacity_;
  if (capacity_ < need)
    wanted = (need + 1023) & ~uint64_t(1023);
  else if (capacity_ > kShrinkAbove && need < kShrinkTo)
    // A burst once made it large; give the memory back when little is queued.
    wanted = kShrinkTo;
  if (head_ > 0 && (wanted != capacity_ || head_ + need > capacity_)) {
    std::memmove(data_, data_ + head_, used_);
    head_ = 0;
  }
  if (wanted != capacity_) {
    void* p = std::realloc(data_, wanted);
    if (p == nullptr) return false;
    data_ = static_cast<uint8_t*>(p);
    capacity_ = wanted;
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
