#pragma once
// The engine's control port as the player control speaks it: requests of two or three big-endian
// words, and replies cut out of the byte stream by their own length (word 0). A receive may hold
// part of a reply or several; every field is checked before it is used, and a reply that cannot
// be a reply leaves the stream out of step, so the caller reconnects.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wavelumen {

inline constexpr uint16_t kVodControlPort = 8088;
inline constexpr uint32_t kVodMediaInfo = 0x5001;
inline constexpr uint32_t kVodProgress = 0x5002;
inline constexpr uint32_t kVodSeek = 0x5003;

inline constexpr std::size_t kMinReply = 8;
inline constexpr std::size_t kMaxReply = 1024;
inline constexpr std::size_t kMediaInfoNameOffset = 84;
inline constexpr std::size_t kMediaInfoHashOffset = 36;
inline constexpr std::size_t kProgressReplyLength = 20;
inline constexpr std::size_t kSeekReplyLength = 16;

std::string VodRequest(uint32_t code);
std::string VodSeekRequest(uint32_t second);

struct VodMediaInfo {
  bool pending = false;  // the engine does not know the media yet
  bool seekable = false;
  uint32_t duration = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rate = 0;
  uint32_t fileSize = 0;
  std::string infoHash;  // 40 hex digits; empty while pending
  std::string name;
};

struct VodProgressInfo {
  bool notReady = false;
  uint32_t playable = 0;
  uint32_t rate = 0;
};

struct VodReply {
  uint32_t code = 0;
  VodMediaInfo media;        // code 0x5001
  VodProgressInfo progress;  // code 0x5002
};

class CVodReplyReader {
 public:
  enum Result { kNeedMore, kReply, kOutOfStep };

  // Takes received bytes; never holds more than one reply's worth beyond what Next consumes.
  void Append(const uint8_t* data, std::size_t size);
  // The next whole reply, if any. kOutOfStep: the bytes cannot be a reply (length outside
  // 8..1024, a length that does not fit the code, a name without its NUL, a bad info-hash);
  // nothing more is read until Reset.
  Result Next(VodReply& reply);
  void Reset();
  std::size_t Buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<uint8_t> buffer_;
  std::size_t start_ = 0;
  bool outOfStep_ = false;
};

// Parses one whole reply of `size` bytes (word 0 equal to size). False when it is malformed.
bool ParseVodReply(const uint8_t* data, std::size_t size, VodReply& reply);

}  // namespace wavelumen
