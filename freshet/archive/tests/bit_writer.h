#pragma once
// A least-significant-bit-first bit writer and a canonical code builder, for crafting raw
// deflate and legacy ZIP streams in tests.
#include <cstdint>
#include <vector>

namespace akwtest {

class BitWriter {
 public:
  // value's low n bits, least significant first (header fields, extra bits).
  void Put(uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) PutBit((value >> i) & 1);
  }
  // A Huffman code of len bits, most significant first (as deflate sends codes).
  void PutCode(uint32_t code, unsigned len) {
    for (unsigned i = len; i-- > 0;) PutBit((code >> i) & 1);
  }
  void PutBit(unsigned b) {
    if (nbits_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(1u << nbits_);
    nbits_ = (nbits_ + 1) & 7;
  }
  void AlignByte() { nbits_ = 0; }
  void PutByte(uint8_t b) {
    AlignByte();
    bytes_.push_back(b);
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  unsigned nbits_ = 0;
};

// Canonical codes (deflate's assignment) for a set of code lengths.
inline std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lens) {
  unsigned count[17] = {}, next[17] = {};
  for (uint8_t l : lens) ++count[l];
  count[0] = 0;
  unsigned code = 0;
  for (unsigned b = 1; b <= 16; ++b) {
    code = (code + count[b - 1]) << 1;
    next[b] = code;
  }
  std::vector<uint32_t> codes(lens.size());
  for (size_t s = 0; s < lens.size(); ++s)
    if (lens[s]) codes[s] = next[lens[s]]++;
  return codes;
}

// Writes the header of a dynamic deflate block (after the 3 block-type bits) for the given
// literal/length and distance code lengths, sending every length as a plain 4-bit code.
inline void PutDynamicHeader(BitWriter& w, const std::vector<uint8_t>& litLens,
                             const std::vector<uint8_t>& distLens) {
  w.Put(uint32_t(litLens.size() - 257), 5);
  w.Put(uint32_t(distLens.size() - 1), 5);
  w.Put(19 - 4, 4);
  static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  // Code-length code: symbols 0..15 with 4 bits each, so that code(sym) == sym.
  for (uint8_t s : order) w.Put(s < 16 ? 4 : 0, 3);
  for (uint8_t l : litLens) w.PutCode(l, 4);
  for (uint8_t l : distLens) w.PutCode(l, 4);
}

}  // namespace akwtest
