/*
 * Turns a TGifSpec into GIF bytes by driving giflib's encoder, which writes through WriteToString
 * into a string. Records go out in the order the format demands: screen and global palette, loop
 * extension, then control block, descriptor and lines for each frame. The flag ok carries the
 * first failure past the remaining steps to the close, and the result is then empty.
 */
#include "outside/picture/gif_writer.h"

#include <gif_lib.h>

#include <memory>

#include "outside/picture/gif_interlace.h"

namespace {

int WriteToString(GifFileType* gif, const GifByteType* buf, int len) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(buf), len);
  // giflib treats any count other than len as a failed write.
  return len;
}

struct MapFree {
  void operator()(ColorMapObject* m) const { GifFreeMapObject(m); }
};
using MapPtr = std::unique_ptr<ColorMapObject, MapFree>;

// giflib takes only powers of two, so the table is rounded up and padded with black: 5 colours
// become 8 entries, the last 3 black. An empty list gives null, which giflib reads as no palette.
MapPtr MakeMap(const std::vector<uint32_t>& colours) {
  if (colours.empty()) return nullptr;
  int count = 2;
  while (count < static_cast<int>(colours.size())) count *= 2;
  MapPtr map(GifMakeMapObject(count, nullptr));
  if (!map) return nullptr;
  for (int i = 0; i < count; ++i) {
    uint32_t c = i < static_cast<int>(colours.size()) ? colours[i] : 0;
    map->Colors[i] = {static_cast<GifByteType>(c >> 16), static_cast<GifByteType>(c >> 8),
                      static_cast<GifByteType>(c)};
  }
  return map;
}

// giflib 5.2 keeps a copy of a frame's local palette, forgets it (without freeing) at the next
// frame that has none, and does not free it on closing.
void DropLocalPalette(GifFileType* gif) {
  if (gif->Image.ColorMap) {
    GifFreeMapObject(gif->Image.ColorMap);
    gif->Image.ColorMap = nullptr;
  }
}

}  // namespace

std::string EncodeGif(const TGifSpec& spec) {
  std::string bytes;
  int err = 0;
  GifFileType* gif = EGifOpen(&bytes, WriteToString, &err);
  if (!gif) return {};
  bool ok = true;
  // Selects GIF89a, the version that defines the extensions written below.
  EGifSetGifVersion(gif, true);
  MapPtr global = MakeMap(spec.palette);
  ok = ok && EGifPutScreenDesc(gif, spec.width, spec.height, 8, 0, global.get()) != GIF_ERROR;
  if (ok && spec.loopCount >= 0) {
    // The count goes low byte first: 300 is written as 44, 1.
    const GifByteType loop[3] = {1, static_cast<GifByteType>(spec.loopCount & 0xFF),
                                 static_cast<GifByteType>(spec.loopCount >> 8)};
    ok = EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
         EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") != GIF_ERROR &&
         EGifPutExtensionBlock(gif, 3, loop) != GIF_ERROR && EGifPutExtensionTrailer(gif) != GIF_ERROR;
  }
  for (const auto& f : spec.frames) {
    if (!ok) break;
    if (f.control) {
      // Disposal 2 with a transparent index packs to 2 << 2 | 1 = 9; ReadControl in the decoder
      // unpacks the same bits.
      GifByteType gce[4] = {static_cast<GifByteType>((f.disposal & 7) << 2 | (f.transparent >= 0 ? 1 : 0)),
                            static_cast<GifByteType>(f.delayCs & 0xFF),
                            static_cast<GifByteType>(f.delayCs >> 8),
                            static_cast<GifByteType>(f.transparent >= 0 ? f.transparent : 0)};
      ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce) != GIF_ERROR;
    }
    MapPtr local = MakeMap(f.palette);
    // Must come before EGifPutImageDesc, which replaces the pointer to the previous frame's copy.
    DropLocalPalette(gif);
    ok = ok && EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, local.get()) != GIF_ERROR;
    std::vector<GifPixelType> row(f.width);
    for (int n = 0; ok && n < f.height; ++n) {
      int y = f.interlace ? GifInterlacedRow(n, f.height) : n;
      for (int x = 0; x < f.width; ++x) row[x] = f.indices[static_cast<size_t>(y) * f.width + x];
      ok = EGifPutLine(gif, row.data(), f.width) != GIF_ERROR;
    }
  }
  DropLocalPalette(gif);
  // Closing writes the trailer and frees the handle, so it runs after a failure too, and bytes is
  // complete only afterwards.
  if (EGifCloseFile(gif, &err) == GIF_ERROR) ok = false;
  return ok ? bytes : std::string{};
}
