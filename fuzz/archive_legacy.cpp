// Shrink, reduce (factors 1 to 4) and implode on arbitrary bytes; the first byte picks the
// decoder and the implode flags.
#include <cstddef>
#include <cstdint>

#include "freshet/archive/akw_legacy.h"

namespace {
struct NullSink : akw::IByteSink {
  int Write(const uint8_t*, size_t) override { return akw::kDecodeOk; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  akw::CMemorySource src(data + 1, size - 1);
  NullSink sink;
  const uint64_t limit = 1 << 20;
  switch (pick % 6) {
    case 0:
      akw::Unshrink(src, sink, limit);
      break;
    case 1:
    case 2:
    case 3:
    case 4:
      akw::Unreduce(src, sink, pick % 6, limit);
      break;
    default:
      akw::Explode(src, sink, uint16_t((pick >> 3) & 6), limit);
      break;
  }
  return 0;
}
