#pragma once
// The tracker's two records: the ReaderRecord this reader reports (request 1402) and the peer
// record of each reader the server lists (reply 1404). Numbers of the ReaderRecord are
// little-endian, unlike the frame.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lanyard/AddressInfo.h"

namespace beaconry {

// Attribute types of the tracker requests.
enum : uint16_t {
  kStatus = 100,
  kPeerRecord = 104,
  kQueryKey = 1006,
  kQueryKey2 = 1007,
  kReaderRecord = 1502,
  kQueryKind = 1503,
};

inline constexpr size_t kMaxName = 15;
inline constexpr size_t kMaxReaderRecord = 255;

struct ReaderRecord {
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  uint32_t value3 = 0;
  uint32_t userId = 0;
  address_info mapAddr;
  std::string name;  // cut to 15 characters when encoded
  uint8_t value4 = 0;
  address_info mediaAddr;

  std::string Encode() const;
};

struct PeerRecord {
  std::string name;
  address_info first;
  std::optional<address_info> second;
};

// One peer record: name length, name (at most 15), address length, address, and an optional
// second address the same way. Empty when the record is cut short, the name is too long or the
// first address does not decode; a second address that does not decode is dropped.
std::optional<PeerRecord> DecodePeerRecord(const unsigned char* data, size_t size);

}  // namespace beaconry
