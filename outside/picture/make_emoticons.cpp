// Draws the chat's pictures at build time: the 40 emoticons "1.gif" .. "40.gif" (small
// animated faces), the notice icon "NOTIFY.gif" and the placeholder "sendingBmp.gif", into
// every folder named on the command line.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "outside/picture/gif_writer.h"

namespace {

// These are palette indices, so their order must match the palette in main. kClear is also the
// blank canvas and the transparent index.
enum : uint8_t { kClear, kInk, kFace, kAccent, kRed, kWhite, kBlue, kShade };

struct Canvas {
  int w, h;
  std::vector<uint8_t> px;
  Canvas(int width, int height) : w(width), h(height), px(width * height, kClear) {}
  // Points off the canvas are dropped, so the shapes below need no clipping of their own.
  void Set(int x, int y, uint8_t c) {
    if (x >= 0 && y >= 0 && x < w && y < h) px[y * w + x] = c;
  }
  // Measures from pixel centres. For centre 12 and radius 11, pixel (1, 12) lies about 10.5 away
  // and is filled, while (0, 12) at about 11.5 is not.
  void Disc(double cx, double cy, double r, uint8_t c) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= r) Set(x, y, c);
  }
  void Ring(double cx, double cy, double r, uint8_t c) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        // The band is 1.2 wide, a little more than a pixel, and lies inside the radius, so it
        // covers the rim of a Disc of equal size.
        if (d <= r && d > r - 1.2) Set(x, y, c);
      }
  }
  void Rect(int x0, int y0, int x1, int y1, uint8_t c) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) Set(x, y, c);
  }
  // The lower (bend > 0) or upper half of an ellipse: mouths.
  void Arc(double cx, double cy, double rx, double ry, bool lower, uint8_t c) {
    // Plots 41 points from left to right; y grows downwards, so the lower half adds the sine. At
    // (12, 14) with radii 5 and 3 it runs from (7, 14) through (12, 17) to (17, 14).
    for (int i = 0; i <= 40; ++i) {
      double a = M_PI * i / 40;
      Set(static_cast<int>(cx - rx * std::cos(a)), static_cast<int>(cy + (lower ? 1 : -1) * ry * std::sin(a)),
          c);
    }
  }
  // Each frame is a complete picture. Disposal 2 clears it before the next; otherwise the old mark
  // would show through the transparent pixels.
  TGifFrameSpec Frame(int delayCs) const {
    TGifFrameSpec f;
    f.width = w, f.height = h, f.indices = px, f.delayCs = delayCs, f.transparent = kClear, f.disposal = 2;
    return f;
  }
};

// Steps round the colour wheel by the golden ratio, so neighbouring numbers get distant hues.
// Channels stay within 40 to 240: n = 1 gives red 40, green 98, blue 240.
uint32_t Hue(int n) {
  double h = n * 0.618034;
  h -= std::floor(h);
  auto ch = [&](double off) {
    double v = std::fabs(std::fmod(h * 6 + off, 6.0) - 3) - 1;
    return static_cast<uint32_t>(std::clamp(v, 0.0, 1.0) * 200 + 40);
  };
  return ch(0) << 16 | ch(4) << 8 | ch(2);
}

// Derives every feature from n and the frame, so builds repeat exactly. For n = 5 the eyes are
// round, the mouth goes from open to flat, and the mark moves from x = 4 to x = 7. Only even
// numbers blink, in frame 1.
Canvas Face(int n, int frame) {
  Canvas c(24, 24);
  c.Disc(12, 12, 11, kFace);
  c.Ring(12, 12, 11, kInk);
  bool blink = frame == 1 && n % 2 == 0;
  int eyes = (n / 4) % 3;
  for (int side : {-1, 1}) {
    int ex = 12 + side * 4;
    if (blink)
      c.Rect(ex - 1, 9, ex + 1, 9, kInk);
    else if (eyes == 0)
      c.Rect(ex - 1, 7, ex, 10, kInk);
    else if (eyes == 1)
      c.Disc(ex, 9, 2, kInk);
    else
      c.Rect(ex - 2, 8, ex + 1, 9, kInk);
  }
  int mouth = (n + frame) % 4;
  if (mouth == 0) c.Arc(12, 14, 5, 3, true, kInk);
  if (mouth == 1) c.Disc(12, 16, 2.6, kRed);
  if (mouth == 2) c.Rect(8, 16, 15, 16, kInk);
  if (mouth == 3) c.Arc(12, 18, 5, 2.5, false, kInk);
  // Each emoticon's own mark, moving from frame to frame.
  int mx = 3 + (n * 7 + frame * 3) % 17, my = frame % 2 ? 2 : 3;
  c.Disc(mx, my, 2, kAccent);
  return c;
}

bool Save(const std::string& path, const TGifSpec& spec) {
  std::string bytes = EncodeGif(spec);
  std::ofstream f(path, std::ios::binary);  // native path: from the command line
  f << bytes;
  // An empty result means EncodeGif failed, so it counts as an error even though an empty file was
  // created.
  return !bytes.empty() && f.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_emoticons <folder>...\n");
    return 2;
  }
  std::vector<uint32_t> palette = {0xFFFFFF, 0x202020, 0xFFD83A, 0, 0xD03030, 0xFFFFFF, 0x3060D0, 0x907020};
  for (int a = 1; a < argc; ++a) {
    std::string dir = std::string(argv[a]) + "/";
    for (int n = 1; n <= 40; ++n) {
      // The accent slot is overwritten for each emoticon, before the palette is copied into the
      // spec.
      palette[kAccent] = Hue(n);
      TGifSpec spec{24, 24, palette, 0, {}};
      // Gives 2 to 4 frames of 200 to 400 ms each: n = 5 has 4 frames of 400 ms.
      int frames = 2 + n % 3;
      for (int i = 0; i < frames; ++i) spec.frames.push_back(Face(n, i).Frame(20 + 10 * (n % 3)));
      // The first failure ends the run; files already written stay in place.
      if (!Save(dir + std::to_string(n) + ".gif", spec)) return 1;
    }
    // The notice icon: an exclamation mark on a yellow disc.
    Canvas notify(16, 16);
    notify.Disc(8, 8, 7.5, kFace);
    notify.Ring(8, 8, 7.5, kShade);
    notify.Rect(7, 3, 8, 9, kInk);
    notify.Rect(7, 11, 8, 12, kInk);
    // A loop count of -1 leaves out the loop extension, which a single still frame doesn't need.
    if (!Save(dir + "NOTIFY.gif", TGifSpec{16, 16, palette, -1, {notify.Frame(0)}})) return 1;
    // The placeholder of a picture not found: a grey frame with a dot running round.
    TGifSpec sending{16, 16, palette, 0, {}};
    for (int i = 0; i < 4; ++i) {
      Canvas s(16, 16);
      s.Rect(1, 1, 14, 14, kWhite);
      s.Rect(1, 1, 14, 1, kShade);
      s.Rect(1, 14, 14, 14, kShade);
      s.Rect(1, 1, 1, 14, kShade);
      s.Rect(14, 1, 14, 14, kShade);
      static const int kDot[4][2] = {{5, 5}, {10, 5}, {10, 10}, {5, 10}};
      // The four corners run clockwise at 250 ms each, so one round takes a second.
      s.Disc(kDot[i][0], kDot[i][1], 2, kBlue);
      sending.frames.push_back(s.Frame(25));
    }
    if (!Save(dir + "sendingBmp.gif", sending)) return 1;
  }
  return 0;
}
