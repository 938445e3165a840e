#pragma once
// A reference count changed only atomically. A holder adds a reference with AddRef and gives it
// back with Release, which deletes the object when the count reaches 0.
#include <atomic>
#include <cstdint>

class CRefCounted {
 public:
  CRefCounted() = default;
  CRefCounted(const CRefCounted&) = delete;
  CRefCounted& operator=(const CRefCounted&) = delete;

  // Returns the new count.
  virtual int32_t AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  virtual ~CRefCounted() = default;

  // Returns the new count; at 0 the object is gone.
  int32_t Release() {
    int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  int32_t RefCount() const { return refs_.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> refs_{0};
};
