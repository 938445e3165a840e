#pragma once
// The value of the CONTACT attribute 219: the private address, the mapped address and the
// mapped port, each an 8-bit count and that many decimal digits. The numbers are the bytes in
// network order read as little-endian values (port 80 is written 20480).
#include <cstddef>
#include <cstdint>
#include <string>

#include "lanyard/export.h"

namespace lanyard {

struct ContactAddress {
  uint32_t privAddr = 0;  // network order
  uint32_t mapAddr = 0;   // network order
  uint16_t mapPort = 0;   // network order
};

// Exported: the login record carries one too.
LANYARD_API std::string EncodeContactAddress(uint32_t privAddr, uint32_t mapAddr, uint16_t mapPort);
// Fields after one that is cut short or longer than 20 digits are left at 0. Never reads
// beyond `size`.
LANYARD_API ContactAddress DecodeContactAddress(const unsigned char* data, size_t size);

}  // namespace lanyard
