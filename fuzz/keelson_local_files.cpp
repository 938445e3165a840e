// The local paper files on arbitrary bytes: the binary paper-list file (first byte even) and
// "ClientSort.dat" (odd).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "keelson/PaperList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    std::vector<CPaperList::PaperPtr> papers;
    if (ParsePaperListFile(data + 1, size - 1, papers))
      for (const auto& p : papers)
        if (p->texts[0].size() > 255) __builtin_trap();
  } else {
    const auto pairs = ParseClientSort(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    if (pairs.size() > 512) __builtin_trap();
  }
  return 0;
}
