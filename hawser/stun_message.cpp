#include "hawser/stun_message.h"

#include <cstring>

#include "platform/byte_order.h"

namespace hawser::stun {

using plat::GetBE16;
using plat::GetBE32;

namespace {

enum AttributeType : uint16_t {
  kMappedAddress = 0x0001,
  kResponseAddress = 0x0002,
  kChangeRequest = 0x0003,
  kSourceAddress = 0x0004,
  kChangedAddress = 0x0005,
  kUsername = 0x0006,
  kPassword = 0x0007,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kUnknownAttributes = 0x000A,
  kReflectedFrom = 0x000B,
  kXorMappedAddress = 0x0020,
  kXorOnly = 0x0021,
  kServerName = 0x0022,
  kSecondaryAddress = 0x0050,
};

bool ReadAddress(const uint8_t* v, uint16_t n, Address* a) {
  if (n != 8 || v[1] != 1) return false;  // IPv4 only
  a->present = true;
  a->reserved = v[0];
  a->port = GetBE16(v + 2);
  a->address = GetBE32(v + 4);
  return true;
}

bool ReadText(uint16_t n) { return n < 256 && n % 4 == 0; }

bool ReadAttribute(uint16_t type, const uint8_t* v, uint16_t n, Message* m) {
  switch (type) {
    case kMappedAddress:
      return ReadAddress(v, n, &m->mapped);
    case kResponseAddress:
      return ReadAddress(v, n, &m->response);
    case kSourceAddress:
      return ReadAddress(v, n, &m->source);
    case kChangedAddress:
      return ReadAddress(v, n, &m->changed);
    case kReflectedFrom:
      return ReadAddress(v, n, &m->reflected);
    case kXorMappedAddress:
      return ReadAddress(v, n, &m->xorMapped);
    case kSecondaryAddress:
      return ReadAddress(v, n, &m->secondary);
    case kChangeRequest:
      if (n != 4) return false;
      m->hasChangeRequest = true;
      m->changeRequest = GetBE32(v);
      return true;
    case kUsername:
    case kPassword:
    case kServerName:
      return ReadText(n);
    case kMessageIntegrity:
      return n == 20;
    case kErrorCode:
      // Shorter than its fixed part, the reason would have a negative length.
      if (n < 4 || n > 261) return false;
      m->hasErrorCode = true;
      m->errorClass = v[2];
      m->errorNumber = v[3];
      return true;
    case kUnknownAttributes:
      return n % 4 == 0 && n < 18;
    case kXorOnly:
      return true;
    default:
      return type > 0x7FFF;  // comprehension-optional types are skipped
  }
}

bool WalkAttributes(const uint8_t* b, size_t size, bool padded, Message* m) {
  size_t at = kHeaderSize;
  while (at < size) {
    if (size - at < 4) return false;
    const uint16_t type = GetBE16(b + at);
    const uint16_t n = GetBE16(b + at + 2);
    at += 4;
    if (n > size - at) return false;
    if (!ReadAttribute(type, b + at, n, m)) return false;
    at += n;
    const size_t pad = (4 - n % 4) % 4;
    if (padded && pad) {
      if (pad > size - at) return false;
      at += pad;
    }
  }
  return true;
}

}  // namespace

std::vector<uint8_t> BuildBindingRequest(const uint8_t id[16], uint32_t flags) {
  std::vector<uint8_t> m(kHeaderSize + 8);
  plat::PutBE16(m.data(), kBindingRequest);
  plat::PutBE16(m.data() + 2, 8);
  std::memcpy(m.data() + 4, id, 16);
  plat::PutBE16(m.data() + 20, kChangeRequest);
  plat::PutBE16(m.data() + 22, 4);
  plat::PutBE32(m.data() + 24, flags);
  return m;
}

bool ParseMessage(const uint8_t* b, size_t size, Message* out) {
  *out = Message{};
  if (!b || size < kHeaderSize) return false;
  out->type = GetBE16(b);
  out->length = GetBE16(b + 2);
  std::memcpy(out->id, b + 4, 16);
  if (size_t(out->length) + kHeaderSize != size) return false;
  const Message header = *out;
  // Newer servers pad values to 4 bytes, older ones do not: a message that reads one way is
  // taken as it reads.
  if (WalkAttributes(b, size, true, out)) return true;
  *out = header;
  if (WalkAttributes(b, size, false, out)) return true;
  *out = header;
  return false;
}

}  // namespace hawser::stun
