/*
 * Decodes raw deflate and Deflate64 streams from a byte source into a sink. Run drives everything:
 * it calls Decode to fill a flat history buffer up to a stop position, hands the new bytes to the
 * sink, then slides the last window's worth back to the front and repeats. Decode is a small state
 * machine over block headers, stored data and Huffman data. Huffman data goes through HuffFast
 * while at least 16 input bytes are buffered, and through the byte-wise HuffSlow near the end of
 * the input. Both share the bit buffer, the input buffer, the write position and the two-level
 * tables made by BuildTable, so each must leave these consistent before the other runs.
 */
#include "freshet/archive/akw_inflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/byte_order.h"

namespace akw {

size_t CMemorySource::Read(uint8_t* buf, size_t n) {
  size_t k = std::min(n, left_);
  // At the end k is 0 and memcpy is skipped, so an empty source may hold a null pointer.
  if (k) std::memcpy(buf, p_, k);
  p_ += k;
  left_ -= k;
  return k;
}

// ---------------------------------------------------------------------------------------------
// Decoding tables.
//
// A table entry is 32 bits: bits 0-4 the bits this lookup consumes, bits 5-9 the extra bits of
// a length or distance (or the index bits of a sub-table), bits 10-13 flags, bits 16-31 the
// value (literal byte, length or distance base, sub-table offset). An entry without flags is a
// length or distance. Codes are looked up least significant bit first, as they arrive.

namespace {

constexpr uint32_t kFLit = 1u << 10;
constexpr uint32_t kFEob = 1u << 11;
constexpr uint32_t kFSub = 1u << 12;
constexpr uint32_t kFBad = 1u << 13;

// The fields must not overlap: nbits and extra each have to stay below 32, and value below 65536.
// A 7-bit code for lengths 11 to 12 is 7 | 1 << 5 | 11 << 16.
constexpr uint32_t Entry(uint32_t nbits, uint32_t extra, uint32_t flags, uint32_t value) {
  return nbits | extra << 5 | flags | value << 16;
}
inline unsigned EBits(uint32_t e) { return e & 31; }
inline unsigned EExtra(uint32_t e) { return (e >> 5) & 31; }
inline uint32_t EVal(uint32_t e) { return e >> 16; }

// Indexed by symbol minus 257. Symbol 269 gives index 12, base 19 with 2 extra bits, so it covers
// lengths 19 to 22.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The last two entries are reached only in Deflate64 mode. The farthest distance is then 49153 +
// 16383 = 65536, and without them 24577 + 8191 = 32768, in each case exactly the window size.
constexpr uint16_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Code-length code lengths arrive in this order, not by symbol. A block may send just the first
// few, and ReadDynamic leaves the rest at zero.
constexpr uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class TableKind { kCodeLengths, kLitLen, kDist };

// Leaves the consumed-bits field at zero; BuildTable ORs in the code length, or the part of it
// that falls in a sub-table. Symbols that may have a code but no meaning become bad entries, so
// the error shows up only if the stream actually uses them.
uint32_t SymbolEntry(TableKind kind, bool d64, unsigned sym) {
  switch (kind) {
    case TableKind::kCodeLengths:
      return Entry(0, 0, kFLit, sym);
    case TableKind::kLitLen:
      if (sym < 256) return Entry(0, 0, kFLit, sym);
      if (sym == 256) return Entry(0, 0, kFEob, 0);
      if (sym <= 285) {
        // In Deflate64 this symbol is base 3 plus 16 extra bits, giving lengths 3 to 65538, where
        // plain deflate has a fixed 258.
        if (sym == 285 && d64) return Entry(0, 16, 0, 3);
        return Entry(0, kLenExtra[sym - 257], 0, kLenBase[sym - 257]);
      }
      return Entry(0, 0, kFBad, 0);
    case TableKind::kDist:
      if (sym < 30 || (d64 && sym < 32)) return Entry(0, kDistExtra[sym], 0, kDistBase[sym]);
      return Entry(0, 0, kFBad, 0);
  }
  return Entry(0, 0, kFBad, 0);
}

// Canonical codes are numbered from their first bit down, but the lookup index has the first bit
// lowest. Code 110 of length 3 becomes 011.
inline unsigned Reverse(unsigned code, unsigned len) {
  unsigned r = 0;
  for (unsigned i = 0; i < len; ++i) r = (r << 1) | ((code >> i) & 1);
  return r;
}

// Builds a two-level table from code lengths (at most 15 bits). Returns the number of entries
// used, or -1 for an over-subscribed set, a refused incomplete set or no room. An empty set
// gives a table of bad entries. allowIncomplete accepts any incomplete set; otherwise only a
// set whose longest code is one bit long may be incomplete (a single code).
int BuildTable(const uint8_t* lens, unsigned n, unsigned root, TableKind kind, bool d64, uint32_t* table,
               unsigned cap, bool allowIncomplete, bool* empty = nullptr) {
  // Works in three passes: count the lengths and check the set, assign canonical codes in order of
  // length and symbol, then fill the root table, appending sub-tables for codes longer than root
  // bits.
  unsigned count[16] = {};
  unsigned maxLen = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (lens[i] > 15) return -1;
    ++count[lens[i]];
    maxLen = std::max<unsigned>(maxLen, lens[i]);
  }
  const unsigned rootSize = 1u << root;
  if (rootSize > cap) return -1;
  // Slots that no code claims keep this bad entry, so an unassigned bit pattern in an incomplete
  // set is reported instead of decoding to leftovers of an earlier block.
  std::fill(table, table + rootSize, Entry(1, 0, kFBad, 0));
  if (empty) *empty = maxLen == 0;
  if (maxLen == 0) return int(rootSize);
  // left is the number of codes still free at the current length. Lengths {1, 2, 2} give 2 - 1 =
  // 1, then 2 - 2 = 0, a complete set; three codes of length 1 give 2 - 3 = -1 and are refused.
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left <<= 1;
    left -= int(count[len]);
    if (left < 0) return -1;
  }
  if (left > 0 && !allowIncomplete && maxLen != 1) return -1;

