/*
 * Reads a Flash movie's header and walks its tags up to the first shown frame, collecting the
 * background colour and the first bitmap that decodes, as RGBA. An uncompressed body is read in
 * place, while a zlib one is inflated piece by piece as the walk asks for more; of an LZMA movie
 * just the first eight bytes are read. Bitmap tags go through ReadSwfBitmap, which picks the
 * lossless or the JPEG reader and can also be called directly. Errors in the header make
 * ReadSwfPoster fail, but a tag list that breaks off merely ends the walk, keeping what was found.
 */
#include "outside/flash/swf_poster.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "outside/picture/picture_object.h"

namespace {

// The top byte is cast first, as shifting a value of 128 or more by 24 would overflow int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr unsigned kDefineBitsLossless = 20, kDefineBitsJpeg2 = 21, kDefineBitsJpeg3 = 35,
                   kDefineBitsLossless2 = 36;
// Handed to the GIF and JPEG decoders, so that embedded pictures are bound by the same side length
// as ReadLossless checks itself.
const TPictureLimits kBitmapLimits{kSwfBitmapMaxSide, size_t(kSwfBitmapMaxSide) * kSwfBitmapMaxSide * 4,
                                   kSwfInflateLimit};

bool IsBitmapTag(unsigned code) {
  return code == kDefineBitsLossless || code == kDefineBitsJpeg2 || code == kDefineBitsJpeg3 ||
         code == kDefineBitsLossless2;
}

// Inflates exactly `expected` bytes (more are not wanted, fewer are a broken tag).
bool InflateExactly(const uint8_t* data, size_t size, size_t expected, std::vector<uint8_t>& out) {
  out.assign(expected, 0);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(std::min<size_t>(size, UINT32_MAX));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(expected);
  const int rc = inflate(&z, Z_FINISH);
  // The full output buffer decides: a stream with more data than asked for stops with Z_BUF_ERROR
  // or Z_OK and still counts, while one that ends early leaves avail_out above 0.
  const bool ok = (rc == Z_STREAM_END || rc == Z_BUF_ERROR || rc == Z_OK) && z.avail_out == 0;
  inflateEnd(&z);
  return ok;
}

// Divides the alpha back out of the colours, rounding: 64 at alpha 128 becomes (64 × 255 + 64) /
// 128 = 128. Alpha 0 would divide by zero and 255 changes nothing, so both return early. The cap
// catches colours larger than their alpha.
void Unpremultiply(uint8_t* px) {
  const unsigned a = px[3];
  if (a == 0 || a == 255) return;
  for (int i = 0; i < 3; ++i) px[i] = static_cast<uint8_t>(std::min(255u, (px[i] * 255u + a / 2) / a));
}

// Decodes a zlib-packed bitmap: a two-byte id, skipped here, then format, width and height,
// little-endian. `out` is written only once everything has decoded.
bool ReadLossless(bool withAlpha, const uint8_t* p, size_t n, TSwfPoster& out) {
  if (n < 7) return false;
  const uint8_t format = p[2];
  const int w = p[3] | p[4] << 8, h = p[5] | p[6] << 8;
  // Must come before the buffers are sized, since both sides come straight from the data and can
  // reach 65535.
  if (w == 0 || h == 0 || w > kSwfBitmapMaxSide || h > kSwfBitmapMaxSide) return false;
  size_t at = 7;
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  std::vector<uint8_t> data;
  if (format == 3) {
    if (n < 8) return false;
    // The byte holds the number of colours less one, so 255 means 256. The colour table and the
    // pixel indices share one compressed stream, table first.
    const size_t colours = size_t(p[7]) + 1, entry = withAlpha ? 4 : 3;
    at = 8;
    // Index rows are padded to a multiple of 4 bytes: a width of 5 takes 8.
    const size_t stride = (size_t(w) + 3) & ~size_t(3);
    if (!InflateExactly(p + at, n - at, colours * entry + stride * h, data)) return false;
    const uint8_t* table = data.data();
    const uint8_t* pixels = table + colours * entry;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = pixels[y * stride + x];
        uint8_t* px = &rgba[(size_t(y) * w + x) * 4];
        // An index past the table gives black, transparent where the tag has alpha, instead of
        // reading beyond the table into the pixels.
        if (i >= colours) {
          px[0] = px[1] = px[2] = 0, px[3] = withAlpha ? 0 : 255;
          continue;
        }
        const uint8_t* c = table + i * entry;
        px[0] = c[0], px[1] = c[1], px[2] = c[2], px[3] = withAlpha ? c[3] : 255;
        if (withAlpha) Unpremultiply(px);
      }
  } else if (format == 4 && !withAlpha) {
    // Two bytes a pixel, again padded to 4: a width of 3 takes 8 bytes, not 6.
    const size_t stride = (size_t(w) * 2 + 3) & ~size_t(3);
    if (!InflateExactly(p + at, n - at, stride * h, data)) return false;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // High byte first, unlike the little-endian header fields.
        const uint16_t v =
            static_cast<uint16_t>(data[y * stride + x * 2] << 8 | data[y * stride + x * 2 + 1]);
        uint8_t* px = &rgba[(size_t(y) * w + x) * 4];
        // 5 bits each, widened so that 31 becomes 255.
        auto wide = [](unsigned c) { return static_cast<uint8_t>(c << 3 | c >> 2); };
        px[0] = wide(v >> 10 & 31), px[1] = wide(v >> 5 & 31), px[2] = wide(v & 31), px[3] = 255;
      }
  } else if (format == 5) {
    // Four bytes a pixel, so rows need no padding.
    if (!InflateExactly(p + at, n - at, size_t(w) * h * 4, data)) return false;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      // Reserved (or alpha), red, green, blue.
      uint8_t* px = &rgba[i * 4];
      px[0] = data[i * 4 + 1], px[1] = data[i * 4 + 2], px[2] = data[i * 4 + 3];
      px[3] = withAlpha ? data[i * 4] : 255;
      if (withAlpha) Unpremultiply(px);
    }
  } else {
    // Format 4 in a tag with alpha also ends here.
    return false;
  }
  out.bitmapWidth = w;
  out.bitmapHeight = h;
  out.bitmapRgba = std::move(rgba);
  return true;
}

