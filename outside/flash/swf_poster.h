#pragma once
// What the Flash stand-in can show of a movie without a player: the header's frame size, frame
// rate and frame count, and the background colour set before the first frame is shown.
// Compressed movies (CWS) are inflated only up to that first frame and never past 16 MiB;
// LZMA movies (ZWS) give their header only. No vector shapes are drawn: the first bitmap
// defined before the first frame stands for the picture.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TSwfPoster {
  char signature[4] = {};  // "FWS", "CWS" or "ZWS"
  uint8_t version = 0;
  uint32_t fileLength = 0;  // as the header says
  int32_t widthTwips = 0;   // frame size, 1/20 px
  int32_t heightTwips = 0;
  uint16_t frameRate = 0;  // 8.8 fixed point
  uint16_t frameCount = 0;
  bool hasBackground = false;
  uint32_t background = 0xFFFFFF;  // 0xRRGGBB, white without SetBackgroundColor
  bool bodyRead = false;           // the tags were looked at (not for ZWS)
  // The first bitmap (DefineBitsJPEG2/3, DefineBitsLossless/2) before the first frame, 8-bit
  // RGBA, not premultiplied; empty when there is none or it could not be read.
  int bitmapWidth = 0;
  int bitmapHeight = 0;
  std::vector<uint8_t> bitmapRgba;
  bool HasBitmap() const { return !bitmapRgba.empty(); }
};

constexpr size_t kSwfInflateLimit = 16u << 20;
constexpr int kSwfBitmapMaxSide = 4096;

// One bitmap tag's body (the tag code picks the kind); false when it is not one or broken.
bool ReadSwfBitmap(unsigned code, const uint8_t* data, size_t size, TSwfPoster& out);

// False, with `error` set, for what is not a movie header; a damaged body after a good header
// still gives the header.
bool ReadSwfPoster(const uint8_t* data, size_t size, TSwfPoster& out, std::string& error);
