// Command lines reach the programs from web pages and other processes ("-weburl", forwarded
// command lines), so their splitting must hold up against any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/src/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (bool program : {true, false}) {
    std::size_t total = 0;
    for (const auto& arg : plat::internal::SplitArgs(line, program)) total += arg.size();
    // Splitting only removes blanks, quotes and escaping backslashes; it never adds bytes.
    if (total > size) __builtin_trap();
  }
  return 0;
}
