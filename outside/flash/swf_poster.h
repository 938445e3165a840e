#pragma once
// What the Flash stand-in can show of a movie without a player: the header's frame size, frame
// rate and frame count, and the background colour set before the first frame is shown.
// Compressed movies (CWS) are inflated only up to that first frame and never past 16 MiB;
// LZMA movies (ZWS) give their header only. No vector shapes are drawn.
#include <cstddef>
#include <cstdint>
#include <string>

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
};

constexpr size_t kSwfInflateLimit = 16u << 20;

// False, with `error` set, for what is not a movie header; a damaged body after a good header
// still gives the header.
bool ReadSwfPoster(const uint8_t* data, size_t size, TSwfPoster& out, std::string& error);
