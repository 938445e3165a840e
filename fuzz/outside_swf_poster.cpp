// Movie files the annexes point at, read for the Flash stand-in's poster.
#include <cstddef>
#include <cstdint>
#include <string>

#include "outside/flash/swf_poster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TSwfPoster poster;
  std::string error;
  ReadSwfPoster(data, size, poster, error);
  return 0;
}