  unsigned nextCode[16] = {};
  unsigned code = 0;
  // Symbols of length zero have no code. Counting them here would shift the first code of every
  // length.
  count[0] = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    // For lengths {1, 2, 2} the first code of length 1 is 0 and that of length 2 is (0 + 1) << 1 =
    // 2, so the codes are 0, 10 and 11.
    code = (code + count[len - 1]) << 1;
    nextCode[len] = code;
  }
  // Symbols sorted by length, then value, with their canonical codes.
  unsigned offs[17] = {};
  // offs[len] is the first slot for that length in sorted, and offs[16] the number of coded
  // symbols. The filling loop advances only offs[1] to offs[15], so total stays valid.
  for (unsigned len = 1; len <= 15; ++len) offs[len + 1] = offs[len] + count[len];
  std::array<uint16_t, 320> sorted{};
  std::array<uint16_t, 320> codes{};
  unsigned total = offs[16];
  for (unsigned s = 0; s < n; ++s)
    if (lens[s]) sorted[offs[lens[s]]++] = uint16_t(s);
  for (unsigned i = 0; i < total; ++i) codes[i] = uint16_t(nextCode[lens[sorted[i]]]++);

  unsigned used = rootSize;
  unsigned subPrefix = ~0u, subOffset = 0, subBits = 0;
  for (unsigned i = 0; i < total; ++i) {
    unsigned sym = sorted[i], len = lens[sym], c = codes[i];
    unsigned rev = Reverse(c, len);
    uint32_t e = SymbolEntry(kind, d64, sym);
    if (len <= root) {
      // The index bits above the code belong to whatever follows it, so the entry is repeated for
      // each of their values. A 3-bit code in a 10-bit root table fills 128 slots, 8 apart.
      for (unsigned k = rev; k < rootSize; k += 1u << len) table[k] = e | len;
      continue;
    }
    unsigned prefix = rev & (rootSize - 1);
    if (prefix != subPrefix) {
      // Codes sharing these first root bits are contiguous here; the longest sets the size.
      unsigned top = c >> (len - root), maxSub = len;
      // The lengths ascend, so the last code with the same first root bits is the longest. With
      // root 8, codes of 9, 10 and 10 bits under one prefix need 2 index bits, or four slots, two
      // of which go to the 9-bit code.
      for (unsigned j = i + 1; j < total; ++j) {
        unsigned lj = lens[sorted[j]];
        if (unsigned(codes[j] >> (lj - root)) != top) break;
        maxSub = lj;
      }
      subBits = maxSub - root;
      subPrefix = prefix;
      subOffset = used;
      used += 1u << subBits;
      // The offset has to fit the 16-bit value field of the entry as well as the table, and the
      // check must come before the fill writes there.
      if (used > cap || subOffset > 0xFFFF) return -1;
      std::fill(table + subOffset, table + used, Entry(1, 0, kFBad, 0));
      table[prefix] = Entry(root, subBits, kFSub, subOffset);
    }
    // The root lookup has already consumed root bits, so sub-table entries count only the
    // remainder.
    unsigned subLen = len - root;
    for (unsigned k = rev >> root; k < (1u << subBits); k += 1u << subLen) table[subOffset + k] = e | subLen;
  }
  return int(used);
}

