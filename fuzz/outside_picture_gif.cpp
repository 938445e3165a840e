// The chat boxes' GIF decoder on arbitrary bytes, with the timeline walked as the boxes do.
#include <cstddef>
#include <cstdint>

#include "outside/picture/picture_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TPictureFrames f;
  std::string error;
  if (DecodeGif(data, size, &f, &error)) {
    for (const auto& frame : f.frames)
      if (frame.rgba.size() != static_cast<size_t>(f.width) * f.height * 4) __builtin_trap();
    uint64_t t = 0;
    for (int i = 0; i < 8 && t != UINT64_MAX; ++i) {
      if (f.FrameAt(t) >= f.frames.size()) __builtin_trap();
      t = f.NextChangeAfter(t);
    }
  }
  return 0;
}
