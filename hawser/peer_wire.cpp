#include "hawser/peer_wire.h"

#include <algorithm>
#include <cstring>

namespace hawser::wire {

namespace {

// Whether the name bytes present so far agree with `name`.
bool NameSoFar(const uint8_t* bytes, uint64_t size, const char* name, uint32_t nameLength) {
  const uint64_t have = std::min<uint64_t>(size - 1, nameLength);
  return std::memcmp(bytes + 1, name, have) == 0;
}

}  // namespace

Greeting RecogniseGreeting(const uint8_t* bytes, uint64_t size) {
  if (size == 0) return Greeting::kIncomplete;
  // A first byte of 14 or 19 read as a message length would claim hundreds of megabytes, so
  // a stream that opens with either must carry the matching name.
  if (bytes[0] == 14) {
    if (!NameSoFar(bytes, size, kOwnName, 14)) return Greeting::kNone;
    return size < kOwnGreetingSize ? Greeting::kIncomplete : Greeting::kOwn;
  }
  if (bytes[0] == 19) {
    if (!NameSoFar(bytes, size, kStandardName, 19)) return Greeting::kNone;
    return size < kStandardGreetingSize ? Greeting::kIncomplete : Greeting::kStandard;
  }
  return Greeting::kNone;
}

Frame NextFrame(const uint8_t* bytes, uint64_t size, bool ownClient, uint32_t* total) {
  if (size < 4) return Frame::kIncomplete;
  const uint32_t n = ReadBig32(bytes);
  if (n == 0) {
    *total = 4;
    return Frame::kKeepAlive;
  }
  if (n > kLargestMessage) return Frame::kBad;
  *total = n + 4;
  if (size < 5) return Frame::kIncomplete;
  // The length is judged as soon as the id is known, not once the whole message is in.
  bool fits = true;
  bool ignored = false;
  switch (bytes[4]) {
    case kChoke:
    case kUnchoke:
    case kInterested:
    case kNotInterested:
      fits = n == 1;
      break;
    case kHave:
      fits = n == 5;
      break;
    case kBitfield:
      fits = n >= 2;  // the task compares the byte count with its own bitfield
      break;
    case kRequest:
    case kCancel:
      fits = n == 13;
      break;
    case kPiece:
      fits = n > kPieceHeader && n <= kPieceHeader + kBlockSize;
      break;
    case kMetainfoRequest:
      // From a standard peer this id is its DHT port, which the engine does not use.
      ignored = !ownClient;
      fits = !ownClient || n == 21;
      break;
    case kMetainfo:
      ignored = !ownClient;
      break;
    case kSendGreeting:
    case kRefusal:
      // From a standard peer 14 is "have all", which a zero reserved field never invites.
      ignored = !ownClient;
      fits = !ownClient || n == 1;
      break;
    default:
      ignored = true;  // ids the engine never acts on
      break;
  }
  if (!fits) return Frame::kBad;
  if (size < *total) return Frame::kIncomplete;
  return ignored ? Frame::kIgnored : Frame::kMessage;
}

std::vector<uint8_t> MakeMessage(uint8_t id, std::initializer_list<uint32_t> words, const uint8_t* tail,
                                 uint32_t tailLength) {
  const uint32_t n = 1 + 4 * static_cast<uint32_t>(words.size()) + (tail ? tailLength : 0);
  std::vector<uint8_t> m(4 + static_cast<size_t>(n));
  WriteBig32(m.data(), n);
  m[4] = id;
  size_t at = 5;
  for (uint32_t w : words) {
    WriteBig32(m.data() + at, w);
    at += 4;
  }
  if (tail && tailLength) std::memcpy(m.data() + at, tail, tailLength);
  return m;
}

std::vector<uint8_t> MakeRequest(uint32_t piece, uint32_t offset, uint32_t length) {
  return MakeMessage(kRequest, {piece, offset, length});
}

}  // namespace hawser::wire
