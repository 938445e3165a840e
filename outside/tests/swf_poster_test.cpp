/*
 * Builds small Flash movies in memory, byte by byte, and checks what ReadSwfPoster takes from
 * them: frame size, rate, frame count, background colour and the bitmap placed ahead of the first
 * ShowFrame. Lossless and Cat make tag bodies, Movie appends them behind a movie header, and
 * Movie::File wraps the result as plain ('F'), zlib ('C') or header-only LZMA bytes. Most damage
 * is done by patching or cutting those bytes afterwards. Tags are stored in the order they are
 * added, so that order decides what counts as before the first frame.
 */
#include "outside/flash/swf_poster.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "testing/command.h"
#include "testing/prerequisites.h"
#include "testing/temp_folder.h"

namespace {

// compress needs the buffer's capacity in n and leaves the real length there, so the buffer starts
// at the worst case and is cut afterwards.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw) {
  uLongf n = compressBound(raw.size());
  std::vector<uint8_t> z(n);
  compress(z.data(), &n, raw.data(), raw.size());
  z.resize(n);
  return z;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A lossless bitmap tag's body: id 1, format, width, height, [table size], compressed data.
std::vector<uint8_t> Lossless(uint8_t format, int w, int h, const std::vector<uint8_t>& raw,
                              int colours = 0) {
  // Two-byte numbers go low byte first: a width of 5000 (0x1388) becomes 0x88, 0x13.
  std::vector<uint8_t> t = {1, 0, format, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8)};
  // The table size is stored less one, so 2 colours give the byte 1; the other formats have no
  // such byte.
  if (format == 3) t.push_back(uint8_t(colours - 1));
  return Cat(t, Deflate(raw));
}

// A movie body: frame rectangle of 0..w, 0..h twips (15-bit fields), rate, count, then tags.
struct Movie {
  std::vector<uint8_t> body;
  // The rectangle's fields are signed, so a size must not exceed 32767 twips or it would read back
  // negative.
  Movie(int32_t w, int32_t h, uint16_t frames) {
    // nbits = 16: 5 + 64 bits = 69 bits, 9 bytes.
    uint64_t bits = 0;
    std::vector<bool> v;
    // Highest bit first, to match the packing below, where the first of eight bits ends up at the
    // top of its byte.
    auto put = [&](uint32_t value, int n) {
      for (int i = n - 1; i >= 0; --i) v.push_back((value >> i) & 1);
    };
    // The 5-bit field width comes first, then x min, x max, y min, y max.
    put(16, 5), put(0, 16), put(static_cast<uint32_t>(w), 16), put(0, 16), put(static_cast<uint32_t>(h), 16);
    (void)bits;
    while (v.size() % 8) v.push_back(false);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint8_t b = 0;
      for (int k = 0; k < 8; ++k) b = static_cast<uint8_t>(b << 1 | v[i + k]);
      body.push_back(b);
    }
    // The rate is 8.8 fixed point, low byte first: the bytes 0, 24 read as 24 << 8 = 6144.
    body.push_back(0), body.push_back(24);  // 24 fps
    body.push_back(static_cast<uint8_t>(frames)), body.push_back(static_cast<uint8_t>(frames >> 8));
  }
  // The head holds the code above a 6-bit length: code 9 with 3 bytes is 0x0243, stored as 43 02.
  // A length field of 0x3F means that a 32-bit length follows, so data of 63 bytes or more needs
  // longForm; otherwise its size would spill into the code bits.
  void Tag(unsigned code, const std::vector<uint8_t>& data, bool longForm = false) {
    const uint16_t head = static_cast<uint16_t>(code << 6 | (longForm ? 0x3F : data.size()));
    body.push_back(static_cast<uint8_t>(head)), body.push_back(static_cast<uint8_t>(head >> 8));
    if (longForm)
      for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
    body.insert(body.end(), data.begin(), data.end());
  }
  std::vector<uint8_t> File(char kind) const {
    std::vector<uint8_t> out = {static_cast<uint8_t>(kind), 'W', 'S', 10};
    // The stated length counts the 8 header bytes and the body before compression, for 'C' as
    // well.
    const uint32_t total = static_cast<uint32_t>(body.size() + 8);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(total >> (8 * i)));
    if (kind == 'C') {
      uLongf n = compressBound(body.size());
      std::vector<uint8_t> z(n);
      compress(z.data(), &n, body.data(), body.size());
      out.insert(out.end(), z.begin(), z.begin() + static_cast<long>(n));
    } else if (kind == 'F') {
      out.insert(out.end(), body.begin(), body.end());
    } else {
      out.insert(out.end(), 9, 0);  // LZMA properties and lengths, not read
    }
    return out;
  }
};

