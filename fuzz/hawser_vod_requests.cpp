// What a player sends to the play control port, framed as the server frames it: whole requests
// are taken from the front, anything that cannot be one closes the player.
#include <cstddef>
#include <cstdint>

#include "hawser/vod_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  for (;;) {
    hawser::VodRequest r;
    const int used = hawser::ReadVodRequest(data + at, size - at, r);
    if (used <= 0) break;
    if ((used != 8 && used != 12) || static_cast<size_t>(used) > size - at) __builtin_trap();
    if (r.code != hawser::kVodMediaInfo && r.code != hawser::kVodProgress && r.code != hawser::kVodSeek)
      __builtin_trap();
    at += static_cast<size_t>(used);
  }
  return 0;
}
