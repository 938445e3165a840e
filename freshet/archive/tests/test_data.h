#pragma once
// Test inputs of known shapes and a minimal local-header reader for archives written by the
// Debian tools.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "testing/source_tree.h"

namespace akwtest {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Words from a small vocabulary: compresses like prose.
inline Bytes TextLike(size_t n, uint32_t seed) {
  static const char* words[] = {"the ",   "archive ",   "update ",  "reader ",  "page ", "of ",     "and ",
                                "paper ", "newspaper ", "inflate ", "window ",  "\r\n",  "to ",     "a ",
                                "zip ",   "file ",      "folder ",  "program ", "1997 ", "version "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[rng() % 20];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  b.resize(n);
  return b;
}

inline Bytes Runs(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) b.insert(b.end(), 1 + rng() % 3000, uint8_t(rng() % 4));
  b.resize(n);
  return b;
}

// Text, random stretches, runs and copies of earlier parts.
inline Bytes Mixed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    switch (rng() % 4) {
      case 0: {
        Bytes t = TextLike(1 + rng() % 5000, rng());
        b.insert(b.end(), t.begin(), t.end());
        break;
      }
      case 1: {
        Bytes t = RandomBytes(1 + rng() % 2000, rng());
        b.insert(b.end(), t.begin(), t.end());
        break;
      }
      case 2:
        b.insert(b.end(), 1 + rng() % 600, uint8_t(rng()));
        break;
      default:
        if (b.size() > 10) {
          size_t from = rng() % b.size(), len = 1 + rng() % std::min<size_t>(b.size() - from, 3000);
          for (size_t i = 0; i < len; ++i) b.push_back(b[from + i]);
        }
    }
  }
  b.resize(n);
  return b;
}

// Blocks of random data repeated about 50,000 bytes later, and long runs: exercises the far
// distances and long lengths of Deflate64.
inline Bytes FarRepeats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    Bytes blk = RandomBytes(48000 + rng() % 4000, rng());
    b.insert(b.end(), blk.begin(), blk.end());
    size_t back = 49200 + rng() % 16000;
    if (b.size() > back + 3000) {
      size_t from = b.size() - back;
      for (size_t i = 0; i < 3000; ++i) b.push_back(b[from + i]);
    }
    b.insert(b.end(), 70000 + rng() % 1000, uint8_t(rng()));
  }
  b.resize(n);
  return b;
}

// The project's root folder (this header lives in freshet/archive/tests/).
inline std::filesystem::path ProjectRoot() { return morvex::test::SourceRoot(); }
// Archives of a PKZIP 1.x-era packer for the methods no Debian tool writes (README.md there).
inline std::filesystem::path LegacyFixtureDir() {
  return ProjectRoot() / "freshet" / "archive" / "tests" / "fixtures" / "zip-legacy";
}

inline Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

struct LocalEntry {
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  uint64_t csize = 0, usize = 0;
  size_t dataOffset = 0;
  std::string name;
};

inline uint32_t Le(const Bytes& z, size_t off, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | z[off + size_t(i)];
  return v;
}

// The local header at `off` (sizes from the header, enough for the archives the tools write
// without data descriptors).
inline bool LocalEntryAt(const Bytes& z, size_t off, LocalEntry* e) {
  if (off + 30 > z.size() || Le(z, off, 4) != 0x04034B50) return false;
  e->flags = uint16_t(Le(z, off + 6, 2));
  e->method = uint16_t(Le(z, off + 8, 2));
  e->crc = Le(z, off + 14, 4);
  e->csize = Le(z, off + 18, 4);
  e->usize = Le(z, off + 22, 4);
  size_t nl = Le(z, off + 26, 2), xl = Le(z, off + 28, 2);
  e->name.assign(z.begin() + long(off + 30), z.begin() + long(off + 30 + nl));
  e->dataOffset = off + 30 + nl + xl;
  return e->dataOffset + e->csize <= z.size();
}

inline bool FirstLocalEntry(const Bytes& z, LocalEntry* e) { return LocalEntryAt(z, 0, e); }

}  // namespace akwtest