constexpr unsigned kLitRoot = 10;
constexpr unsigned kDistRoot = 8;
constexpr unsigned kClRoot = 7;
constexpr unsigned kLitCap = 4096;
constexpr unsigned kDistCap = 2048;

}  // namespace

// ---------------------------------------------------------------------------------------------

struct CInflater::Impl {
  enum Mode { kHeader, kStored, kHuff, kDone };

  explicit Impl(bool d) : d64(d), wsize(d ? 65536u : 32768u), maxMatch(d ? 65538u : 258u) {
    // Sized for the worst case: decoding may start a match one byte before the stop, run past it
    // by nearly maxMatch, and CopyMatch may then write up to 15 bytes more. Plain deflate needs
    // 32768 + 131072 + 258 + 64 = 164162 bytes.
    bufSize = wsize + kSpan + maxMatch + kSlack;
    win.reset(new uint8_t[bufSize]);
    inCap = std::max<size_t>(131072, 2 * 32768) + 64;
    in.reset(new uint8_t[inCap]);
  }

  static constexpr size_t kSpan = 128 * 1024;
  static constexpr size_t kSlack = 64;

  bool d64;
  unsigned wsize, maxMatch;
  size_t bufSize;
  std::unique_ptr<uint8_t[]> win;
  size_t pos = 0;

  IByteSource* src = nullptr;
  size_t readChunk = 32768;
  std::unique_ptr<uint8_t[]> in;
  size_t inCap, inPos = 0, inEnd = 0;
  bool srcEnded = false;
  uint64_t overrun = 0;  // zero bytes supplied past the real input
  uint64_t totalRead = 0;
  uint64_t bitbuf = 0;
  unsigned bitcnt = 0;

  Mode mode = kHeader;
  bool last = false;
  unsigned storedLeft = 0;

  uint32_t lit[kLitCap];
  uint32_t dist[kDistCap];
  uint32_t cl[1u << kClRoot];
  bool fixedLoaded = false;

  // The window is not cleared. With pos at 0 the distance checks refuse any match that would reach
  // bytes of an earlier run.
  void Reset(IByteSource* s, size_t rc) {
    src = s;
    // A chunk of at least 1 is needed because a read returning 0 is taken as the end of the input.
    readChunk = std::clamp<size_t>(rc, 1, inCap - 64 - 16);
    inPos = inEnd = 0;
    srcEnded = false;
    overrun = totalRead = 0;
    bitbuf = 0;
    bitcnt = 0;
    mode = kHeader;
    last = false;
    storedLeft = 0;
    pos = 0;
    fixedLoaded = false;
  }

  // Tops up the input buffer; false once the source has nothing more.
  bool Fill() {
    if (srcEnded) return false;
    // Unread bytes move to the front, so positions and pointers into the input buffer taken before
    // a call are stale afterwards.
    if (inPos) {
      std::memmove(in.get(), in.get() + inPos, inEnd - inPos);
      inEnd -= inPos;
      inPos = 0;
    }
    size_t room = inCap - inEnd;
    if (room == 0) return true;
    size_t got = src->Read(in.get() + inEnd, std::min(readChunk, room));
    if (got == 0) {
      srcEnded = true;
      return false;
    }
    inEnd += got;
    totalRead += got;
    return true;
  }

