#pragma once
// Fixed-width fields in a stated byte order, read and written a byte at a time, so that records
// never depend on the host's order or alignment. The one set for every codec in the tree.
#include <cstdint>
#include <cstring>

namespace plat {

inline uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t GetLE64(const uint8_t* p) { return uint64_t(GetLE32(p)) | uint64_t(GetLE32(p + 4)) << 32; }

inline uint16_t GetBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t GetBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t GetBE64(const uint8_t* p) { return uint64_t(GetBE32(p)) << 32 | GetBE32(p + 4); }

// Addresses and ports kept in network order, as the socket layer holds them (in_addr, sin_port):
// the bytes as they stand.
inline uint16_t GetNetOrder16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t GetNetOrder32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  PutLE16(p, uint16_t(v));
  PutLE16(p + 2, uint16_t(v >> 16));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  PutLE32(p, uint32_t(v));
  PutLE32(p + 4, uint32_t(v >> 32));
}

inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  PutBE16(p, uint16_t(v >> 16));
  PutBE16(p + 2, uint16_t(v));
}
inline void PutBE64(uint8_t* p, uint64_t v) {
  PutBE32(p, uint32_t(v >> 32));
  PutBE32(p + 4, uint32_t(v));
}

// Appending to a growing record (std::string or std::vector<uint8_t>).
namespace detail {
template <auto Put, int N, typename Bytes, typename Value>
void Append(Bytes& out, Value v) {
  uint8_t b[N];
  Put(b, v);
  out.insert(out.end(), b, b + N);
}
}  // namespace detail

template <typename Bytes>
void AppendLE16(Bytes& out, uint16_t v) {
  detail::Append<PutLE16, 2>(out, v);
}
template <typename Bytes>
void AppendLE32(Bytes& out, uint32_t v) {
  detail::Append<PutLE32, 4>(out, v);
}
template <typename Bytes>
void AppendBE16(Bytes& out, uint16_t v) {
  detail::Append<PutBE16, 2>(out, v);
}
template <typename Bytes>
void AppendBE32(Bytes& out, uint32_t v) {
  detail::Append<PutBE32, 4>(out, v);
}

}  // namespace plat
