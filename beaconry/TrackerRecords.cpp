/*
 * Writes the reader's report and reads peer records in a byte layout where names and addresses
 * each follow a length byte. Decoding checks each length against the bytes left before it reads,
 * and checks the numbers of an address before the address type decodes them.
 */
#include "beaconry/TrackerRecords.h"

#include "platform/byte_order.h"

namespace beaconry {

namespace {

// Low byte first: 0x01020304 becomes 04 03 02 01.
void AppendLE32(std::string& out, uint32_t value) {
  unsigned char b[4];
  plat::PutLE32(b, value);
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}

// The address text form with its own length byte in front.
void AppendAddress(std::string& out, const address_info& addr) {
  std::string wire;
  addr.Encode(wire);
  out.push_back(static_cast<char>(wire.size()));
  out += wire;
}

// The layer's decoder takes numbers modulo 2^32; a peer's address must fit as written.
bool NumberFits(const unsigned char* data, size_t size, size_t& pos, uint64_t limit) {
  if (pos >= size) return false;
  const size_t n = data[pos];
  // The check above keeps size - pos - 1 from wrapping below zero.
  if (n > address_info::kMaxDigits || n > size - pos - 1) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = data[pos + 1 + i];
    // The digits before a foreign character count, so "12x" is 12, yet pos still moves past all n
    // bytes.
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so value cannot overflow 64 bits. Port 65536 passes as 6553 and
    // fails on its last digit.
    if (value > limit) return false;
  }
  pos += 1 + n;
  return true;
}

// An address of exactly `size` bytes.
std::optional<address_info> DecodeAddress(const unsigned char* data, size_t size) {
  size_t pos = 0;
  // Both calls share pos: the address number comes first, then the port.
  if (!NumberFits(data, size, pos, UINT32_MAX) || !NumberFits(data, size, pos, UINT16_MAX))
    return std::nullopt;
  address_info addr;
  size_t used = 0;
  if (!addr.Decode(data, size, &used)) return std::nullopt;
  return addr;
}

}  // namespace

std::string ReaderRecord::Encode() const {
  std::string out;
  AppendLE32(out, value1);
  AppendLE32(out, value2);
  AppendLE32(out, value3);
  AppendLE32(out, userId);
  AppendAddress(out, mapAddr);
  const std::string cut = name.substr(0, kMaxName);
  out.push_back(static_cast<char>(cut.size()));
  out += cut;
  out.push_back(static_cast<char>(value4));
  AppendAddress(out, mediaAddr);
  return out;
}

std::optional<PeerRecord> DecodePeerRecord(const unsigned char* data, size_t size) {
  if (data == nullptr || size < 2) return std::nullopt;
  const size_t n = data[0];
  if (n > kMaxName || size < n + 2) return std::nullopt;
  const size_t m = data[1 + n];
  // With a name of 3 and an address of 8 bytes the record needs 13 bytes; a 14th would be the
  // length of the second address.
  if (size < n + m + 2) return std::nullopt;
  PeerRecord record;
  record.name.assign(reinterpret_cast<const char*>(data + 1), n);
  auto first = DecodeAddress(data + 2 + n, m);
  if (!first) return std::nullopt;
  record.first = *first;
  const size_t rest = n + m + 2;
  if (size > rest) {
    const size_t k = data[rest];
    // A second address that is cut short or unreadable is left empty, and the record still counts.
    if (size - rest - 1 >= k) record.second = DecodeAddress(data + rest + 1, k);
  }
  return record;
}

}  // namespace beaconry
