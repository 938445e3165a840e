/*
 * Turns the tunnel records into bytes and back. Addresses and ports are copied as they lie in
 * memory, being in network order already, while the other 16- and 32-bit numbers go through the
 * big-endian helpers. Encoders for the variable records append to the caller's string; decoders
 * check pointer and size before reading and leave the record unchanged on failure.
 */
#include "lanyard/P2PRecords.h"

#include <cstring>

#include "platform/byte_order.h"

namespace {

using plat::AppendBE16;
using plat::AppendBE32;
using plat::GetBE16;
using plat::GetBE32;

// Network-order fields travel as stored.
template <typename T>
void PutRaw(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <typename T>
T GetRaw(const unsigned char* p) {
  T v;
  // Copied bytewise because fields lie at odd offsets, such as 5 and 11 in p2p_location, where a
  // direct load could be misaligned.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Stops at 15 even if the array holds no NUL, so the length fits its byte and passes the decoder's
// limit.
size_t NameLength(const char* name) { return strnlen(name, lanyard::kMaxPeerName); }

// A name travels without a terminator; one with a NUL inside would compare as a shorter name.
bool CleanName(const unsigned char* name, size_t n) { return std::memchr(name, 0, n) == nullptr; }

}  // namespace

void lanyard::CopyPeerName(char (&out)[kMaxPeerName + 1], const char* text) {
  // Zeroing all 16 bytes supplies the terminator, and a null text gives an empty name.
  std::memset(out, 0, sizeof out);
  if (text != nullptr) std::memcpy(out, text, strnlen(text, kMaxPeerName));
}

void p2p_createinfo::Encode(unsigned char (&out)[kWireSize]) const {
  std::memset(out, 0, sizeof out);
  // At most 15 bytes are copied, so byte 15 stays 0 and Decode finds its NUL.
  std::memcpy(out, name, NameLength(name));
  std::memcpy(out + 16, &liaisonAddr, 4);
  std::memcpy(out + 20, &liaisonPort, 2);
  std::memcpy(out + 22, &peerAddr, 4);
  std::memcpy(out + 26, &peerPort, 2);
}

bool p2p_createinfo::Decode(const unsigned char* data, size_t size) {
  // Longer input is accepted and the bytes past 28 are ignored, unlike in the other records.
  if (data == nullptr || size < kWireSize) return false;
  if (std::memchr(data, 0, 16) == nullptr) return false;
  p2p_createinfo got;
  std::memcpy(got.name, data, 16);
  got.name[15] = '\0';
  got.liaisonAddr = GetRaw<uint32_t>(data + 16);
  got.liaisonPort = GetRaw<uint16_t>(data + 20);
  got.peerAddr = GetRaw<uint32_t>(data + 22);
  got.peerPort = GetRaw<uint16_t>(data + 26);
  *this = got;
  return true;
}

void p2p_location::Encode(std::string& out) const {
  const size_t n = NameLength(name);
  // The length byte comes first but the name last: a 5-character name gives 17 + 5 = 22 bytes.
  out.push_back(static_cast<char>(n));
  AppendBE16(out, type);
  AppendBE16(out, kind);
  PutRaw(out, serverAddr);
  PutRaw(out, serverPort);
  PutRaw(out, mapAddr);
  PutRaw(out, mapPort);
  out.append(name, n);
}

bool p2p_location::Decode(const unsigned char* data, size_t size) {
  if (data == nullptr || size < kFixedSize) return false;
  const size_t n = data[0];
  // The fields hold 15 characters; the length byte could say 255.
  if (n > lanyard::kMaxPeerName || size != kFixedSize + n || !CleanName(data + kFixedSize, n)) return false;
  p2p_location got;
  got.type = GetBE16(data + 1);
  got.kind = GetBE16(data + 3);
  got.serverAddr = GetRaw<uint32_t>(data + 5);
  got.serverPort = GetRaw<uint16_t>(data + 9);
  got.mapAddr = GetRaw<uint32_t>(data + 11);
  got.mapPort = GetRaw<uint16_t>(data + 15);
  // `got.name` starts zeroed, so at most 15 copied bytes leave it terminated.
  std::memcpy(got.name, data + kFixedSize, n);
  *this = got;
  return true;
}

void p2p_route_info::Encode(std::string& out) const {
  const size_t n = NameLength(name);
  out.push_back(static_cast<char>(n));
  AppendBE16(out, kind);
  out.append(name, n);
}

bool p2p_route_info::Decode(const unsigned char* data, size_t size) {
  if (data == nullptr || size < kFixedSize) return false;
  const size_t n = data[0];
  if (n > lanyard::kMaxPeerName || size != kFixedSize + n || !CleanName(data + kFixedSize, n)) return false;
  p2p_route_info got;
  got.kind = GetBE16(data + 1);
  std::memcpy(got.name, data + kFixedSize, n);
  *this = got;
  return true;
}

void punch_info::Encode(std::string& out) const {
  AppendBE32(out, 0);
  out.push_back(static_cast<char>(natFlag));
}

bool punch_info::Decode(const unsigned char* data, size_t size) {
  // Exactly 5 bytes; the leading four are skipped without being checked for zero.
  if (data == nullptr || size != kWireSize) return false;
  natFlag = data[4];
  return true;
}

void p2p_address::Encode(std::string& out) const {
  AppendBE32(out, 0);
  AppendBE32(out, index);
  PutRaw(out, addr);
  PutRaw(out, port);
}

bool p2p_address::Decode(const unsigned char* data, size_t size) {
  // Offsets 4, 8 and 12 follow from the zero word, index and address; the port ends at 14.
  if (data == nullptr || size != kWireSize) return false;
  index = GetBE32(data + 4);
  addr = GetRaw<uint32_t>(data + 8);
  port = GetRaw<uint16_t>(data + 12);
  return true;
}

void route_record::Encode(std::string& out) const {
  PutRaw(out, firstAddr);
  PutRaw(out, firstPort);
  PutRaw(out, destAddr);
  PutRaw(out, destPort);
}

bool route_record::Decode(const unsigned char* data, size_t size) {
  // Two packed pairs of 4 + 2 bytes, hence offsets 0, 4, 6 and 10.
  if (data == nullptr || size != kWireSize) return false;
  firstAddr = GetRaw<uint32_t>(data);
  firstPort = GetRaw<uint16_t>(data + 4);
  destAddr = GetRaw<uint32_t>(data + 6);
  destPort = GetRaw<uint16_t>(data + 10);
  return true;
}