  // Makes n (<= 57) bits available; past the end of the input zero bytes stand in, and
  // Truncated() tells whether any of them were consumed.
  void Need(unsigned n) {
    // Bytes are added whole above the valid bits, so bitcnt modulo 8 is the number of unread bits
    // in a partly used byte. The stored-block alignment relies on this.
    while (bitcnt < n) {
      if (inPos == inEnd && !Fill()) {
        ++overrun;
      } else {
        bitbuf |= uint64_t(in[inPos++]) << bitcnt;
      }
      bitcnt += 8;
    }
  }
  bool Truncated() const { return overrun * 8 > bitcnt; }
  uint32_t Bits(unsigned n) const { return uint32_t(bitbuf & ((uint64_t(1) << n) - 1)); }
  void Drop(unsigned n) {
    bitbuf >>= n;
    bitcnt -= n;
  }

  uint32_t DecodeSlow(const uint32_t* t, unsigned root) {
    Need(root);
    uint32_t e = t[Bits(root)];
    // For a sub-table link the extra field holds the index width and the value the offset from the
    // start of the table. The entry found there is final, as there are only two levels.
    if (e & kFSub) {
      Drop(root);
      Need(EExtra(e));
      e = t[EVal(e) + Bits(EExtra(e))];
    }
    Drop(EBits(e));
    return e;
  }

  int LoadFixed() {
    if (fixedLoaded) return kDecodeOk;
    uint8_t lens[288 + 32];
    // These lengths form complete sets only with symbols 286 and 287 and all 32 distance codes
    // included. SymbolEntry marks those the format has no use for as bad.
    std::fill(lens, lens + 144, 8);
    std::fill(lens + 144, lens + 256, 9);
    std::fill(lens + 256, lens + 280, 7);
    std::fill(lens + 280, lens + 288, 8);
    std::fill(lens + 288, lens + 320, 5);
    if (BuildTable(lens, 288, kLitRoot, TableKind::kLitLen, d64, lit, kLitCap, false) < 0 ||
        BuildTable(lens + 288, 32, kDistRoot, TableKind::kDist, d64, dist, kDistCap, false) < 0)
      return kDecodeBadData;
    fixedLoaded = true;
    return kDecodeOk;
  }

  int ReadDynamic() {
    // The dynamic tables overwrite lit and dist, so the next fixed block has to rebuild its own,
    // even if this header turns out to be malformed.
    fixedLoaded = false;
    Need(14);
    unsigned nlit = Bits(5) + 257;
    Drop(5);
    unsigned ndist = Bits(5) + 1;
    Drop(5);
    unsigned ncl = Bits(4) + 4;
    Drop(4);
    if (!d64 && (nlit > 286 || ndist > 30)) return kDecodeBadData;
    uint8_t cll[19] = {};
    for (unsigned i = 0; i < ncl; ++i) {
      Need(3);
      cll[kClOrder[i]] = uint8_t(Bits(3));
      Drop(3);
    }
    if (Truncated()) return kDecodeInputEnded;
    if (BuildTable(cll, 19, kClRoot, TableKind::kCodeLengths, d64, cl, 1u << kClRoot, false) < 0)
      return kDecodeBadData;
    // The largest counts the header fields can express are 31 + 257 = 288 and 31 + 1 = 32, which
    // fill this array exactly.
    uint8_t lens[288 + 32] = {};
    unsigned total = nlit + ndist, i = 0;
    while (i < total) {
      uint32_t e = DecodeSlow(cl, kClRoot);
      if (e & kFBad) return Truncated() ? kDecodeInputEnded : kDecodeBadData;
      unsigned sym = EVal(e);
      if (sym < 16) {
        lens[i++] = uint8_t(sym);
        continue;
      }
      unsigned rep;
      uint8_t val = 0;
      if (sym == 16) {
        // Repeats the previous length; there must be one.
        if (i == 0) return kDecodeBadData;
        val = lens[i - 1];
        Need(2);
        rep = 3 + Bits(2);
        Drop(2);
      } else if (sym == 17) {
        Need(3);
        rep = 3 + Bits(3);
        Drop(3);
      } else {
        Need(7);
        rep = 11 + Bits(7);
        Drop(7);
      }
      if (i + rep > total) return kDecodeBadData;
      std::fill(lens + i, lens + i + rep, val);
      i += rep;
    }
    if (Truncated()) return kDecodeInputEnded;
    if (lens[256] == 0) return kDecodeBadData;  // no end-of-block code
    if (BuildTable(lens, nlit, kLitRoot, TableKind::kLitLen, d64, lit, kLitCap, false) < 0)
      return kDecodeBadData;
    // The Deflate64 writers leave distance sets incomplete; deflate follows zlib.
    if (BuildTable(lens + nlit, ndist, kDistRoot, TableKind::kDist, d64, dist, kDistCap, d64) < 0)
      return kDecodeBadData;
    return kDecodeOk;
  }

