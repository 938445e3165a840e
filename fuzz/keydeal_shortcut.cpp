// Shortcut texts come from the settings file, which users edit by hand.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nuvel/keydeal/KeyDealU.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  uint16_t key = 0;
  uint8_t flags = 0;
  if (KeyDealU::ParseShortcut(std::string_view(reinterpret_cast<const char*>(data), size), key, flags)) {
    // A parsed key is a real key code, never the "no key" mark; flags are the seven bits.
    if (key == 0 || key >= KeyDealU::kNoKey || flags >= 128) __builtin_trap();
  }
  return 0;
}
