/*
 * Walks a PE image by file offset, without loading it, to reach the string table among its
 * resources. ReadExeStrings opens a PeReader on the stream, asks it for one block of strings at a
 * time and narrows the wanted ones to ASCII. Open must succeed before Find or Block is used,
 * because both start from the resource address and section list it stores. Failures come back as
 * false or -1, and ReadExeStrings then returns what it has gathered so far.
 */
#include "freshet/archive/akw_pe.h"

#include <cstdint>

namespace akw {

namespace {

constexpr uint32_t kRtString = 6;
constexpr unsigned kMaxEntries = 1024;  // entries looked at per resource directory
constexpr unsigned kMaxSections = 96;

struct Section {
  uint32_t va, vsize, rawSize, rawPtr;
};

class PeReader {
 public:
  explicit PeReader(TArcStream& s) : s_(s) {}

  // Checks the DOS and PE signatures, then stores the resource directory's address and the section
  // table. Success also means that this address maps to a place inside the file.
  bool Open() {
    uint8_t dos[64];
    if (s_.ReadAt(0, dos, 64) != 64 || dos[0] != 'M' || dos[1] != 'Z') return false;
    const int64_t pe = GetLE32(dos + 0x3C);
    uint8_t coff[24];
    if (pe <= 0 || s_.ReadAt(pe, coff, 24) != 24 || GetLE32(coff) != 0x00004550u) return false;
    const unsigned nsec = GetLE16(coff + 6);
    const unsigned optSize = GetLE16(coff + 20);
    if (nsec == 0 || nsec > kMaxSections || optSize < 96) return false;
    uint8_t opt[240] = {};
    const int64_t optLen = s_.ReadAt(pe + 24, opt, optSize < sizeof opt ? optSize : sizeof opt);
    const uint16_t magic = GetLE16(opt);
    size_t countAt, dirAt;
    if (magic == 0x10B) {
      countAt = 92, dirAt = 96;
    } else if (magic == 0x20B) {
      countAt = 108, dirAt = 112;
    } else {
      return false;
    }
    // The resource directory is the third data directory, so three 8-byte entries must have been
    // read: up to byte 120 of a PE32 optional header, or 136 of a PE32+ one.
    if (int64_t(dirAt + 3 * 8) > optLen || GetLE32(opt + countAt) < 3) return false;
    resRva_ = GetLE32(opt + dirAt + 2 * 8);
    if (resRva_ == 0) return false;
    // The section table follows the optional header at its declared size, which may be larger than
    // the part read into opt.
    const int64_t secAt = pe + 24 + optSize;
    for (unsigned i = 0; i < nsec; ++i) {
      uint8_t sh[40];
      if (s_.ReadAt(secAt + 40 * int64_t(i), sh, 40) != 40) return false;
      sections_.push_back({GetLE32(sh + 12), GetLE32(sh + 8), GetLE32(sh + 16), GetLE32(sh + 20)});
    }
    return RvaToOffset(resRva_) >= 0;
  }

  // Maps an image address to a file offset through the section that holds it, or gives -1. With va
  // 0x2000 and rawPtr 0x800, address 0x2010 becomes 0x810.
  int64_t RvaToOffset(uint32_t rva) const {
    for (const Section& s : sections_) {
      const uint64_t span = s.vsize > s.rawSize ? s.vsize : s.rawSize;
      // The 64-bit sum keeps a section near the top of the address range from wrapping round to a
      // small end.
      if (rva >= s.va && uint64_t(rva) < uint64_t(s.va) + span) {
        const uint64_t off = uint64_t(s.rawPtr) + (rva - s.va);
        return off < uint64_t(s_.Size()) ? int64_t(off) : -1;
      }
    }
    return -1;
  }

