#pragma once
// Growable byte queue of the connections' send and receive sides.
#include <cstdint>
#include <cstdlib>

namespace hawser {

class CGrowBuffer {
 public:
  // `limit`: the most bytes the buffer may hold; an append past it is refused.
  explicit CGrowBuffer(uint64_t limit = UINT64_MAX) : limit_(limit) {}
  virtual ~CGrowBuffer() { std::free(data_); }
  CGrowBuffer(const CGrowBuffer&) = delete;
  CGrowBuffer& operator=(const CGrowBuffer&) = delete;

  // False (nothing appended) when the bytes would pass the limit or memory runs out.
  bool Append(const uint8_t* bytes, uint64_t n);
  // Drops n bytes from the front when 0 < n <= size; otherwise nothing changes.
  void Consume(uint64_t n);
  void Clear() {
    used_ = 0;
    head_ = 0;
  }

  const uint8_t* Data() const { return data_ + head_; }
  uint8_t* Data() { return data_ + head_; }
  uint64_t Size() const { return used_; }
  uint64_t Capacity() const { return capacity_; }
  uint64_t Limit() const { return limit_; }
  bool Empty() const { return used_ == 0; }

 private:
  uint8_t* data_ = nullptr;
  // Consumed bytes are skipped, not moved: the rest moves to the front when room is needed.
  uint64_t head_ = 0;
  uint64_t used_ = 0;
  uint64_t capacity_ = 0;
  uint64_t limit_;
};

}  // namespace hawser
