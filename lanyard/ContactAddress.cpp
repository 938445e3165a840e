#include "lanyard/ContactAddress.h"

#include <cstring>

namespace lanyard {
namespace {

uint32_t AsLittleEndian(const void* p, size_t n) {
  unsigned char b[4] = {};
  std::memcpy(b, p, n);
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

void FromLittleEndian(void* p, size_t n, uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  std::memcpy(p, b, n);
}

void Field(std::string& out, uint32_t v) {
  std::string d = std::to_string(v);
  out.push_back(static_cast<char>(d.size()));
  out += d;
}

bool ReadField(const unsigned char* data, size_t size, size_t& pos, uint32_t& v) {
  if (pos >= size) return false;
  size_t n = data[pos++];
  if (n > 20 || n > size - pos) return false;
  uint32_t x = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = data[pos + i];
    if (c < '0' || c > '9') break;
    x = x * 10u + static_cast<uint32_t>(c - '0');
  }
  pos += n;
  v = x;
  return true;
}

}  // namespace

std::string EncodeContactAddress(uint32_t privAddr, uint32_t mapAddr, uint16_t mapPort) {
  std::string out;
  Field(out, AsLittleEndian(&privAddr, 4));
  Field(out, AsLittleEndian(&mapAddr, 4));
  Field(out, AsLittleEndian(&mapPort, 2));
  return out;
}

ContactAddress DecodeContactAddress(const unsigned char* data, size_t size) {
  ContactAddress c;
  if (data == nullptr) return c;
  size_t pos = 0;
  uint32_t v = 0;
  if (!ReadField(data, size, pos, v)) return c;
  FromLittleEndian(&c.privAddr, 4, v);
  if (!ReadField(data, size, pos, v)) return c;
  FromLittleEndian(&c.mapAddr, 4, v);
  if (!ReadField(data, size, pos, v)) return c;
  FromLittleEndian(&c.mapPort, 2, v);
  return c;
}

}  // namespace lanyard
