#include "outside/flash/swf_poster.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace {

// A movie body: frame rectangle of 0..w, 0..h twips (15-bit fields), rate, count, then tags.
struct Movie {
  std::vector<uint8_t> body;
  Movie(int32_t w, int32_t h, uint16_t frames) {
    // nbits = 16: 5 + 64 bits = 69 bits, 9 bytes.
    uint64_t bits = 0;
    std::vector<bool> v;
    auto put = [&](uint32_t value, int n) {
      for (int i = n - 1; i >= 0; --i) v.push_back((value >> i) & 1);
    };
    put(16, 5), put(0, 16), put(static_cast<uint32_t>(w), 16), put(0, 16), put(static_cast<uint32_t>(h), 16);
    (void)bits;
    while (v.size() % 8) v.push_back(false);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint8_t b = 0;
      for (int k = 0; k < 8; ++k) b = static_cast<uint8_t>(b << 1 | v[i + k]);
      body.push_back(b);
    }
    body.push_back(0), body.push_back(24);  // 24 fps
    body.push_back(static_cast<uint8_t>(frames)), body.push_back(static_cast<uint8_t>(frames >> 8));
  }
  void Tag(unsigned code, const std::vector<uint8_t>& data, bool longForm = false) {
    const uint16_t head = static_cast<uint16_t>(code << 6 | (longForm ? 0x3F : data.size()));
    body.push_back(static_cast<uint8_t>(head)), body.push_back(static_cast<uint8_t>(head >> 8));
    if (longForm)
      for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
    body.insert(body.end(), data.begin(), data.end());
  }
  std::vector<uint8_t> File(char kind) const {
    std::vector<uint8_t> out = {static_cast<uint8_t>(kind), 'W', 'S', 10};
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
  lying.body.resize(lying.body.size() - 1);  // the tag's stated length is past the end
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
  truncatedHeader.resize(12);
  std::vector<uint8_t> badZlib = noBackground.File('C');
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
    if (c.ok) {
      EXPECT_EQ(p.background, 0xFFFFFFu);
    }
  }
}

}  // namespace
