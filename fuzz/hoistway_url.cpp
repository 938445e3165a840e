// Destination addresses of uploads as the caller hands them over: parsing never reads past the
// text, and what it accepts fits the fields that hold it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hoistway/UploadUrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that a read beyond the address is caught.
  auto* copy = new char[size];
  for (size_t i = 0; i < size; ++i) copy[i] = static_cast<char>(data[i]);
  const std::string_view address(copy, size);
  hoistway::UploadUrl url;
  if (hoistway::ParseUploadUrl(address, url)) {
    if (url.host.empty() || url.host.size() > hoistway::kMaxHostLength) __builtin_trap();
    if (url.path.size() > hoistway::kMaxPathLength) __builtin_trap();
    if (url.scheme == hoistway::kSchemeHttp && (url.path.empty() || url.path[0] != '/')) __builtin_trap();
    const std::string encoded = hoistway::EncodeRequestPath(url.path);
    for (unsigned char c : encoded) {
      if (c <= 0x20 || c >= 0x7F) __builtin_trap();
    }
  }
  delete[] copy;
  return 0;
}