bool ReadJpegBits(bool withAlpha, const uint8_t* p, size_t n, TSwfPoster& out) {
  size_t at = 2, imageSize = n < 2 ? 0 : n - 2;
  if (n < 2) return false;
  if (withAlpha) {
    if (n < 6) return false;
    // With alpha, the id is followed by the picture's byte count; the compressed alpha plane
    // starts right after the picture.
    imageSize = Le32(p + 2);
    at = 6;
    if (imageSize > n - at) return false;
  }
  const uint8_t* image = p + at;
  // Worked out before the marker skip below changes imageSize, so it still points just past the
  // picture.
  const size_t alphaAt = at + imageSize;
  // Old encoders put an end marker before the start marker.
  if (imageSize >= 4 && image[0] == 0xFF && image[1] == 0xD9 && image[2] == 0xFF && image[3] == 0xD8)
    image += 4, imageSize -= 4;
  TPictureFrames frames;
  std::string error;
  // The tag may hold a GIF in place of a JPEG, told apart by its first bytes. The alpha plane is
  // not applied to a GIF.
  const bool gif = imageSize >= 3 && std::memcmp(image, "GIF", 3) == 0;
  if (!(gif ? DecodeGif(image, imageSize, &frames, &error, kBitmapLimits)
            : DecodeJpeg(image, imageSize, &frames, &error, kBitmapLimits)) ||
      frames.frames.empty())
    return false;
  std::vector<uint8_t> rgba = std::move(frames.frames[0].rgba);
  const size_t pixels = size_t(frames.width) * frames.height;
  if (withAlpha && !gif && alphaAt < n) {
    // The alpha plane, one byte a pixel; a broken one leaves the picture opaque.
    std::vector<uint8_t> plane;
    if (InflateExactly(p + alphaAt, n - alphaAt, pixels, plane))
      for (size_t i = 0; i < pixels; ++i) rgba[i * 4 + 3] = plane[i];
  }
  out.bitmapWidth = frames.width;
  out.bitmapHeight = frames.height;
  out.bitmapRgba = std::move(rgba);
  return true;
}