  // Entry `id` of the resource directory at `dirOff` (relative to the resource section);
  // id < 0 takes the first id entry. Gives the raw OffsetToData field, or false.
  bool Find(uint32_t dirOff, int64_t id, uint32_t& data) {
    const int64_t base = RvaToOffset(resRva_);
    uint8_t hdr[16];
    if (base < 0 || s_.ReadAt(base + dirOff, hdr, 16) != 16) return false;
    const unsigned named = GetLE16(hdr + 12), ids = GetLE16(hdr + 14);
    const unsigned total = named + ids;
    // Named entries stand before the id entries, so the search starts behind them.
    for (unsigned i = named; i < total && i < kMaxEntries; ++i) {
      uint8_t e[8];
      if (s_.ReadAt(base + dirOff + 16 + 8 * int64_t(i), e, 8) != 8) return false;
      const uint32_t name = GetLE32(e);
      if (id < 0 || (!(name & 0x80000000u) && name == uint32_t(id))) {
        data = GetLE32(e + 4);
        return true;
      }
    }
    return false;
  }

  // The 16 strings of string block `block` (1-based), as raw UTF-16 units.
  bool Block(uint32_t block, std::vector<std::u16string>& out) {
    uint32_t d1, d2, d3;
    // Three levels lead to the data: resource type, block number, then the first language. The
    // high bit marks a subdirectory, so it must be set in the first two results and clear in the
    // last.
    if (!Find(0, kRtString, d1) || !(d1 & 0x80000000u)) return false;
    if (!Find(d1 & 0x7FFFFFFFu, block, d2) || !(d2 & 0x80000000u)) return false;
    if (!Find(d2 & 0x7FFFFFFFu, -1, d3) || (d3 & 0x80000000u)) return false;
    const int64_t base = RvaToOffset(resRva_);
    uint8_t de[16];
    if (s_.ReadAt(base + d3, de, 16) != 16) return false;
    // The data entry holds an image address, unlike the directory offsets above, so it goes
    // through the section table again.
    const int64_t off = RvaToOffset(GetLE32(de));
    const uint32_t size = GetLE32(de + 4);
    if (off < 0 || size > (1u << 20)) return false;
    std::vector<uint8_t> raw(size);
    const int64_t got = s_.ReadAt(off, raw.data(), size);
    size_t p = 0;
    out.clear();
    for (int i = 0; i < 16; ++i) {
      if (p + 2 > size_t(got)) break;
      // A string is a length in UTF-16 units followed by its text. A block cut short keeps the
      // whole strings before the cut.
      const size_t len = GetLE16(raw.data() + p);
      p += 2;
      if (p + 2 * len > size_t(got)) break;
      std::u16string s;
      for (size_t k = 0; k < len; ++k) s.push_back(char16_t(GetLE16(raw.data() + p + 2 * k)));
      p += 2 * len;
      // Empty strings are stored too, so that a string's position stays equal to its id % 16.
      out.push_back(std::move(s));
    }
    return true;
  }

 private:
  TArcStream& s_;
  uint32_t resRva_ = 0;
  std::vector<Section> sections_;
};

}  // namespace

std::vector<std::string> ReadExeStrings(TArcStream& stream, unsigned firstId, unsigned lastId,
                                        size_t maxChars) {
  std::vector<std::string> result;
  PeReader pe(stream);
  if (!pe.Open()) return result;
  std::vector<std::u16string> strings;
  uint32_t loaded = 0;
  for (unsigned id = firstId; id <= lastId; ++id) {
    // Id 7 is entry 7 of block 1, and id 16 is entry 0 of block 2. Block numbers start at 1, so
    // loaded can begin at 0 as "none".
    const uint32_t block = id / 16 + 1;
    if (block != loaded) {
      if (!pe.Block(block, strings)) break;
      loaded = block;
    }
    const size_t idx = id % 16;
    if (idx >= strings.size() || strings[idx].empty()) break;
    std::string s;
    for (char16_t c : strings[idx]) {
      if (s.size() == maxChars) break;
      s.push_back(c < 0x80 ? char(c) : '?');
    }
    result.push_back(std::move(s));
  }
  return result;
}

}  // namespace akw
