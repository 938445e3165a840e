/*
 * Turns PNG bytes, from memory or a file, into RGBA pixels and makes the faded copy for the
 * disabled state. LoadPngFile checks path and size and hands the bytes to DecodePng, which
 * validates them through libpng's simplified API. Both clear *out on failure, so the caller is
 * left with an empty picture instead of an old one.
 */
#include "nuvel/widgets/png_image.h"

#include <png.h>

#include <fstream>
#include <iterator>

#include "platform/files.h"

bool DecodePng(const uint8_t* data, size_t size, TPngImage* out, std::string* error) {
  *out = TPngImage{};
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    png_image_free(&img);
    return false;
  };
  if (!data || size == 0) return fail("empty picture");
  if (!png_image_begin_read_from_memory(&img, data, size)) return fail(img.message);
  // Checked before the pixels are allocated: at 4096x4096 they take 64 MiB.
  if (img.width == 0 || img.height == 0 || img.width > kMaxPngSide || img.height > kMaxPngSide)
    return fail("picture of " + std::to_string(img.width) + "x" + std::to_string(img.height) + " refused");
  // The flags describe the file only until format is overwritten with the wanted output.
  bool palette = (img.format & PNG_FORMAT_FLAG_COLORMAP) != 0;
  bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(size_t(img.width) * img.height * 4);
  if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr)) return fail(img.message);
  out->width = static_cast<int>(img.width);
  out->height = static_cast<int>(img.height);
  out->palette = palette;
  out->hasAlpha = alpha;
  out->rgba = std::move(pixels);
  png_image_free(&img);
  return true;
}

bool LoadPngFile(const std::string& path, TPngImage* out, std::string* error) {
  const std::string native = plat::OsPath(path);
  if (native.empty()) {
    if (error) *error = "bad path";
    *out = TPngImage{};
    return false;
  }
  std::ifstream f(native, std::ios::binary);  // native path
  if (!f) {
    if (error) *error = "cannot open " + path;
    *out = TPngImage{};
    return false;
  }
  // Far more than any picture within the side limit compresses to.
  constexpr std::streamoff kMaxFileBytes = 64 << 20;
  f.seekg(0, std::ios::end);
  std::streamoff len = f.tellg();
  // tellg gives -1 on failure, which the lower bound refuses along with an empty file.
  if (len <= 0 || len > kMaxFileBytes) {
    if (error) *error = "file size refused";
    *out = TPngImage{};
    return false;
  }
  f.seekg(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(len));
  f.read(reinterpret_cast<char*>(bytes.data()), len);
  return DecodePng(bytes.data(), bytes.size(), out, error);
}

TPngImage MakeDisabledImage(const TPngImage& normal) {
  TPngImage d = normal;
  if (d.palette) return d;  // given an opaque transparency table, nothing else changes
  // The colours are not premultiplied, so fading touches just the fourth byte of a pixel: 255
  // becomes 85, 2 becomes 0.
  for (size_t i = 3; i < d.rgba.size(); i += 4) d.rgba[i] = static_cast<uint8_t>(d.rgba[i] / 3);
  d.hasAlpha = true;
  return d;
}
