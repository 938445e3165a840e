// Building a 10,000-entry list frame and reading every entry back, against appending the same
// bytes to a plain vector and walking them by hand.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "platform/byte_order.h"
#include "testing/median_seconds.h"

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
  while (frame.NextAttributeByType(kType, cursor, v, len)) sum += plat::GetBE32(v);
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
    if (frame.GetNthAttributeByType(n, kType, v, len)) sum += plat::GetBE32(v);
  return sum;
}

uint64_t PlainWalk() {
  std::vector<unsigned char> bytes = {0x2F, 0x01, 0, 0, 0, 1, 0, 0, 0, 10};
  for (int i = 0; i < kEntries; ++i) {
    const uint32_t value = static_cast<uint32_t>(i) * 2654435761u;
    unsigned char attr[10];
    plat::PutLE16(attr, kType);
    plat::PutBE32(attr + 2, 10);
    plat::PutBE32(attr + 6, value);
    bytes.insert(bytes.end(), attr, attr + 10);
  }
  const uint32_t total = static_cast<uint32_t>(bytes.size());
  plat::PutBE32(&bytes[6], total);
  uint64_t sum = 0;
  for (size_t off = 10; off + 6 <= bytes.size();) {
    const uint16_t type = plat::GetLE16(&bytes[off]);
    const uint32_t len = plat::GetBE32(&bytes[off + 2]);
    if (len < 6 || off + len > bytes.size()) break;
    if (type == kType && len == 10) {
      const unsigned char* v = &bytes[off + 6];
      sum += plat::GetBE32(v);
    }
    off += len;
  }
  return sum;
}

}  // namespace

int main() {
  uint64_t a = 0, b = 0, c = 0;
  // Alternate them a few times so that none gets the warm caches alone.
  double codec = 1e9, nth = 1e9, plain = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    codec = std::min(codec, morvex::test::MedianSeconds(kRounds, ViaCodec, a));
    nth = std::min(nth, morvex::test::MedianSeconds(kRounds, ViaNth, c));
    plain = std::min(plain, morvex::test::MedianSeconds(kRounds, PlainWalk, b));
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
