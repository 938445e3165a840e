#pragma once
// GIF files written over giflib's encoder: the emoticons drawn at build time and the
// pictures tests feed the decoder (disposals, transparency, interlace, local palettes,
// offsets, loop counts).
#include <cstdint>
#include <string>
#include <vector>

struct TGifFrameSpec {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indices;   // width * height, row by row (interlaced on writing)
  std::vector<uint32_t> palette;  // 0xRRGGBB; a local palette when not empty
  int disposal = 0;               // 0..3
  int transparent = -1;           // palette index, or -1
  int delayCs = 0;                // hundredths of a second
  bool interlace = false;
  bool control = true;  // write a graphic control extension
};

struct TGifSpec {
  int width = 0, height = 0;
  std::vector<uint32_t> palette;  // global palette; may be empty
  int loopCount = -1;             // -1: no loop extension
  std::vector<TGifFrameSpec> frames;
};

// The file's bytes; empty when giflib refused the spec (a palette size must be 2..256).
std::string EncodeGif(const TGifSpec& spec);