TEST(SwfPoster, HeaderAndBackgroundBeforeTheFirstFrame) {
  Movie m(11000, 8000, 42);
  m.Tag(69, {0, 0, 0, 0});       // file attributes
  m.Tag(9, {0x12, 0x34, 0x56});  // background
  m.Tag(1, {});                  // ShowFrame
  m.Tag(9, {0xFF, 0x00, 0x00});  // after it: not the poster's
  for (char kind : {'F', 'C'}) {
    SCOPED_TRACE(kind);
    TSwfPoster p;
    std::string error;
    const auto file = m.File(kind);
    ASSERT_TRUE(ReadSwfPoster(file.data(), file.size(), p, error)) << error;
    EXPECT_EQ(p.widthTwips, 11000);
    EXPECT_EQ(p.heightTwips, 8000);
    EXPECT_EQ(p.frameCount, 42);
    EXPECT_EQ(p.frameRate, 24 << 8);
    EXPECT_TRUE(p.hasBackground);
    EXPECT_EQ(p.background, 0x123456u);
  }
}

TEST(SwfPoster, DamagedAndPartialMovies) {
  Movie noBackground(200, 100, 1);
  noBackground.Tag(1, {});
  Movie lying(200, 100, 1);
  lying.Tag(9, {1, 2, 3}, true);
  // The tag still announces 3 bytes but only 2 are left, so its colour must not be taken.
  lying.body.resize(lying.body.size() - 1);  // the tag's stated length is past the end
  // The patched length runs far past the end of the body, so the background tag added behind it
  // must not be found.
  Movie huge(200, 100, 1);
  huge.Tag(2, std::vector<uint8_t>(1000), true);
  huge.body[huge.body.size() - 1000 - 2] = 0xFF;  // length's high byte: ~4 GiB
  huge.Tag(9, {1, 2, 3});
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool ok;
    bool background;
  };
  std::vector<uint8_t> truncatedHeader = noBackground.File('F');
  // Leaves the 8 header bytes and 4 of the rectangle's 9.
  truncatedHeader.resize(12);
  std::vector<uint8_t> badZlib = noBackground.File('C');
  // Starts at 8 so that signature and length stay valid and the failure comes from inflating the
  // body.
  for (size_t i = 8; i < badZlib.size(); ++i) badZlib[i] ^= 0x5A;
  const std::vector<Case> cases = {
      {"white without a background tag", noBackground.File('F'), true, false},
      {"lying tag length", lying.File('F'), true, false},
      {"lying compressed tag length", lying.File('C'), true, false},
      {"tag past 4 GiB", huge.File('C'), true, false},
      {"LZMA gives its header only", noBackground.File('Z'), true, false},
      {"header cut short", truncatedHeader, false, false},
      {"compressed garbage", badZlib, false, false},
      {"not a movie", std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TSwfPoster p;
    std::string error;
    EXPECT_EQ(ReadSwfPoster(c.file.data(), c.file.size(), p, error), c.ok);
    EXPECT_EQ(p.hasBackground, c.background);
    // With no background tag the poster must fall back to white; after a failed read the colour is
    // left unchecked.
    if (c.ok) {
      EXPECT_EQ(p.background, 0xFFFFFFu);
    }
  }
}

