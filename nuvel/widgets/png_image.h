#pragma once
// PNG pictures as the button kit keeps them: decoded to 8-bit RGBA (not premultiplied),
// with what the file said about its colour type, so that the faded copy of a picture can
// follow the picture's kind. No toolkit types here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TPngImage {
  int width = 0;
  int height = 0;
  bool palette = false;       // colour-mapped in the file
  bool hasAlpha = false;      // an alpha channel or a transparency table
  std::vector<uint8_t> rgba;  // width * height * 4

  bool Empty() const { return width == 0 || height == 0; }
};

// Largest picture accepted, in either direction.
inline constexpr int kMaxPngSide = 4096;

// Decodes a PNG file's bytes; false (and *error set) for anything that is not a complete,
// valid PNG picture within the size limit.
bool DecodePng(const uint8_t* data, size_t size, TPngImage* out, std::string* error);
// Reads and decodes a file (a path text as the platform takes it).
bool LoadPngFile(const std::string& path, TPngImage* out, std::string* error);

// The disabled state's picture: a palette picture stays as it is; any other is drawn at a
// third of its opacity (a picture without alpha counts as fully opaque).
TPngImage MakeDisabledImage(const TPngImage& normal);
