#pragma once
// Fuzz inputs read as a run of records: an operation byte, a 2-byte big-endian length and that
// many bytes; the last record's length is cut to what is left.
#include <cstddef>
#include <cstdint>

template <typename Handle>
void ForEachOpRecord(const uint8_t* data, size_t size, Handle&& handle) {
  size_t pos = 0;
  while (size - pos >= 3) {
    const uint8_t op = data[pos];
    size_t n = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    if (n > size - pos) n = size - pos;
    handle(op, data + pos, n);
    pos += n;
  }
}