// Pixels (RGBA) of the poster's bitmap.
uint32_t Pixel(const TSwfPoster& p, int x, int y) {
  // Rows are packed without padding, top row first: in a 2-pixel-wide bitmap, pixel (1, 1) starts
  // at byte (1 * 2 + 1) * 4 = 12.
  const uint8_t* px = &p.bitmapRgba[(size_t(y) * p.bitmapWidth + x) * 4];
  return uint32_t(px[0]) << 24 | px[1] << 16 | px[2] << 8 | px[3];
}

TEST(SwfPoster, TheFirstBitmapBeforeTheFirstFrame) {
  // 2 x 2 pictures in each lossless form; rows of colour-mapped and 15-bit pictures are padded
  // to 4 bytes.
  const auto palette = Lossless(3, 2, 2, {255, 0, 0, 0, 0, 255, /*rows*/ 0, 1, 0, 0, 1, 0, 0, 0}, 2);
  // Each pixel is two bytes, high byte first, with five bits per colour: 0x7C00 is full red,
  // 0x03E0 green, 0x001F blue. Five set bits must widen to 255, not 248.
  const auto pix15 = Lossless(4, 2, 2, {0x7C, 0x00, 0x03, 0xE0, 0x00, 0x1F, 0x7F, 0xFF});
  // Four bytes per pixel, the first one unused. It is 0 here, so a reader that took it for alpha
  // would return transparent pixels instead of opaque ones.
  const auto pix24 = Lossless(5, 2, 2, {0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255});
  // With alpha: premultiplied colours, read back plain.
  const auto alpha32 = Lossless(5, 2, 2, {128, 128, 0, 0, 255, 0, 255, 0, 0, 0, 0, 0, 255, 1, 2, 3});
  // Table entries are red, green, blue, alpha, while the 32-bit pixels above put alpha first.
  // Entry 0 holds blue 128 at alpha 128, which reads back as 128 * 255 / 128 = 255, hence
  // 0x0000FF80.
  const auto alphaPalette = Lossless(3, 2, 2, {0, 0, 128, 128, 10, 20, 30, 255, 0, 1, 0, 0, 1, 0, 0, 0}, 2);
  struct Case {
    const char* what;
    unsigned code;
    std::vector<uint8_t> tag;
    uint32_t topLeft, topRight, bottomLeft, bottomRight;
  };
  const Case cases[] = {
      {"colour-mapped", 20, palette, 0xFF0000FF, 0x0000FFFF, 0x0000FFFF, 0xFF0000FF},
      {"15-bit", 20, pix15, 0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFFFFFF},
      {"24-bit", 20, pix24, 0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFFFFFF},
      {"32-bit with alpha", 36, alpha32, 0xFF000080, 0x00FF00FF, 0x00000000, 0x010203FF},
      {"colour-mapped with alpha", 36, alphaPalette, 0x0000FF80, 0x0A141EFF, 0x0A141EFF, 0x0000FF80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Movie m(4000, 2000, 3);
    m.Tag(c.code, c.tag, true);
    m.Tag(20, pix24);  // a second bitmap does not replace the first
    m.Tag(1, {});
    for (char kind : {'F', 'C'}) {
      TSwfPoster p;
      std::string error;
      const auto file = m.File(kind);
      ASSERT_TRUE(ReadSwfPoster(file.data(), file.size(), p, error)) << error;
      ASSERT_TRUE(p.HasBitmap());
      ASSERT_EQ(p.bitmapWidth, 2);
      ASSERT_EQ(p.bitmapHeight, 2);
      EXPECT_EQ(Pixel(p, 0, 0), c.topLeft);
      EXPECT_EQ(Pixel(p, 1, 0), c.topRight);
      EXPECT_EQ(Pixel(p, 0, 1), c.bottomLeft);
      EXPECT_EQ(Pixel(p, 1, 1), c.bottomRight);
    }
  }

  // None after the first frame, and a broken one is no bitmap but leaves the poster.
  Movie late(200, 100, 2);
  late.Tag(1, {});
  late.Tag(20, pix24);
  auto cut = pix24;
  // Keeps the tag's 7 leading bytes but loses the end of the compressed pixels.
  cut.resize(cut.size() / 2);
  Movie broken(200, 100, 2);
  broken.Tag(20, cut, true);
  broken.Tag(20, Lossless(5, 0, 2, {}), true);
  // The data holds all 5000 * 4 bytes that the size calls for, so it is the width itself that must
  // be refused.
  broken.Tag(20, Lossless(5, 5000, 1, std::vector<uint8_t>(5000 * 4)), true);
  // Formats 3, 4 and 5 are the ones read above; 7 is none of them.
  broken.Tag(20, Lossless(7, 2, 2, std::vector<uint8_t>(16)), true);
  broken.Tag(9, {1, 2, 3});
  for (const Movie* m : {&late, &broken}) {
    TSwfPoster p;
    std::string error;
    const auto file = m->File('C');
    ASSERT_TRUE(ReadSwfPoster(file.data(), file.size(), p, error)) << error;
    EXPECT_FALSE(p.HasBitmap());
  }
}

TEST(SwfPoster, JpegBitmapsWithTheirAlpha) {
  ASSERT_EQ(morvex::test::MissingProgram("convert", "imagemagick"), "");
  morvex::test::TempFolder dir("swf");
  ASSERT_EQ(morvex::test::RunShell("convert -size 8x4 xc:'#00FF00' -quality 100 '" +
                                   dir.Path("g.jpg").string() + "'")
                .exitCode,
            0);
  const std::string text = dir.ReadFile("g.jpg");
  const std::vector<uint8_t> jpeg(text.begin(), text.end());
  // One alpha byte per pixel, without row padding.
  std::vector<uint8_t> alpha(8 * 4, 0x40);
  auto u32 = [](size_t v) {
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  // An end-of-image and a start-of-image marker ahead of the real picture; a decoder that stopped
  // at the first end marker would find nothing.
  const std::vector<uint8_t> oldHeader = {0xFF, 0xD9, 0xFF, 0xD8};
  struct Case {
    const char* what;
    unsigned code;
    std::vector<uint8_t> tag;
    uint8_t alpha;
  };
  // Tag 35 puts the JPEG's length between the id and the picture, which tells the reader where the
  // compressed alpha begins. The last case has no bytes after the picture, and the bitmap must
  // then come out opaque rather than be dropped.
  const Case cases[] = {
      {"JPEG2", 21, Cat({1, 0}, jpeg), 255},
      {"JPEG2 behind an end marker", 21, Cat(Cat({1, 0}, oldHeader), jpeg), 255},
      {"JPEG3 with its alpha plane", 35, Cat(Cat(Cat({1, 0}, u32(jpeg.size())), jpeg), Deflate(alpha)), 0x40},
      {"JPEG3 with a broken alpha plane", 35, Cat(Cat({1, 0}, u32(jpeg.size())), jpeg), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Movie m(4000, 2000, 3);
    m.Tag(c.code, c.tag, true);
    m.Tag(1, {});
    TSwfPoster p;
    std::string error;
    const auto file = m.File('C');
    ASSERT_TRUE(ReadSwfPoster(file.data(), file.size(), p, error)) << error;
    ASSERT_TRUE(p.HasBitmap());
    EXPECT_EQ(p.bitmapWidth, 8);
    EXPECT_EQ(p.bitmapHeight, 4);
    const uint32_t px = Pixel(p, 3, 2);
    // JPEG is lossy even at quality 100, so red and green may be off by 2. Green must stay this
    // high at alpha 0x40 too: the colours may not come back darkened by the alpha.
    EXPECT_LE(px >> 24, 2u);
    EXPECT_GE(px >> 16 & 0xFF, 0xFDu);
    EXPECT_EQ(px & 0xFF, c.alpha);
  }
  // An image size past the tag is refused.
  TSwfPoster p;
  // Goes straight to ReadSwfBitmap with a bare tag body, whose JPEG length claims 100 bytes more
  // than follow.
  auto lying = Cat(Cat({1, 0}, u32(jpeg.size() + 100)), jpeg);
  EXPECT_FALSE(ReadSwfBitmap(35, lying.data(), lying.size(), p));
}

}  // namespace
