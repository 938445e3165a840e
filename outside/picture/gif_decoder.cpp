// GIF frames composed onto the canvas the way browsers and `convert -coalesce` show them.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "outside/picture/gif_interlace.h"
#include "outside/picture/picture_object.h"

namespace {

// Cursor over the caller's bytes, which are not copied and must outlive the giflib handle; pos
// never exceeds size.
struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int ReadFromMemory(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  if (len <= 0) return 0;
  // At the end of the data this gives a short count, which giflib reports as a read error;
  // DecodeGif then sees a truncated stream.
  size_t n = std::min(static_cast<size_t>(len), r->size - r->pos);
  std::memcpy(buf, r->data + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

// What a graphic control extension says about the next image.
struct FrameControl {
  int disposal = 0;
  int transparent = -1;
  uint32_t delayMs = 0;
};

// ext[0] is the block length and the fields follow it. The bytes 4, 0x09, 10, 0, 5 give disposal
// 2, transparent index 5 and a delay of 10 hundredths, so 100 ms. A short block leaves the
// defaults.
FrameControl ReadControl(const GifByteType* ext) {
  FrameControl c;
  if (ext[0] < 4) return c;
  c.disposal = (ext[1] >> 2) & 7;
  if (ext[1] & 1) c.transparent = ext[4];
  c.delayMs = (static_cast<uint32_t>(ext[2]) | static_cast<uint32_t>(ext[3]) << 8) * 10;
  return c;
}

}  // namespace

// Reads the stream record by record, draws each image onto one RGBA canvas and stores a full copy
// of it per frame. A stream that breaks later still succeeds with the frames so far and truncated
// set; it fails only when no frame was stored.
bool DecodeGif(const uint8_t* data, size_t size, TPictureFrames* out, std::string* error,
               const TPictureLimits& limits) {
  const int maxSide = limits.maxSide;
  *out = TPictureFrames{};
  auto fail = [&](const char* why) {
    if (error) *error = why;
    *out = TPictureFrames{};
    return false;
  };
  MemoryReader reader{data, size, 0};
  int openError = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, ReadFromMemory, &openError));
  if (!gif) return fail("not a GIF picture");

  int width = gif->SWidth, height = gif->SHeight;
  if (width > maxSide || height > maxSide) return fail("GIF canvas too large");
  // With no usable screen size, the canvas takes the right and bottom edges of the first image,
  // capped at maxSide.
  bool canvasFromFrame = width <= 0 || height <= 0;

  std::vector<uint8_t> canvas, previous;
  std::vector<GifPixelType> line;
  FrameControl control;
  int loopCount = -1;
  uint64_t pixelsRead = 0;
  bool tooBig = false;

  auto stop = [&] { out->truncated = true; };
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      stop();
      break;
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) {
        stop();
        break;
      }
      bool loopBlockNext = false;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext) control = ReadControl(ext);
      if (code == APPLICATION_EXT_FUNC_CODE && ext && ext[0] >= 11 &&
          (std::memcmp(ext + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(ext + 1, "ANIMEXTS1.0", 11) == 0))
        loopBlockNext = true;
      bool broken = false;
      // All sub-blocks must be read until ext is null, or the next record type would be taken from
      // the middle of this extension.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) {
          broken = true;
          break;
        }
        if (ext && loopBlockNext && ext[0] >= 3 && ext[1] == 1) loopCount = ext[2] | ext[3] << 8;
        // Only the sub-block right after the application name may carry the loop count.
        loopBlockNext = false;
      }
      if (broken) {
        stop();
        break;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
      stop();
      break;
    }
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || desc.Width <= 0 || desc.Height <= 0 || desc.Width > maxSide || desc.Height > maxSide) {
      stop();
      break;
    }
    if (out->frames.size() >= kMaxPictureFrames) {
      stop();
      break;
    }
    if (canvas.empty()) {
      if (canvasFromFrame) {
        width = std::min(desc.Left + desc.Width, maxSide);
        height = std::min(desc.Top + desc.Height, maxSide);
      }
      out->width = width;
      out->height = height;
      canvas.assign(static_cast<size_t>(width) * height * 4, 0);
    }
    size_t frameBytes = canvas.size();
    // Each stored frame costs a whole canvas, so a 1000 by 1000 picture takes 4,000,000 bytes per
    // frame. Past the limit the animation is cut to its first frame below; if even that one
    // doesn't fit, decoding fails.
    if ((out->frames.size() + 1) * frameBytes > limits.maxComposedBytes) {
      tooBig = true;
      break;
    }
    // Saved before drawing, because disposal 3 brings back what was there before this frame.
    if (control.disposal == 3) previous = canvas;

    // Lines outside the canvas are read and dropped; a frame ending early keeps its lines.
    line.resize(desc.Width);
    bool broken = false;
    for (int n = 0; n < desc.Height; ++n) {
      // Counts over all frames and includes pixels off the canvas, so it bounds the total decoding
      // work rather than the size of one image.
      pixelsRead += desc.Width;
      if (pixelsRead > kMaxDecodedPixels || DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) {
        broken = true;
        break;
      }
      int row = desc.Interlace ? GifInterlacedRow(n, desc.Height) : n;
      int y = desc.Top + row;
      if (row < 0 || y >= height) continue;
      for (int i = 0; i < desc.Width; ++i) {
        int x = desc.Left + i;
        if (x >= width) break;
        int index = line[i];
        // A transparent pixel leaves what earlier frames drew, which is how partial frames build
        // on each other.
        if (index == control.transparent) continue;
        uint8_t* px = &canvas[(static_cast<size_t>(y) * width + x) * 4];
        // An index beyond the palette is drawn as opaque black instead of reading past Colors.
        if (index < map->ColorCount) {
          const GifColorType& c = map->Colors[index];
          px[0] = c.Red;
          px[1] = c.Green;
          px[2] = c.Blue;
        } else {
          px[0] = px[1] = px[2] = 0;
        }
        px[3] = 255;
      }
    }
    uint32_t delay = control.delayMs < kShortestDelayMs ? kDefaultDelayMs : control.delayMs;
    // The copy is taken before disposal, so the stored frame shows the image itself and not the
    // canvas prepared for the next one.
    out->frames.push_back({canvas, delay});
    if (broken) {
      stop();
      break;
    }

    // The frame's disposal prepares the canvas for the next one.
    if (control.disposal == 2) {
      // Clears the frame's rectangle to transparent, not to the GIF's background colour, clipped
      // to the canvas.
      for (int y = desc.Top; y < std::min(desc.Top + desc.Height, height); ++y)
        for (int x = desc.Left; x < std::min(desc.Left + desc.Width, width); ++x)
          std::memset(&canvas[(static_cast<size_t>(y) * width + x) * 4], 0, 4);
    } else if (control.disposal == 3) {
      canvas.swap(previous);
    }
    // A control block applies to one image only; without this reset an image lacking its own would
    // inherit the last disposal and transparency.
    control = FrameControl{};
  }

  if (out->frames.empty())
    return fail(out->truncated ? "GIF stream broken before its first frame" : "GIF without a picture");
  if (tooBig) {
    out->frames.resize(1);
    out->truncated = true;
  }
  if (out->frames.size() == 1) {
    out->frames[0].delayMs = 0;
    out->plays = 1;
  } else {
    // The extension counts repeats after the first showing: a count of 3 gives 4 plays, 0 stays 0
    // (endless), and no extension gives one play.
    out->plays = loopCount < 0 ? 1 : loopCount == 0 ? 0 : loopCount + 1;
  }
  return true;
}
