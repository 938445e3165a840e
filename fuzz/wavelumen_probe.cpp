// A local media file is whatever lies on the disk under a media extension. Built once per probe
// (PROBE_CLASS names it); the file is the input itself.
#include <cstddef>
#include <cstdint>

#include "wavelumen/media_probes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wavelumen::CMemorySource file(data, size);
  wavelumen::PROBE_CLASS probe;
  if (probe.Probe(file) > 1) __builtin_trap();
  return 0;
}
