#include "outside/flash/swf_poster.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace {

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
    if (count > 0 && count < 32 && (u >> (count - 1)) & 1) u |= ~0u << count;
    v = static_cast<int32_t>(u);
    return true;
  }
  size_t BytesUsed() const { return (pos_ + 7) / 8; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Inflates the compressed body a piece at a time, so that reading can stop at the first frame.
class BodyInflater {
 public:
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
    if (!ok_ || done_ || out.size() >= kSwfInflateLimit) return false;
    const size_t before = out.size();
    out.resize(std::min(kSwfInflateLimit, before + kPiece));
    z_.next_out = out.data() + before;
    z_.avail_out = static_cast<uInt>(out.size() - before);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    out.resize(out.size() - z_.avail_out);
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
    body = inflated.data();
    bodySize = inflated.size();
    return true;
  };
  if (data[0] == 'C') {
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
  if (!bits.Bits(5, nbits) || !bits.SignedBits(nbits, xmin) || !bits.SignedBits(nbits, xmax) ||
      !bits.SignedBits(nbits, ymin) || !bits.SignedBits(nbits, ymax)) {
    error = "frame size cut short";
    return false;
  }
  size_t at = bits.BytesUsed();
  if (bodySize - at < 4) {
    error = "frame count cut short";
    return false;
  }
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
      while (bodySize - at < n)
        if (!more()) return false;
      return true;
    };
    if (!need(2)) break;
    const uint16_t head = Le16(body + at);
    at += 2;
    const unsigned code = head >> 6;
    size_t length = head & 0x3F;
    if (length == 0x3F) {
      if (!need(4)) break;
      length = Le32(body + at);
      at += 4;
    }
    if (code == 0 || code == 1) break;
    if (code == 9) {
      if (!need(std::min<size_t>(length, 3))) break;
      if (length >= 3) {
        out.hasBackground = true;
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
