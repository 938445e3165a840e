// STUN answers as the NAT type probe reads them.
#include <cstddef>
#include <cstdint>

#include "hawser/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hawser::stun::Message m;
  if (hawser::stun::ParseMessage(data, size, &m) && size != hawser::stun::kHeaderSize + m.length)
    __builtin_trap();
  return 0;
}
