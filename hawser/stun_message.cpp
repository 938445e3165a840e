/*
 * Builds STUN binding requests and reads received datagrams into a Message. ParseMessage checks
 * the header and the total length, then WalkAttributes steps through the attributes and passes
 * each to ReadAttribute, which leaves known types to ReadKnownAttribute and its length checks. One
 * refused attribute ends the reading, and the reasons gather in a list of lines for the caller to
 * log. Since servers differ in padding, the attributes may be walked twice, each time from a
 * Message that holds only the header fields.
 */
#include "hawser/stun_message.h"

#include <cstring>
#include <string>
#include <utility>

#include "platform/byte_order.h"

namespace hawser::stun {

using plat::GetBE16;
using plat::GetBE32;

namespace {

// A type counts as known when AttributeWord has a word for it. A new one needs both that word and
// a case in ReadKnownAttribute; with the word alone, each message that carries it is refused.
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

using Lines = std::vector<std::string>;

// Reads a reserved byte, a family byte (1 is IPv4), a two-byte port and a four-byte address, the
// last two turned to host order. The length is checked first, so no byte beyond the value is
// touched, and `a` changes only on success.
bool ReadAddress(const uint8_t* v, uint16_t n, Address* a, Lines& why) {
  if (n != 8) {
    why.push_back("hdrLen wrong for Address");
    return false;
  }
  if (v[1] != 1) {
    why.push_back(v[1] == 2 ? std::string("ipv6 not supported")
                            : "bad address family: " + std::to_string(v[1]));
    return false;
  }
  a->present = true;
  a->reserved = v[0];
  a->port = GetBE16(v + 2);
  a->address = GetBE32(v + 4);
  return true;
}

// Checks the length only; the text itself is not kept. Lengths 0, 4 and so on up to 252 pass.
bool ReadText(uint16_t n, Lines& why) {
  if (n >= 256) {
    why.push_back("String is too large");
    return false;
  }
  if (n % 4 != 0) {
    why.push_back("Bad length string " + std::to_string(n));
    return false;
  }
  return true;
}

// The word the log names an attribute by.
const char* AttributeWord(uint16_t type) {
  switch (type) {
    case kMappedAddress:
      return "MappedAddress";
    case kResponseAddress:
      return "ResponseAddress";
    case kChangeRequest:
      return "ChangeRequest";
    case kSourceAddress:
      return "SourceAddress";
    case kChangedAddress:
      return "ChangedAddress";
    case kUsername:
      return "Username";
    case kPassword:
      return "Password";
    case kMessageIntegrity:
      return "MessageIntegrity";
    case kErrorCode:
      return "ErrorCode";
    case kUnknownAttributes:
      return "UnknownAttribute";
    case kReflectedFrom:
      return "ReflectedFrom";
    case kXorMappedAddress:
      return "XorMappedAddress";
    case kServerName:
      return "ServerName";
    case kSecondaryAddress:
      return "secondaryAddress";
    // Null tells ReadAttribute that the type is not known. kXorOnly also ends up here, but is
    // accepted before the word is asked for.
    default:
      return nullptr;
  }
}

// False refuses the whole reading, not just this attribute. When a type occurs twice, the later
// value replaces the earlier one.
bool ReadKnownAttribute(uint16_t type, const uint8_t* v, uint16_t n, Message* m, Lines& why) {
  switch (type) {
    case kMappedAddress:
      return ReadAddress(v, n, &m->mapped, why);
    case kResponseAddress:
      return ReadAddress(v, n, &m->response, why);
    case kSourceAddress:
      return ReadAddress(v, n, &m->source, why);
    case kChangedAddress:
      return ReadAddress(v, n, &m->changed, why);
    case kReflectedFrom:
      return ReadAddress(v, n, &m->reflected, why);
    case kXorMappedAddress:
      return ReadAddress(v, n, &m->xorMapped, why);
    case kSecondaryAddress:
      return ReadAddress(v, n, &m->secondary, why);
    case kChangeRequest:
      if (n != 4) {
        why.push_back("hdr length = " + std::to_string(n) + " expecting 4");
        why.push_back("Incorrect size for ChangeRequest");
        return false;
      }
      m->hasChangeRequest = true;
      m->changeRequest = GetBE32(v);
      return true;
    case kUsername:
    case kPassword:
    case kServerName:
      return ReadText(n, why);
    case kMessageIntegrity:
      // Only the length is looked at; nothing is stored in the message.
      if (n == 20) return true;
      why.push_back("MessageIntegrity must be 20 bytes");
      return false;
    case kErrorCode:
      if (n > 261) {
        why.push_back("head on Error too large");
        return false;
      }
      // Shorter than its fixed part, the reason would have a negative length.
      if (n < 4) {
        why.push_back("head on Error too short");
        return false;
      }
      m->hasErrorCode = true;
      // The code is split in two: class 4 and number 1 stand for error 401. The reason text after
      // them is not kept.
      m->errorClass = v[2];
      m->errorNumber = v[3];
      return true;
    case kUnknownAttributes:
      // Takes at most 16 bytes. It adds no reason of its own, so the log shows only the general
      // line from ReadAttribute.
      return n % 4 == 0 && n < 18;
    default:
      return false;
  }
}

bool ReadAttribute(uint16_t type, const uint8_t* v, uint16_t n, Message* m, Lines& why) {
  // Must come before the checks below: the type has no word and lies under 0x8000, so it would be
  // refused as unknown.
  if (type == kXorOnly) return true;
  if (const char* word = AttributeWord(type)) {
    if (ReadKnownAttribute(type, v, n, m, why)) return true;
    why.push_back(std::string("problem parsing ") + word);
    return false;
  }
  if (type > 0x7FFF) return true;  // comprehension-optional types are skipped
  // Type 0x0024 ends the reading here, while 0x8022 was skipped above.
  why.push_back("Unknown attribute: " + std::to_string(type));
  return false;
}

// One reading of the attributes; false with `why` and the count of attributes that did read
// when they do not read this way.
bool WalkAttributes(const uint8_t* b, size_t size, bool padded, Message* m, Lines& why, size_t& read) {
  size_t at = kHeaderSize;
  // `read` goes up only after an attribute was read with its padding, so a failure leaves the
  // count of those before it. A message without attributes is accepted.
  for (read = 0; at < size; ++read) {
    if (size - at < 4) {
      why.push_back("attribute header cut short: " + std::to_string(size - at) + " bytes left");
      return false;
    }
    const uint16_t type = GetBE16(b + at);
    const uint16_t n = GetBE16(b + at + 2);
    at += 4;
    // `at` never passes `size`, so the subtraction cannot wrap, and the value lies wholly inside
    // the buffer before it is read.
    if (n > size - at) {
      why.push_back(
          "claims attribute is larger than size of message (attribute type=" + std::to_string(type) + ")");
      return false;
    }
    if (!ReadAttribute(type, b + at, n, m, why)) return false;
    at += n;
    // A 5-byte value needs 3 bytes of padding; for 8 bytes the outer remainder turns 4 into 0.
    const size_t pad = (4 - n % 4) % 4;
    if (padded && pad) {
      if (pad > size - at) {
        why.push_back("padding runs past the end of the message (attribute type=" + std::to_string(type) +
                      ")");
        return false;
      }
      at += pad;
    }
  }
  return true;
}

}  // namespace

// The result is 28 bytes: a 20-byte header and one change-request attribute, which is present even
// when `flags` is 0.
std::vector<uint8_t> BuildBindingRequest(const uint8_t id[16], uint32_t flags) {
  std::vector<uint8_t> m(kHeaderSize + 8);
  plat::PutBE16(m.data(), kBindingRequest);
  // The length field leaves out the header: 4 bytes of attribute header and 4 of flags.
  plat::PutBE16(m.data() + 2, 8);
  std::memcpy(m.data() + 4, id, 16);
  plat::PutBE16(m.data() + 20, kChangeRequest);
  plat::PutBE16(m.data() + 22, 4);
  plat::PutBE32(m.data() + 24, flags);
  return m;
}

// `b` may be null, and so may `why`, whose earlier lines are kept. After a refusal `out` holds at
// most the header fields.
bool ParseMessage(const uint8_t* b, size_t size, Message* out, Lines* why) {
  *out = Message{};
  Lines lines;
  const auto refuse = [&] {
    if (why) why->insert(why->end(), lines.begin(), lines.end());
    return false;
  };
  if (!b || size < kHeaderSize) {
    lines.push_back("Bad message");
    return refuse();
  }
  out->type = GetBE16(b);
  out->length = GetBE16(b + 2);
  std::memcpy(out->id, b + 4, 16);
  // The datagram must be exactly one message: a length field of 8 calls for 28 bytes, no more and
  // no fewer.
  if (size_t(out->length) + kHeaderSize != size) {
    lines.push_back("Message header length doesn't match message size: " + std::to_string(out->length) +
                    " - " + std::to_string(size));
    return refuse();
  }
  // Kept to wipe what a failed walk had already stored, so fields from the two readings never mix.
  const Message header = *out;
  // Newer servers pad values to 4 bytes, older ones do not: a message that reads one way is
  // taken as it reads. Refused both ways, the reading that got further says why.
  Lines padded;
  size_t paddedRead = 0, plainRead = 0;
  if (WalkAttributes(b, size, true, out, padded, paddedRead)) return true;
  *out = header;
  if (WalkAttributes(b, size, false, out, lines, plainRead)) return true;
  *out = header;
  // On a tie the reasons of the reading without padding are given.
  if (paddedRead > plainRead) lines = std::move(padded);
  return refuse();
}

}  // namespace hawser::stun
