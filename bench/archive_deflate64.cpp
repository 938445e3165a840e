// Method 9: our Deflate64 decoder (with the CRC-32 check) against `7zz t -mmt=1` on the same
// archive, written by 7-Zip with -mm=Deflate64.
//   archive_deflate64 [scratch folder]
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "freshet/archive/akw_inflate.h"
#include "platform/byte_order.h"
#include "testing/command.h"
#include "testing/temp_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Text, structured binary and repeats from far back (Deflate64's long window at work).
void WriteCorpus(const fs::path& p, size_t n) {
  std::ofstream f(p, std::ios::binary);
  // The fixed seed gives the same corpus on every run, so results can be compared.
  std::mt19937 rng(9);
  static const char* words[] = {"update ", "reader ", "page ", "paper ", "the ", "and ", "\r\n", "window "};
  Bytes b;
  size_t total = 0;
  // Whole blocks are written until n is reached, so the file may end up somewhat larger than n.
  while (total < n) {
    b.clear();
    for (int i = 0; i < 20000; ++i) {
      const char* w = words[rng() % 8];
      b.insert(b.end(), w, w + strlen(w));
    }
    for (int i = 0; i < 30000; ++i) b.push_back(uint8_t((rng() % 16) * (i % 5 + 1)));
    size_t half = b.size();
    // The copy starts 40000 to 59999 bytes back, beyond the 32 KiB window of plain Deflate but
    // within the 64 KiB of Deflate64.
    size_t from = half > 60000 ? half - 40000 - rng() % 20000 : 0;
    // push_back may take an element of the same vector, even when it has to reallocate.
    for (size_t i = 0; i < 20000 && from + i < half; ++i) b.push_back(b[from + i]);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    total += b.size();
  }
}

// Keeps only the running CRC and drops the data, so the time measured is decoding plus checksum.
// Zero is the start value zlib expects.
struct CrcSink : akw::IByteSink {
  uint32_t crc = 0;
  int Write(const uint8_t* d, size_t k) override {
    crc = uint32_t(crc32_z(crc, d, k));
    return akw::kDecodeOk;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const morvex::test::TempFolder folder("akw_d64_bench", argc > 1 ? fs::path(argv[1]) : fs::path());
  const fs::path& dir = folder.Root();
  WriteCorpus(dir / "data.bin", 64u << 20);
  std::string zip = (dir / "d64.zip").string();
  std::string cmd =
      "cd '" + dir.string() + "' && 7zz a -bd -bso0 -tzip -mm=Deflate64 -mx=5 -mmt=1 d64.zip data.bin";
  if (morvex::test::RunShell(cmd).exitCode != 0) {
    std::printf("7zz failed\n");
    return 1;
  }
  std::ifstream f(zip, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  Bytes z((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The single entry: local header, then its data.
  if (z.size() < 30) return 1;
  // CRC and sizes are read from the local header, so the archive must have them there and not in a
  // descriptor after the data.
  uint32_t crc = plat::GetLE32(&z[14]), csize = plat::GetLE32(&z[18]), usize = plat::GetLE32(&z[22]);
  // The data follows the 30 fixed bytes, the name and the extra field: with "data.bin" and no
  // extra field it starts at 38.
  size_t data = 30 + plat::GetLE16(&z[26]) + plat::GetLE16(&z[28]);
  double ours = 1e9, theirs = 1e9;
  // The best of three runs counts for each side. Ours decodes from memory, while the time for 7zz
  // includes starting the process and reading the file.
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = Clock::now();
    akw::CMemorySource src(z.data() + data, csize);
    CrcSink sink;
    akw::CInflater inf(true);
    int r = inf.Run(src, sink, usize);
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - t0).count());
    // Checked after the clock is read; a wrong CRC ends the benchmark even if the decoder reported
    // success.
    if (r != akw::kDecodeOk || sink.crc != crc) {
      std::printf("decode failed: %d\n", r);
      return 1;
    }
    t0 = Clock::now();
    if (morvex::test::RunCommand({"7zz", "t", "-bd", "-bso0", "-mmt=1", zip}).exitCode != 0) return 1;
    theirs = std::min(theirs, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // Both speeds are in millions of unpacked bytes per second.
  std::printf("%u -> %u bytes; ours %.0f MB/s, 7zz t %.0f MB/s\n", usize, csize, usize / ours / 1e6,
              usize / theirs / 1e6);
  // Above 1 means ours is faster: 0.2 s against 0.3 s gives 1.50.
  std::printf("deflate64 vs 7zz: %.2f\n", theirs / ours);
  return 0;
}
