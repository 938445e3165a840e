// The update list is written by another process (the reader, from names the update server
// sent), so every line must be taken apart without trusting it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "freshet/UpdateListText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& line : freshet::SplitUpdateList(text)) {
    if (line.empty() || line.find('\n') != std::string::npos) __builtin_trap();
    const std::string name = freshet::TargetNameOfLine(line);
    if (name.empty()) continue;
    // A name that reaches the program folder is one plain name inside it.
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
      __builtin_trap();
    freshet::HasZipExtension(name);
  }
  return 0;
}
