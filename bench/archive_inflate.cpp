// Method 8: our decoder (with the CRC-32 the extraction computes) against zlib's inflate()
// on raw deflate (windowBits -15) with its crc32(), both in memory, one thread, 32 KiB output
// pieces, on the same streams.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "freshet/archive/akw_inflate.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A corpus that compresses like the update archives: program code-like bytes, text, runs.
Bytes Corpus(size_t n) {
  // The fixed seed makes each run build the same corpus, so results from separate runs can be
  // compared.
  std::mt19937 rng(7);
  static const char* words[] = {"update ", "reader ",  "page ", "paper ",           "the ",  "and ",
                                "window ", "version ", "\r\n",  "<td class=\"x\">", "</td>", "0x00401000 "};
  Bytes b;
  while (b.size() < n) {
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2:
        for (int i = 0; i < 200; ++i) {
          const char* w = words[rng() % 12];
          b.insert(b.end(), w, w + strlen(w));
        }
        break;
      case 3: {  // instruction-like bytes: a small alphabet with structure
        // Each byte is 0 to 15 times a factor cycling through 1 to 5, so no value exceeds 75 and
        // the pattern has a period of five.
        for (int i = 0; i < 4000; ++i) b.push_back(uint8_t((rng() % 16) * (i % 5 + 1)));
        break;
      }
      case 4:
        b.insert(b.end(), rng() % 500, uint8_t(rng()));
        break;
      default:
        // The size check keeps `from` from wrapping below zero: the furthest step back is 30,000
        // bytes, which also stays inside deflate's 32 KiB window.
        if (b.size() > 70000) {
          size_t from = b.size() - 1 - rng() % 30000, len = 50 + rng() % 2000;
          // The copy may overlap its own output, so it goes byte by byte. With `from` three bytes
          // before the end and `len` 50, the last three bytes repeat.
          for (size_t i = 0; i < len; ++i) b.push_back(b[from + i]);
        }
    }
  }
  // The last piece usually overshoots `n`, so the excess is cut off here.
  b.resize(n);
  return b;
}

Bytes Deflate(const Bytes& in, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // A buffer of deflateBound's size lets the single Z_FINISH call below complete the stream. The
  // bound depends on the settings, so it is asked for after deflateInit2.
  Bytes out(deflateBound(&z, uLong(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct CrcSink : akw::IByteSink {
  uint32_t crc = 0;
  uint64_t n = 0;
  int Write(const uint8_t* d, size_t k) override {
    crc = uint32_t(crc32_z(crc, d, k));
    n += k;
    return akw::kDecodeOk;
  }
};

// Feeds 32 KiB input pieces, as the extraction reads the archive.
struct PieceSource : akw::IByteSource {
  const Bytes& d;
  size_t pos = 0;
  explicit PieceSource(const Bytes& b) : d(b) {}
  size_t Read(uint8_t* buf, size_t n) override {
    // At the end of the stream this becomes 0, and so does the return value.
    size_t k = std::min({n, size_t(32768), d.size() - pos});
    memcpy(buf, d.data() + pos, k);
    pos += k;
    return k;
  }
};

double Ours(const Bytes& packed, uint32_t* crc) {
  // The clock starts before the decoder is set up, as in Zlib(), so both sides pay for their
  // setup.
  auto t0 = Clock::now();
  PieceSource src(packed);
  CrcSink sink;
  akw::CInflater inf(false);
  inf.Run(src, sink, UINT64_MAX, 32768);
  *crc = sink.crc;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Zlib(const Bytes& packed, uint32_t* crc) {
  auto t0 = Clock::now();
  z_stream z{};
  inflateInit2(&z, -15);
  static uint8_t out[32768];
  uLong c = crc32(0, nullptr, 0);
  size_t pos = 0;
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    if (z.avail_in == 0) {
      size_t k = std::min<size_t>(32768, packed.size() - pos);
      z.next_in = const_cast<Bytef*>(packed.data() + pos);
      z.avail_in = uInt(k);
      pos += k;
    }
    z.next_out = out;
    z.avail_out = sizeof out;
    r = inflate(&z, Z_NO_FLUSH);
    // Input that ends early leaves inflate() unable to progress; it then returns Z_BUF_ERROR, and
    // this ends the loop.
    if (r != Z_OK && r != Z_STREAM_END) break;
    // Only the part of `out` filled by this call is summed, before the next pass reuses the
    // buffer.
    c = crc32(c, out, uInt(sizeof out - z.avail_out));
  }
  inflateEnd(&z);
  *crc = uint32_t(c);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  Bytes data = Corpus(96u << 20);
  double totalOurs = 0, totalZlib = 0;
  for (int level : {1, 6, 9}) {
    Bytes packed = Deflate(data, level);
    double bestOurs = 1e9, bestZlib = 1e9;
    for (int rep = 0; rep < 5; ++rep) {
      uint32_t c1, c2;
      bestOurs = std::min(bestOurs, Ours(packed, &c1));
      bestZlib = std::min(bestZlib, Zlib(packed, &c2));
      if (c1 != c2) {
        std::printf("CRC mismatch at level %d\n", level);
        return 1;
      }
    }
    // Speeds count decompressed bytes: 100,663,296 bytes in 0.1 s prints as 1007 MB/s.
    std::printf("level %d: %zu -> %zu bytes; ours %.0f MB/s, zlib %.0f MB/s\n", level, data.size(),
                packed.size(), data.size() / bestOurs / 1e6, data.size() / bestZlib / 1e6);
    totalOurs += bestOurs;
    totalZlib += bestZlib;
  }
  // Summed times let slower levels weigh more. 0.30 s for zlib against 0.20 s gives 1.50, so above
  // 1 our decoder is faster.
  std::printf("inflate vs zlib: %.2f\n", totalZlib / totalOurs);
  return 0;
}
