// Registry hive files come from disk, where another process or a crash may have left anything.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/src/registry_hive.h"

namespace {
void ParseAndRoundTrip(const uint8_t* data, size_t size) {
  plat::internal::Hive hive;
  std::string error;
  if (!plat::internal::ParseHive(data, size, hive, error)) return;
  // What parses must store and parse back to the same keys.
  std::string again = plat::internal::SerializeHive(hive);
  plat::internal::Hive second;
  if (!plat::internal::ParseHive(reinterpret_cast<const uint8_t*>(again.data()), again.size(), second,
                                 error) ||
      second.keys.size() != hive.keys.size())
    __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseAndRoundTrip(data, size);
  // The checksum stops almost every mutation at the door; a copy with a matching checksum lets
  // the fuzzer reach the structure behind it.
  if (size >= 4) {
    std::vector<uint8_t> fixed(data, data + size);
    plat::PutLE32(fixed.data() + size - 4, plat::internal::HiveCrc(fixed.data(), size - 4));
    ParseAndRoundTrip(fixed.data(), fixed.size());
  }
  return 0;
}
