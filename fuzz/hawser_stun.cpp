// STUN answers as the NAT type probe reads them, with the lines a refused one leaves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hawser/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hawser::stun::Message m;
  std::vector<std::string> why;
  const bool read = hawser::stun::ParseMessage(data, size, &m, &why);
  if (read && size != hawser::stun::kHeaderSize + m.length) __builtin_trap();
  // A refused message always says why; one that reads says nothing.
  if (read != why.empty()) __builtin_trap();
  return 0;
}
