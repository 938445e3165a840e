// The Flash stand-in's poster of a 16 MiB compressed movie against zlib inflating the movie's
// whole body, the work a reader that did not stop at the first frame would do.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "outside/flash/swf_poster.h"

namespace {

double Best(int rounds, const auto& work) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    best = std::min(best,
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  // Header fields, a background, the first ShowFrame, then 16 MiB of barely compressible tags.
  std::vector<uint8_t> body = {0x78, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00,
                               0x18, 0x07, 0x00, 0x43, 0x02, 0x12, 0x34, 0x56, 0x40, 0x00};
  std::mt19937 rng(7);
  const size_t tagSize = 1 << 20;
  while (body.size() < (16u << 20)) {
    body.push_back(static_cast<uint8_t>(2 << 6 | 0x3F)), body.push_back(0);  // long tag 2
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(tagSize >> (8 * i)));
    for (size_t i = 0; i < tagSize; ++i) body.push_back(static_cast<uint8_t>(rng() % 16));
  }
  uLongf n = compressBound(body.size());
  std::vector<uint8_t> file = {'C', 'W', 'S', 10};
  const uint32_t total = static_cast<uint32_t>(body.size() + 8);
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(total >> (8 * i)));
  std::vector<uint8_t> z(n);
  compress(z.data(), &n, body.data(), body.size());
  file.insert(file.end(), z.begin(), z.begin() + static_cast<long>(n));

  TSwfPoster poster;
  std::string error;
  const double posterUs = Best(5, [&] { ReadSwfPoster(file.data(), file.size(), poster, error); });
  std::vector<uint8_t> out(body.size());
  const double zlibUs = Best(5, [&] {
    uLongf size = out.size();
    uncompress(out.data(), &size, file.data() + 8, file.size() - 8);
  });
  std::printf("poster %.1f us, zlib whole body %.1f us (background %06X)\n", posterUs, zlibUs,
              poster.background);
  std::printf("swf poster vs zlib whole body: %.4f\n", posterUs / zlibUs);
  return 0;
}
