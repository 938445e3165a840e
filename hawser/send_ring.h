#pragma once
// The send side of a connection: bytes queued behind, taken from the front by the dispatcher. A
// ring: the room the front gives up is filled again behind the back, so the queued bytes never
// move while a connection sends steadily (moving them to the front whenever the room behind ran
// out copied each byte about once more).
#include <cstdint>
#include <span>

namespace hawser {

class CSendRing {
 public:
  // `limit`: the most bytes the ring may hold; an append past it is refused.
  explicit CSendRing(uint64_t limit) : limit_(limit) {}
  ~CSendRing();
  CSendRing(const CSendRing&) = delete;
  CSendRing& operator=(const CSendRing&) = delete;

  // False (nothing appended) when the bytes would pass the limit or memory runs out.
  bool Append(const uint8_t* bytes, uint64_t n);
  // The queued bytes that lie back to back from the front: all of them unless they wrap.
  std::span<const uint8_t> Front() const;
  // Drops n bytes from the front when 0 < n <= size; otherwise nothing changes.
  void Consume(uint64_t n);

  uint64_t Size() const { return used_; }
  uint64_t Capacity() const { return capacity_; }
  bool Empty() const { return used_ == 0; }

 private:
  // A new room of `capacity` bytes (at least the size) with the queue at its start.
  bool Resize(uint64_t capacity);

  uint8_t* data_ = nullptr;
  uint64_t head_ = 0;
  uint64_t used_ = 0;
  uint64_t capacity_ = 0;
  uint64_t limit_;
};

}  // namespace hawser
