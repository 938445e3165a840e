// A second start hands its command line over as WM_COPYDATA bytes from another process: the
// text is read within cbData, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "showbox/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the declared size's overshoot; the bytes are a copy of their own so
  // that a read past cbData shows.
  if (size == 0) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  plat::COPYDATASTRUCT copy;
  copy.dwData = 1;
  copy.cbData = plat::DWORD(bytes.size());
  copy.lpData = bytes.empty() ? nullptr : bytes.data();
  const std::string text = showbox::CopyDataText(copy);
  if (text.size() > bytes.size() || text.size() > showbox::kMaxCommandBytes) __builtin_trap();
  const std::string clean = showbox::CleanCommandLine(text);
  if (clean.size() > text.size()) __builtin_trap();
  if (!clean.empty() && (clean.front() == ' ' || clean.back() == ' ')) __builtin_trap();
  return 0;
}
