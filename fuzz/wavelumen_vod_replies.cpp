// The engine's replies reach the control over a socket any local process could answer on.
#include <cstddef>
#include <cstdint>

#include "wavelumen/vod_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the receive size, so replies arrive split and run together.
  const std::size_t step = std::size_t(data[0] % 64) + 1;
  wavelumen::CVodReplyReader reader;
  for (std::size_t at = 1; at < size; at += step) {
    const std::size_t n = size - at < step ? size - at : step;
    reader.Append(data + at, n);
    wavelumen::VodReply reply;
    while (reader.Next(reply) == wavelumen::CVodReplyReader::kReply) {
      if (reply.media.name.size() > wavelumen::kMaxReply) __builtin_trap();
    }
    if (reader.Buffered() > 2 * wavelumen::kMaxReply + step) __builtin_trap();
  }
  return 0;
}
