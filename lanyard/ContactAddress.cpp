/*
 * Writes and reads three address numbers in one fixed order through shared wire-number helpers, so
 * the encoder and the decoder must change together.
 */
#include "lanyard/ContactAddress.h"

#include "lanyard/AddressInfo.h"

namespace lanyard {

std::string EncodeContactAddress(uint32_t privAddr, uint32_t mapAddr, uint16_t mapPort) {
  std::string out;
  AppendWireNumber(out, &privAddr, sizeof privAddr);
  AppendWireNumber(out, &mapAddr, sizeof mapAddr);
  AppendWireNumber(out, &mapPort, sizeof mapPort);
  return out;
}

ContactAddress DecodeContactAddress(const unsigned char* data, size_t size) {
  ContactAddress c;
  if (data == nullptr) return c;
  size_t pos = 0;
  // `pos` runs on through the reads, and the chain stops at the first failure.
  if (ReadWireNumber(data, size, pos, &c.privAddr, sizeof c.privAddr) &&
      ReadWireNumber(data, size, pos, &c.mapAddr, sizeof c.mapAddr))
    ReadWireNumber(data, size, pos, &c.mapPort, sizeof c.mapPort);
  return c;
}

}  // namespace lanyard
