#pragma once
// The animated-picture object of the chat boxes: a GIF (every frame composed onto the
// canvas) or a JPEG, decoded once per file and shared by every box that shows it. Files
// come from peers, so every size and count is bounded and a broken stream keeps what was
// read before the damage. No toolkit types here: frames are 8-bit RGBA, not premultiplied.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TPictureFrame {
  std::vector<uint8_t> rgba;  // the whole canvas, width * height * 4
  uint32_t delayMs = 0;       // how long it stays (0 for a still picture)
};

struct TPictureFrames {
  int width = 0;
  int height = 0;
  // Times the animation plays: 0 forever; a file without a loop count plays once.
  int plays = 1;
  bool truncated = false;  // the stream broke off or hit a limit; the frames read are kept
  std::vector<TPictureFrame> frames;

  bool Animated() const { return frames.size() > 1; }
  uint64_t CycleMs() const;
  // Index of the frame shown `elapsedMs` after the picture appeared.
  size_t FrameAt(uint64_t elapsedMs) const;
  // Milliseconds after the picture appeared at which the frame next changes after
  // `elapsedMs`; UINT64_MAX when it never does.
  uint64_t NextChangeAfter(uint64_t elapsedMs) const;
};

// Limits for pictures from other people.
inline constexpr int kMaxPictureSide = 2048;
inline constexpr size_t kMaxPictureFrames = 1000;
inline constexpr size_t kMaxComposedBytes = 16u << 20;  // beyond: the first frame alone
inline constexpr size_t kMaxPictureFileBytes = 8u << 20;

// What one kind of picture may take: chat pictures are small, annex pictures on a page are
// larger (a frame up to 4096 x 4096, 64 MiB of composed frames in all).
struct TPictureLimits {
  int maxSide = kMaxPictureSide;
  size_t maxComposedBytes = kMaxComposedBytes;
  size_t maxFileBytes = kMaxPictureFileBytes;
  auto operator<=>(const TPictureLimits&) const = default;
};
inline constexpr TPictureLimits kChatPictureLimits{};
inline constexpr TPictureLimits kAnnexPictureLimits{4096, 64u << 20, 16u << 20};
// Pixels the LZW stream may deliver in all (a few KiB of codes can expand to billions).
inline constexpr uint64_t kMaxDecodedPixels = 64u << 20;
// Frames with a shorter delay are shown for kDefaultDelayMs, as browsers do.
inline constexpr uint32_t kShortestDelayMs = 20;
inline constexpr uint32_t kDefaultDelayMs = 100;

// Decoders of whole files' bytes: false with *error when not even one frame was read.
bool DecodeGif(const uint8_t* data, size_t size, TPictureFrames* out, std::string* error,
               const TPictureLimits& limits = kChatPictureLimits);
bool DecodeJpeg(const uint8_t* data, size_t size, TPictureFrames* out, std::string* error,
                const TPictureLimits& limits = kChatPictureLimits);

class CPictureObject {
 public:
  // Loads a picture file (a native path; GIF or JPEG told apart by content). Files already
  // decoded and unchanged on disk are taken from the cache. False with Error() set on any
  // failure; never throws.
  bool Load(const std::string& path, const TPictureLimits& limits = kChatPictureLimits);

  const std::shared_ptr<const TPictureFrames>& Frames() const { return frames_; }
  const std::string& Error() const { return error_; }
  int Width() const { return frames_ ? frames_->width : 0; }
  int Height() const { return frames_ ? frames_->height : 0; }

  // Pictures decoded and still in use somewhere (tests of the sharing).
  static size_t CachedFiles();

 private:
  std::shared_ptr<const TPictureFrames> frames_;
  std::string error_;
};
