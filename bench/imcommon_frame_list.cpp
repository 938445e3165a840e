// Building a 10,000-entry list frame and reading every entry back, against appending the same
// bytes to a plain vector and walking them by hand.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "IMCommon/CommFrame.h"

namespace {

constexpr int kEntries = 10000;
constexpr uint16_t kType = 2003;
constexpr int kRounds = 300;

uint64_t ViaCodec() {
  CCommFrame frame(303, 1);
  for (int i = 0; i < kEntries; ++i) frame.AddU32Attribute(kType, static_cast<uint32_t>(i) * 2654435761u);
  uint64_t sum = 0;
  CCommFrame::Cursor cursor;
  const unsigned char* v = nullptr;
  uint32_t len = 0;
  while (frame.NextAttributeByType(kType, cursor, v, len))
    sum += (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
  return sum;
}

// The same list read the way callers of the codec's own operations do: count, then entry n.
uint64_t ViaNth() {
  CCommFrame frame(303, 1);
  for (int i = 0; i < kEntries; ++i) frame.AddU32Attribute(kType, static_cast<uint32_t>(i) * 2654435761u);
  uint64_t sum = 0;
  const uint16_t count = frame.GetAttributeCount(kType);
  const unsigned char* v = nullptr;
  uint32_t len = 0;
  for (uint16_t n = 0; n < count; ++n)
    if (frame.GetNthAttributeByType(n, kType, v, len))
      sum += (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
  return sum;
}

uint64_t PlainWalk() {
  std::vector<unsigned char> bytes = {0x2F, 0x01, 0, 0, 0, 1, 0, 0, 0, 10};
  for (int i = 0; i < kEntries; ++i) {
    const uint32_t value = static_cast<uint32_t>(i) * 2654435761u;
    const unsigned char attr[10] = {kType & 0xFF,
                                    kType >> 8,
                                    0,
                                    0,
                                    0,
                                    10,
                                    static_cast<unsigned char>(value >> 24),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value)};
    bytes.insert(bytes.end(), attr, attr + 10);
  }
  const uint32_t total = static_cast<uint32_t>(bytes.size());
  bytes[6] = static_cast<unsigned char>(total >> 24);
  bytes[7] = static_cast<unsigned char>(total >> 16);
  bytes[8] = static_cast<unsigned char>(total >> 8);
  bytes[9] = static_cast<unsigned char>(total);
  uint64_t sum = 0;
  for (size_t off = 10; off + 6 <= bytes.size();) {
    const uint16_t type = static_cast<uint16_t>(bytes[off] | (bytes[off + 1] << 8));
    const uint32_t len = (uint32_t{bytes[off + 2]} << 24) | (uint32_t{bytes[off + 3]} << 16) |
                         (uint32_t{bytes[off + 4]} << 8) | bytes[off + 5];
    if (len < 6 || off + len > bytes.size()) break;
    if (type == kType && len == 10) {
      const unsigned char* v = &bytes[off + 6];
      sum += (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
    }
    off += len;
  }
  return sum;
}

template <typename F>
double MedianSeconds(F f, uint64_t& check) {
  std::vector<double> times;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    check += f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  uint64_t a = 0, b = 0, c = 0;
  // Alternate them a few times so that none gets the warm caches alone.
  double codec = 1e9, nth = 1e9, plain = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    codec = std::min(codec, MedianSeconds(ViaCodec, a));
    nth = std::min(nth, MedianSeconds(ViaNth, c));
    plain = std::min(plain, MedianSeconds(PlainWalk, b));
  }
  if (a != b || c != b) {
    fprintf(stderr, "checksums differ\n");
    return 1;
  }
  printf("codec build + cursor read of %d entries: %.1f us\n", kEntries, codec * 1e6);
  printf("codec build + count and n-th entries:    %.1f us\n", nth * 1e6);
  printf("plain vector build + walk:               %.1f us\n", plain * 1e6);
  printf("frame list vs plain walk: %.2f\n", std::max(codec, nth) / plain);
  return 0;
}
