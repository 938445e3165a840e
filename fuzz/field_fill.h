#pragma once
// Fixed-size record fields cut from a fuzzer's input, shared by the targets that fill records.
#include <cstddef>
#include <cstdint>
#include <cstring>

// Takes `size` bytes for a field (zeros when the input ran out).
inline void Fill(char* field, size_t size, const uint8_t*& data, size_t& left) {
  const size_t n = left < size ? left : size;
  std::memset(field, 0, size);
  std::memcpy(field, data, n);
  data += n;
  left -= n;
}