// Reads bit fields with the highest bit of each byte first. A read past the end returns false.
class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Bits(int count, uint32_t& v) {
    v = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= n_ * 8) return false;
      v = v << 1 | ((p_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return true;
  }
  bool SignedBits(int count, int32_t& v) {
    uint32_t u;
    if (!Bits(count, u)) return false;
    // Copies the sign bit upwards: 5 bits 11110 are 30 unsigned and become -2. Counts of 0 and 32
    // are left out, as their shifts would be undefined and there is nothing to extend.
    if (count > 0 && count < 32 && (u >> (count - 1)) & 1) u |= ~0u << count;
    v = static_cast<int32_t>(u);
    return true;
  }
  // Counts a partly read byte as used: a rectangle of 5 + 4 × 15 = 65 bits takes 9 bytes.
  size_t BytesUsed() const { return (pos_ + 7) / 8; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Inflates the compressed body a piece at a time, so that reading can stop at the first frame.
class BodyInflater {
 public:
  // Keeps a pointer to `data`, which must outlive this object.
  BodyInflater(const uint8_t* data, size_t size) {
    ok_ = inflateInit(&z_) == Z_OK;
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(std::min<size_t>(size, UINT32_MAX));
  }
  ~BodyInflater() {
    if (ok_) inflateEnd(&z_);
  }
  // Grows `out` by up to one piece; false when nothing more comes.
  bool More(std::vector<uint8_t>& out) {
    // kSwfInflateLimit caps the total output, so a small file cannot unpack without bound.
    if (!ok_ || done_ || out.size() >= kSwfInflateLimit) return false;
    const size_t before = out.size();
    out.resize(std::min(kSwfInflateLimit, before + kPiece));
    z_.next_out = out.data() + before;
    z_.avail_out = static_cast<uInt>(out.size() - before);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    // Cuts off the part inflate did not fill, so that size() counts real bytes.
    out.resize(out.size() - z_.avail_out);
    // The end of the stream and errors both stop later calls, but bytes produced by this call are
    // still handed over.
    if (rc != Z_OK) done_ = true;
    return out.size() > before;
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  z_stream z_{};
  bool ok_ = false;
  bool done_ = false;
};

}  // namespace

// True means the header could be read; whether a background or bitmap was found has to be looked
// up in `out`, which is reset first.
bool ReadSwfPoster(const uint8_t* data, size_t size, TSwfPoster& out, std::string& error) {
  out = TSwfPoster{};
  if (data == nullptr || size < 8) {
    error = "shorter than a movie header";
    return false;
  }
  if ((data[0] != 'F' && data[0] != 'C' && data[0] != 'Z') || data[1] != 'W' || data[2] != 'S') {
    error = "not a movie";
    return false;
  }
  std::memcpy(out.signature, data, 3);
  out.version = data[3];
  out.fileLength = Le32(data + 4);
  if (data[0] == 'Z') return true;  // LZMA: no decoder here, the header only
  std::vector<uint8_t> inflated;
  std::optional<BodyInflater> inflater;
  const uint8_t* body = data + 8;
  size_t bodySize = size - 8;
  // The body as far as it is known; for a compressed movie, one more piece.
  auto more = [&]() {
    if (!inflater) return false;
    if (!inflater->More(inflated)) return false;
    // Growing the vector may move its storage, so the pointer is taken anew after each piece.
    // Positions in the body are kept as offsets for the same reason.
    body = inflated.data();
    bodySize = inflated.size();
    return true;
  };
  if (data[0] == 'C') {
    // Built in place, because zlib's inflate state refers back to its z_stream and the object must
    // not be copied or moved.
    inflater.emplace(data + 8, size - 8);
    body = nullptr;
    bodySize = 0;
    // The header's fields fit in the first piece of any real movie.
    if (!more()) {
      error = "compressed body unreadable";
      return false;
    }
  }
  // Frame rectangle: 5 bits of field size, then four signed fields.
  BitReader bits(body, bodySize);
  uint32_t nbits;
  int32_t xmin, xmax, ymin, ymax;
  // The order is xmin, xmax, ymin, ymax, not corner by corner.
  if (!bits.Bits(5, nbits) || !bits.SignedBits(nbits, xmin) || !bits.SignedBits(nbits, xmax) ||
      !bits.SignedBits(nbits, ymin) || !bits.SignedBits(nbits, ymax)) {
    error = "frame size cut short";
    return false;
  }
  // The fields after the rectangle start at the next whole byte.
  size_t at = bits.BytesUsed();
  if (bodySize - at < 4) {
    error = "frame count cut short";
    return false;
  }
  // Subtracted in 64 bits, since the difference of two 31-bit signed fields may not fit in 32.
  out.widthTwips = static_cast<int32_t>(static_cast<int64_t>(xmax) - xmin);
  out.heightTwips = static_cast<int32_t>(static_cast<int64_t>(ymax) - ymin);
  out.frameRate = Le16(body + at);
  out.frameCount = Le16(body + at + 2);
  at += 4;
  out.bodyRead = true;
  // Tags up to the first ShowFrame (1); SetBackgroundColor is 9.
  for (;;) {
    // A tag's head and body must be there before it is read; more is inflated on demand.
    auto need = [&](size_t n) {
      // The unsigned subtraction relies on `at` never passing bodySize, so `at` moves on only
      // after a check that the bytes are there.
      while (bodySize - at < n)
        if (!more()) return false;
      return true;
    };
    if (!need(2)) break;
    const uint16_t head = Le16(body + at);
    at += 2;
    // The upper 10 bits are the code and the lower 6 the length: 0x0243 is code 9 with 3 bytes. A
    // length of 0x3F says that the real one follows in 32 bits.
    const unsigned code = head >> 6;
    size_t length = head & 0x3F;
    if (length == 0x3F) {
      if (!need(4)) break;
      length = Le32(body + at);
      at += 4;
    }
    if (code == 0 || code == 1) break;
    if (IsBitmapTag(code) && !out.HasBitmap()) {
      // The request is capped at the inflate limit, so it can succeed for a tag that claims more;
      // the next line therefore checks the full length. A bitmap that fails to decode leaves none
      // in `out`, and a later tag gets its turn.
      if (!need(std::min<size_t>(length, kSwfInflateLimit))) break;
      if (length <= bodySize - at) ReadSwfBitmap(code, body + at, length, out);
    }
    if (code == 9) {
      if (!need(std::min<size_t>(length, 3))) break;
      if (length >= 3) {
        out.hasBackground = true;
        // Packed as 0xRRGGBB; a later background tag before the first frame replaces it.
        out.background = static_cast<uint32_t>(body[at]) << 16 | body[at + 1] << 8 | body[at + 2];
      }
    }
    // Skipped tags are inflated past too, but never beyond the limit.
    if (!need(std::min<size_t>(length, kSwfInflateLimit))) break;
    if (length > bodySize - at) break;
    at += length;
  }
  return true;
}

// `data` is the tag's body, starting at the id and without the tag head. Any earlier bitmap in
// `out` is cleared first, so a failure leaves none behind; the other fields stay as they are.
bool ReadSwfBitmap(unsigned code, const uint8_t* data, size_t size, TSwfPoster& out) {
  out.bitmapWidth = out.bitmapHeight = 0;
  out.bitmapRgba.clear();
  if (data == nullptr) return false;
  switch (code) {
    case kDefineBitsLossless:
    case kDefineBitsLossless2:
      return ReadLossless(code == kDefineBitsLossless2, data, size, out);
    case kDefineBitsJpeg2:
    case kDefineBitsJpeg3:
      return ReadJpegBits(code == kDefineBitsJpeg3, data, size, out);
    default:
      return false;
  }
}