  int ReadHeader() {
    Need(3);
    last = Bits(1);
    unsigned type = Bits(3) >> 1;
    Drop(3);
    if (Truncated()) return kDecodeInputEnded;
    switch (type) {
      case 0: {
        // Stored data starts on a byte boundary; this drops the rest of the partly read byte.
        // Whole bytes already in the bit buffer stay there, and the length fields are taken from
        // them first.
        Drop(bitcnt & 7);
        Need(32);
        unsigned len = Bits(16);
        unsigned nlen = uint32_t(bitbuf >> 16) & 0xFFFF;
        Drop(32);
        if (Truncated()) return kDecodeInputEnded;
        // The second field must be the complement of the first: length 5 comes with 0xFFFA. A
        // length of 0 is valid, and CopyStored then moves straight on to the next state.
        if (len != (~nlen & 0xFFFF)) return kDecodeBadData;
        storedLeft = len;
        mode = kStored;
        return kDecodeOk;
      }
      case 1: {
        int r = LoadFixed();
        if (r) return r;
        mode = kHuff;
        return kDecodeOk;
      }
      case 2: {
        int r = ReadDynamic();
        if (r) return r;
        mode = kHuff;
        return kDecodeOk;
      }
      default:
        return kDecodeBadData;
    }
  }

  int CopyStored(size_t stop) {
    while (storedLeft && pos < stop) {
      // The bit buffer may still hold bytes that precede those at inPos, for instance after
      // HuffFast. They must go out first or the data would be reordered.
      if (bitcnt >= 8) {
        win[pos++] = uint8_t(bitbuf);
        Drop(8);
        --storedLeft;
        if (Truncated()) return kDecodeInputEnded;
        continue;
      }
      if (inPos == inEnd && !Fill()) return kDecodeInputEnded;
      size_t k = std::min<size_t>({storedLeft, inEnd - inPos, stop - pos});
      std::memcpy(win.get() + pos, in.get() + inPos, k);
      pos += k;
      inPos += k;
      storedLeft -= unsigned(k);
    }
    if (!storedLeft) mode = last ? kDone : kHeader;
    return kDecodeOk;
  }

  // Copies a match inside the window; the slack behind the output absorbs the overshoot.
  static inline void CopyMatch(uint8_t* dst, unsigned dist, unsigned len) {
    // A copy step must not be wider than the distance, or it would read bytes not yet written.
    // Distances 2 to 7 go byte by byte so the pattern repeats: distance 3 and length 8 after "abc"
    // give "abcabcab".
    const uint8_t* s = dst - dist;
    uint8_t* end = dst + len;
    if (dist >= 16) {
      do {
        std::memcpy(dst, s, 16);
        dst += 16;
        s += 16;
      } while (dst < end);
    } else if (dist >= 8) {
      do {
        std::memcpy(dst, s, 8);
        dst += 8;
        s += 8;
      } while (dst < end);
    } else if (dist == 1) {
      std::memset(dst, *s, len);
    } else {
      while (dst < end) *dst++ = *s++;
    }
  }

