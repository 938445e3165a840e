/*
 * Turns IPv4 addresses, ports and the sender's location into counted digit strings and back. Both
 * record types build on the same pair of number routines, and the location record wraps each
 * address in a block with its own length byte. Decoders fill a local copy and assign it only at
 * the end, so a failed read leaves the object as it was.
 */
#include "lanyard/AddressInfo.h"

#include <cstring>

#include "platform/byte_order.h"

namespace {

// The unsigned value of `n` bytes in memory order read as a little-endian number.
uint32_t LittleEndianValue(const void* p, size_t n) {
  unsigned char b[4] = {};
  memcpy(b, p, n);
  return plat::GetLE32(b);
}

// Keeps the low `n` bytes, with `n` at most 4: 65537 stored into a two-byte port becomes 1.
void StoreLittleEndian(void* p, size_t n, uint32_t value) {
  unsigned char b[4];
  plat::PutLE32(b, value);
  memcpy(p, b, n);
}

}  // namespace

// Port 16000 lies in memory as 3E 80, which reads as 0x803E, so a count byte of 5 and "32830" are
// appended.
void lanyard::AppendWireNumber(std::string& out, const void* field, size_t fieldSize) {
  const std::string digits = std::to_string(LittleEndianValue(field, fieldSize));
  out.push_back(static_cast<char>(digits.size()));
  out += digits;
}

bool lanyard::ReadWireNumber(const unsigned char* data, size_t size, size_t& pos, void* field,
                             size_t fieldSize) {
  if (pos >= size) return false;
  const size_t n = data[pos];
  // `pos < size` holds here, so `size - pos - 1` cannot wrap below zero.
  if (n > address_info::kMaxDigits || n > size - pos - 1) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = data[pos + 1 + i];
    if (c < '0' || c > '9') break;
    v = v * 10u + static_cast<uint32_t>(c - '0');  // wraps modulo 2^32
  }
  // Skips all `n` counted bytes even if a non-digit ended the loop early; a count of 0 stores 0.
  pos += 1 + n;
  StoreLittleEndian(field, fieldSize, v);
  return true;
}

void address_info::Encode(std::string& out) const {
  lanyard::AppendWireNumber(out, &addr, sizeof addr);
  lanyard::AppendWireNumber(out, &port, sizeof port);
}

bool address_info::Decode(const unsigned char* data, size_t size, size_t* used) {
  if (data == nullptr) return false;
  size_t pos = 0;
  address_info got;
  if (!lanyard::ReadWireNumber(data, size, pos, &got.addr, sizeof got.addr) ||
      !lanyard::ReadWireNumber(data, size, pos, &got.port, sizeof got.port))
    return false;
  *this = got;
  if (used) *used = pos;
  return true;
}

void src_location_info::SetName(const char* text) {
  memset(name, 0, sizeof name);
  if (text == nullptr) return;
  // At most 15 characters are copied over the zeroed array, so the last byte stays the terminator.
  strncpy(name, text, kMaxName);
}

bool src_location_info::Encode(std::string& out) const {
  std::string bytes;
  const size_t nameLen = strnlen(name, kMaxName);
  bytes.push_back(static_cast<char>(kind));
  bytes.push_back(static_cast<char>(nameLen));
  bytes.append(name, nameLen);
  for (const address_info* block : {&publicAddr, &serverAddr}) {
    std::string wire;
    block->Encode(wire);
    // The length byte counts too: the whole record must fit.
    if (bytes.size() + 1 + wire.size() > kMaxEncoded) return false;
    bytes.push_back(static_cast<char>(wire.size()));
    bytes += wire;
  }
  out += bytes;
  return true;
}

bool src_location_info::Decode(const unsigned char* data, size_t size) {
  if (data == nullptr || size < 2) return false;
  src_location_info got;
  size_t pos = 0;
  got.kind = data[pos++];
  const size_t nameLen = data[pos++];
  if (nameLen > kMaxName || nameLen > size - pos) return false;
  memcpy(got.name, data + pos, nameLen);
  pos += nameLen;
  for (address_info* block : {&got.publicAddr, &got.serverAddr}) {
    if (pos >= size) return false;
    const size_t blockLen = data[pos++];
    if (blockLen > size - pos) return false;
    // The numbers must lie inside their block.
    if (!block->Decode(data + pos, blockLen)) return false;
    // Moves by the block's stated length, so bytes behind its two numbers are skipped.
    pos += blockLen;
  }
  *this = got;
  return true;
}
