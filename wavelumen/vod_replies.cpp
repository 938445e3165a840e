/*
 * Builds the request messages for the engine's control port and cuts the bytes that come back into
 * typed replies. Received data goes in through Append; Next measures the reply at start_ by its
 * first word, waits until it is whole and hands exactly that many bytes to ParseVodReply. start_
 * moves on only after a good parse, and a bad one sets outOfStep_, which stops both Append and
 * Next until Reset.
 */
#include "wavelumen/vod_replies.h"

#include "platform/byte_order.h"

namespace wavelumen {

using plat::GetBE32;
using plat::PutBE32;

namespace {

bool IsHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Any set bit in the four bytes counts as true, so the byte order of the word does not matter.
bool RawNonZero(const uint8_t* p) { return p[0] | p[1] | p[2] | p[3]; }

}  // namespace

std::string VodRequest(uint32_t code) {
  uint8_t b[8];
  // The length word counts itself: 4 bytes of length plus 4 of code make 8.
  PutBE32(b, 8);
  PutBE32(b + 4, code);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

std::string VodSeekRequest(uint32_t second) {
  uint8_t b[12];
  PutBE32(b, 12);
  PutBE32(b + 4, kVodSeek);
  PutBE32(b + 8, second);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

bool ParseVodReply(const uint8_t* d, std::size_t size, VodReply& reply) {
  // The size test comes first, so both header words are known to be there when they are read.
  if (size < kMinReply || size > kMaxReply || GetBE32(d) != size) return false;
  VodReply r;
  r.code = GetBE32(d + 4);
  switch (r.code) {
    case kVodMediaInfo: {
      // The name runs from offset 84 to a NUL that ends the reply.
      if (size < kMediaInfoNameOffset + 1 || d[size - 1] != 0) return false;
      VodMediaInfo& m = r.media;
      m.pending = RawNonZero(d + 8);
      m.seekable = RawNonZero(d + 12);
      m.duration = GetBE32(d + 16);
      m.width = GetBE32(d + 20);
      m.height = GetBE32(d + 24);
      m.rate = GetBE32(d + 28);
      m.fileSize = GetBE32(d + 32);
      const uint8_t* hash = d + kMediaInfoHashOffset;
      // While the media is pending the hash bytes are neither checked nor copied, and infoHash
      // stays empty.
      if (!m.pending) {
        for (int i = 0; i < 40; ++i) {
          if (!IsHex(hash[i])) return false;
        }
        m.infoHash.assign(reinterpret_cast<const char*>(hash), 40);
      }
      const char* name = reinterpret_cast<const char*>(d + kMediaInfoNameOffset);
      std::size_t n = 0;
      while (name[n] != 0) ++n;  // stops at the final NUL at the latest
      m.name.assign(name, n);
      break;
    }
    case kVodProgress:
      if (size != kProgressReplyLength) return false;
      r.progress.notReady = RawNonZero(d + 8);
      r.progress.playable = GetBE32(d + 12);
      r.progress.rate = GetBE32(d + 16);
      break;
    case kVodSeek:
      if (size != kSeekReplyLength) return false;
      break;
    default:
      break;  // other codes are read past
  }
  // The caller's reply is written only here, so a failed parse leaves it as it was.
  reply = std::move(r);
  return true;
}

void CVodReplyReader::Append(const uint8_t* data, std::size_t size) {
  if (outOfStep_ || size == 0) return;
  // With everything consumed the buffer is simply emptied. Otherwise used bytes are moved out only
  // once 1024 or more have piled up, which avoids shifting the rest after each small reply.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= kMaxReply) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

CVodReplyReader::Result CVodReplyReader::Next(VodReply& reply) {
  if (outOfStep_) return kOutOfStep;
  const std::size_t have = buffer_.size() - start_;
  if (have < 4) return kNeedMore;
  const uint8_t* p = buffer_.data() + start_;
  const uint32_t length = GetBE32(p);
  // Checked before waiting for the body: a length of 5000 would otherwise keep the reader asking
  // for more bytes.
  if (length < kMinReply || length > kMaxReply) {
    outOfStep_ = true;
    return kOutOfStep;
  }
  if (have < length) return kNeedMore;
  if (!ParseVodReply(p, length, reply)) {
    outOfStep_ = true;
    return kOutOfStep;
  }
  start_ += length;
  return kReply;
}

void CVodReplyReader::Reset() {
  buffer_.clear();
  start_ = 0;
  outOfStep_ = false;
}

}  // namespace wavelumen