  int HuffFast(size_t stop) {
    // Works on local copies of the bit buffer and positions, written back after the loop. Leave
    // the loop with break; a return inside it would lose the state.
    uint64_t bb = bitbuf;
    unsigned bc = bitcnt;
    const uint8_t* ip = in.get() + inPos;
    uint8_t* const base = win.get();
    uint8_t* op = base + pos;
    uint8_t* const opStop = base + stop;
    const uint32_t* const lt = lit;
    const uint32_t* const dt = dist;
    constexpr uint64_t kLitMask = (1u << kLitRoot) - 1, kDistMask = (1u << kDistRoot) - 1;
    int result = kDecodeOk;
    for (;;) {
      const uint8_t* ipEnd = in.get() + inEnd;
      // One pass refills at most twice. The first refill advances at most 7 bytes and the second
      // loads 8, so 16 available bytes keep both loads inside the input.
      if (ipEnd - ip < 16 || op >= opStop) break;
      // Loads 8 bytes but counts only the whole ones that fit. With bc 13, ip advances (63 - 13)
      // >> 3 = 6 bytes and bc becomes 13 | 56 = 61. Bits above bc may already be set; they equal
      // the coming input, so ORing them again is harmless.
      bb |= plat::GetLE64(ip) << bc;
      ip += (63 - bc) >> 3;
      bc |= 56;
      uint32_t e = lt[bb & kLitMask];
      if (e & kFSub) {
        bb >>= kLitRoot;
        bc -= kLitRoot;
        e = lt[EVal(e) + (bb & ((1u << EExtra(e)) - 1))];
      }
      bb >>= EBits(e);
      bc -= EBits(e);
      if (e & kFLit) {
        *op++ = uint8_t(EVal(e));
        // A second literal without a refill when the bits allow it.
        if (bc >= 15) {
          uint32_t e2 = lt[bb & kLitMask];
          // Only a literal found directly in the root table is taken here. Anything else is left
          // unconsumed for the next pass, which refills first. The extra byte may land one past
          // opStop, within the spare room.
          if ((e2 & (kFLit | kFSub)) == kFLit) {
            bb >>= EBits(e2);
            bc -= EBits(e2);
            *op++ = uint8_t(EVal(e2));
          }
        }
        continue;
      }
      if (e & (kFEob | kFBad)) {
        if (e & kFBad)
          result = kDecodeBadData;
        else
          mode = last ? kDone : kHeader;
        break;
      }
      unsigned extra = EExtra(e);
      unsigned len = EVal(e) + unsigned(bb & ((uint64_t(1) << extra) - 1));
      bb >>= extra;
      bc -= extra;
      // A distance needs at most 15 code bits and 14 extra bits, 29 in all. A Deflate64 length can
      // use 15 + 16 = 31 of the 56 bits guaranteed by the refill, leaving 25, so a second refill
      // may be needed.
      if (bc < 32) {
        bb |= plat::GetLE64(ip) << bc;
        ip += (63 - bc) >> 3;
        bc |= 56;
      }
      uint32_t d = dt[bb & kDistMask];
      if (d & kFSub) {
        bb >>= kDistRoot;
        bc -= kDistRoot;
        d = dt[EVal(d) + (bb & ((1u << EExtra(d)) - 1))];
      }
      bb >>= EBits(d);
      bc -= EBits(d);
      if (d & kFBad) {
        result = kDecodeBadData;
        break;
      }
      unsigned dx = EExtra(d);
      unsigned distance = EVal(d) + unsigned(bb & ((uint64_t(1) << dx) - 1));
      bb >>= dx;
      bc -= dx;
      if (distance > size_t(op - base)) {
        result = kDecodeBadData;  // reaches before the first byte of the stream
        break;
      }
      CopyMatch(op, distance, len);
      op += len;
    }
    // Leave only the counted bits in the buffer, for the byte-wise reader.
    bitbuf = bc >= 64 ? bb : bb & ((uint64_t(1) << bc) - 1);
    bitcnt = bc;
    inPos = size_t(ip - in.get());
    pos = size_t(op - base);
    return result;
  }

  int HuffSlow(size_t stop) {
    while (pos < stop && mode == kHuff) {
      // Tries to top up before each symbol, so a source that returns a few bytes at a time gets
      // back to the fast loop once 16 have gathered.
      if (inEnd - inPos < 16 && !srcEnded) Fill();
      if (inEnd - inPos >= 16 && !overrun) return kDecodeOk;  // back to the fast loop
      uint32_t e = DecodeSlow(lit, kLitRoot);
      if (Truncated()) return kDecodeInputEnded;
      if (e & kFBad) return kDecodeBadData;
      if (e & kFLit) {
        win[pos++] = uint8_t(EVal(e));
        continue;
      }
      if (e & kFEob) {
        mode = last ? kDone : kHeader;
        return kDecodeOk;
      }
      Need(EExtra(e));
      unsigned len = EVal(e) + Bits(EExtra(e));
      Drop(EExtra(e));
      uint32_t d = DecodeSlow(dist, kDistRoot);
      if (Truncated()) return kDecodeInputEnded;
      if (d & kFBad) return kDecodeBadData;
      Need(EExtra(d));
      unsigned distance = EVal(d) + Bits(EExtra(d));
      Drop(EExtra(d));
      if (Truncated()) return kDecodeInputEnded;
      // Until the first slide pos is the total output, so this catches a reach before the stream's
      // start. After a slide pos is at least the window size and no distance can exceed it.
      if (distance > pos) return kDecodeBadData;
      CopyMatch(win.get() + pos, distance, len);
      pos += len;
    }
    return kDecodeOk;
  }

