// The button kit's PNG loader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "nuvel/widgets/png_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TPngImage img;
  std::string error;
  if (DecodePng(data, size, &img, &error)) {
    TPngImage d = MakeDisabledImage(img);
    (void)d;
  }
  return 0;
}
