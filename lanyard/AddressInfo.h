#pragma once
// Peer and server addresses as the request layer, the tunnels and the server link pass them, and
// their wire forms. Addresses and ports are kept in network byte order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lanyard/export.h"

// An IPv4 address and port. Wire form: 8-bit n, n decimal digits of the address, 8-bit m, m
// decimal digits of the port. The numbers are the address's four bytes in network order read as
// a little-endian 32-bit value and the port's two bytes read as a little-endian 16-bit value
// (port 16000 travels as "32830").
struct LANYARD_API address_info {
  uint32_t addr = 0;
  uint16_t port = 0;

  address_info() = default;
  address_info(uint32_t address, uint16_t p) : addr(address), port(p) {}

  // Longest wire form: two length bytes, 10 digits and 5 digits.
  static constexpr size_t kMaxWireSize = 17;
  // A number of more digits than this is not read.
  static constexpr size_t kMaxDigits = 20;

  // Appends the wire form to `out`.
  void Encode(std::string& out) const;
  // Reads the wire form from the start of `data`. False when it is cut short or a number is
  // longer than 20 digits; `used` gets the bytes read. Numbers are taken modulo 2^32; reading
  // stops at the first character that is not a digit.
  bool Decode(const unsigned char* data, size_t size, size_t* used = nullptr);
};

namespace lanyard {

// One number of the address records (also of the CONTACT attribute): an 8-bit count and that many
// decimal digits of a field's bytes in network order read as a little-endian value.
void AppendWireNumber(std::string& out, const void* field, size_t fieldSize);
// Reads one number at `data[pos]` into a field of `fieldSize` bytes and moves `pos` past it.
// False when it is cut short or longer than 20 digits; the field is then left as it was.
bool ReadWireNumber(const unsigned char* data, size_t size, size_t& pos, void* field, size_t fieldSize);

}  // namespace lanyard

// The server through which a peer is reached; all zero means none.
struct LANYARD_API liaison_address {
  uint32_t addr = 0;
  uint16_t port = 0;
};

// The sender's location, carried as attribute 2007 with requests to peers and to other servers,
// so that the receiver can answer.
struct LANYARD_API src_location_info {
  static constexpr size_t kMaxName = 15;
  // Largest encoding the request layer accepts.
  static constexpr size_t kMaxEncoded = 256;

  uint8_t kind = 0;  // the sender's NAT flag
  char name[kMaxName + 1] = {};
  address_info publicAddr;  // as the server sees the sender
  address_info serverAddr;  // the sender's current server

  // Copies at most 15 characters of `text`.
  void SetName(const char* text);
  // kind, name length, name, public block length and block, server block length and block.
  // False when the encoding would pass kMaxEncoded bytes.
  bool Encode(std::string& out) const;
  // False when cut short, when the name is longer than 15 or an address block does not decode.
  bool Decode(const unsigned char* data, size_t size);
};
