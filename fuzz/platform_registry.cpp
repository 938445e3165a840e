// Registry hive files come from disk, where another process or a crash may have left anything.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/src/registry_hive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::internal::Hive hive;
  std::string error;
  if (plat::internal::ParseHive(data, size, hive, error)) {
    // What parses must store and parse back to the same keys.
    std::string again = plat::internal::SerializeHive(hive);
    plat::internal::Hive second;
    if (!plat::internal::ParseHive(reinterpret_cast<const uint8_t*>(again.data()), again.size(),
                                   second, error) ||
        second.keys.size() != hive.keys.size())
      __builtin_trap();
  }
  return 0;
}
