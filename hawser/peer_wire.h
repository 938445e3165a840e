#pragma once
// Byte formats of the peer wire: the two greetings and the length-prefixed messages after them.
// Pure functions over received bytes, so that the connection's reader and the fuzzer share them.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "hawser/metainfo.h"
#include "hawser/piece_buffer.h"

namespace hawser::wire {

constexpr uint32_t kOwnGreetingSize = 63, kStandardGreetingSize = 68;
constexpr uint32_t kOwnIdOffset = 43, kStandardIdOffset = 48;
constexpr uint32_t kOwnHashOffset = 23, kStandardHashOffset = 28;
constexpr char kOwnName[] = "Rivlo protocol";
constexpr char kStandardName[] = "BitTorrent protocol";

enum MessageId : uint8_t {
  kChoke = 0,
  kUnchoke = 1,
  kInterested = 2,
  kNotInterested = 3,
  kHave = 4,
  kBitfield = 5,
  kRequest = 6,
  kPiece = 7,
  kCancel = 8,
  kMetainfoRequest = 9,
  kMetainfo = 10,
  kReliableControl = 11,
  kSendGreeting = 12,
  kRefusal = 14,
};

// The largest message body (the n of its length field): the metainfo copy with its id byte.
constexpr uint32_t kLargestMessage = static_cast<uint32_t>(kMetainfoCopyLimit) + 1;
constexpr uint32_t kPieceHeader = 9;  // id, piece index, offset
constexpr uint32_t kRequestMessageSize = 17;

enum class Greeting {
  kIncomplete,  // a greeting so far; wait for more
  kOwn,
  kStandard,
  kNone,  // not a greeting: the stream is dropped
};
// What the bytes at the front of a stream in its greeting phase are.
Greeting RecogniseGreeting(const uint8_t* bytes, uint64_t size);

enum class Frame {
  kIncomplete,  // wait for more bytes
  kKeepAlive,
  kMessage,  // hand it on
  kIgnored,  // well-formed, but nothing this peer may say to us: drop it
  kBad,      // a length no message of its id has: the connection ends
};
// The message at the front of `bytes`; `*total` gets its size with the length field.
// `ownClient`: the peer runs this program (its own ids mean something).
Frame NextFrame(const uint8_t* bytes, uint64_t size, bool ownClient, uint32_t* total);

inline uint32_t ReadBig32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void WriteBig32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A whole message: length field, id and the 32-bit big-endian `words`, then `tail`.
std::vector<uint8_t> MakeMessage(uint8_t id, std::initializer_list<uint32_t> words = {},
                                 const uint8_t* tail = nullptr, uint32_t tailLength = 0);
// The 17-byte request for `length` bytes at `offset` of `piece`.
std::vector<uint8_t> MakeRequest(uint32_t piece, uint32_t offset, uint32_t length);

}  // namespace hawser::wire
