// The chat boxes' JPEG decoder on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "outside/picture/picture_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TPictureFrames f;
  std::string error;
  if (DecodeJpeg(data, size, &f, &error) &&
      f.frames[0].rgba.size() != static_cast<size_t>(f.width) * f.height * 4)
    __builtin_trap();
  return 0;
}