  // Decodes until pos reaches stop (between symbols), the stream ends or an error.
  int Decode(size_t stop) {
    // pos may end beyond stop, because a match is copied whole; Run cuts the excess when the limit
    // requires it.
    while (pos < stop && mode != kDone) {
      int r = kDecodeOk;
      switch (mode) {
        case kHeader:
          r = ReadHeader();
          break;
        case kStored:
          r = CopyStored(stop);
          break;
        case kHuff:
          if (inEnd - inPos < 16 && !srcEnded) Fill();
          if (inEnd - inPos >= 16 && !overrun) r = HuffFast(stop);
          if (r == kDecodeOk && mode == kHuff && pos < stop) r = HuffSlow(stop);
          break;
        case kDone:
          break;
      }
      // Nonsense decoded from the zero bytes past the end means the input ran out.
      if (r == kDecodeBadData && Truncated()) return kDecodeInputEnded;
      // Output decoded before the error remains in the window up to pos, and Run delivers it
      // before returning the code.
      if (r != kDecodeOk) return r;
    }
    return kDecodeOk;
  }
};

CInflater::CInflater(bool deflate64) : impl_(std::make_unique<Impl>(deflate64)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
CInflater::~CInflater() = default;

uint64_t CInflater::TotalIn() const {
  const Impl& m = *impl_;
  uint64_t buffered = (m.inEnd - m.inPos) + m.bitcnt / 8;
  uint64_t fake = std::min<uint64_t>(m.overrun, m.bitcnt / 8);
  buffered -= fake;
  return m.totalRead >= buffered ? m.totalRead - buffered : 0;
}

int CInflater::Run(IByteSource& src, IByteSink& sink, uint64_t limit, size_t chunk, size_t readChunk) {
  Impl& m = *impl_;
  m.Reset(&src, readChunk);
  totalOut_ = 0;
  if (chunk == 0) chunk = 32768;
  size_t emitted = 0;
  for (;;) {
    size_t stop = m.wsize + Impl::kSpan;
    uint64_t want = limit - totalOut_;  // output still allowed
    // A limit of 0 leaves stop equal to pos, so nothing is decoded and the run succeeds without
    // touching the source.
    if (want < stop - emitted) stop = emitted + size_t(want);
    int r = stop > m.pos ? m.Decode(stop) : kDecodeOk;
    size_t avail = m.pos - emitted;
    if (avail > want) avail = size_t(want);
    while (avail) {
      size_t k = std::min(avail, chunk);
      int w = sink.Write(m.win.get() + emitted, k);
      emitted += k;
      avail -= k;
      totalOut_ += k;
      if (w != kDecodeOk) return w;
    }
    // The limit is tested before the decode result, so an error met after enough output was
    // produced does not fail the run.
    if (totalOut_ >= limit) return kDecodeOk;
    if (r != kDecodeOk) return r;
    if (m.mode == Impl::kDone) return kDecodeOk;
    if (m.pos > m.wsize) {
      // Keeps exactly the history that the longest distance can reach. All of it has been emitted
      // already, so emitted restarts at the new pos.
      std::memmove(m.win.get(), m.win.get() + m.pos - m.wsize, m.wsize);
      m.pos = m.wsize;
    }
    emitted = m.pos;
  }
}

namespace {
// Borrows the vector, which must outlive the sink, and appends without clearing what it already
// holds.
class CVectorSink final : public IByteSink {
 public:
  explicit CVectorSink(std::vector<uint8_t>* v) : v_(v) {}
  int Write(const uint8_t* d, size_t n) override {
    v_->insert(v_->end(), d, d + n);
    return kDecodeOk;
  }

 private:
  std::vector<uint8_t>* v_;
};
}  // namespace

int InflateBuffer(const uint8_t* data, size_t size, bool deflate64, uint64_t limit,
                  std::vector<uint8_t>* out) {
  CMemorySource src(data, size);
  CVectorSink sink(out);
  CInflater inf(deflate64);
  return inf.Run(src, sink, limit);
}

}  // namespace akw
