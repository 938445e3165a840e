#pragma once
// Encoders for the legacy methods no Debian tool writes, so the decoders can be tried on
// every reduce factor and on shrunk data with partial clears.
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "freshet/archive/tests/bit_writer.h"

namespace akwtest {

// Shrink (LZW 9..13 bits). clearEvery > 0 sends a partial clear after that many codes (at
// the next literal, so that the previous code can never be freed under the decoder).
inline std::vector<uint8_t> Shrink(const std::vector<uint8_t>& data, int clearEvery = 0) {
  constexpr int kCodes = 8192;
  std::vector<int> prefix(kCodes, -1), children(kCodes, 0);
  std::vector<uint8_t> suffix(kCodes, 0);
  std::map<std::pair<int, int>, int> dict;  // (prefix, byte) -> code
  std::vector<int> freeList;
  for (int c = 257; c < kCodes; ++c) freeList.push_back(c);
  size_t freeNext = 0;
  BitWriter w;
  unsigned width = 9;
  int old = -1, sinceClear = 0;
  uint8_t lastFirst = 0;

  auto put = [&](int code) {
    while (code >= (1 << width)) {
      w.Put(256, width);
      w.Put(1, width);
      ++width;
    }
    w.Put(uint32_t(code), width);
  };
  auto partialClear = [&]() {
    w.Put(256, width);
    w.Put(2, width);
    std::vector<int> leaves;
    for (int c = 257; c < kCodes; ++c)
      if (children[c] == 0 && prefix[c] >= 0) leaves.push_back(c);
    for (auto it = leaves.rbegin(); it != leaves.rend(); ++it) {
      int c = *it;
      int p = prefix[c];
      if (children[p]) --children[p];
      dict.erase({p, suffix[c]});
      prefix[c] = -1;
      suffix[c] = 0;
    }
    freeList.clear();
    freeNext = 0;
    for (int c = 257; c < kCodes; ++c)
      if (prefix[c] < 0) freeList.push_back(c);
  };

  size_t p = 0;
  while (p < data.size()) {
    // Longest match from p; the entry the decoder is about to add (old + data[p]) may be
    // used as well: that is the not-yet-defined case.
    int code = data[p];
    size_t q = p + 1;
    int pending = (old >= 0 && freeNext < freeList.size()) ? freeList[freeNext] : -1;
    for (;;) {
      if (q >= data.size()) break;
      auto it = dict.find({code, data[q]});
      if (it != dict.end()) {
        code = it->second;
        ++q;
        continue;
      }
      if (pending >= 0 && code == old && data[q] == data[p]) {
        code = pending;
        ++q;
      }
      break;
    }
    put(code);
    uint8_t first = data[p];
    if (old >= 0 && freeNext < freeList.size()) {
      int n = freeList[freeNext++];
      prefix[n] = old;
      suffix[n] = first;
      if (old > 256) ++children[old];
      dict[{old, first}] = n;
    }
    lastFirst = first;
    old = code;
    p = q;
    if (clearEvery > 0 && ++sinceClear >= clearEvery && code < 256) {
      partialClear();
      sinceClear = 0;
    }
  }
  (void)lastFirst;
  return w.Bytes();
}

// Reduce with factor 1..4: follower sets from the data's byte pairs, greedy matches.
inline std::vector<uint8_t> Reduce(const std::vector<uint8_t>& data, int factor) {
  static const unsigned kLenMask[5] = {0, 127, 63, 31, 15};
  const unsigned mask = kLenMask[factor];
  const size_t maxDist = size_t(256) << factor;
  const size_t maxLen = mask + 255 + 3;
  // The byte stream the follower coding carries.
  std::vector<uint8_t> sym;
  size_t p = 0;
  while (p < data.size()) {
    size_t bestLen = 0, bestDist = 0;
    for (size_t d = 1; d <= std::min(maxDist, p); ++d) {
      size_t l = 0;
      while (p + l < data.size() && l < maxLen && data[p + l] == data[p + l - d]) ++l;
      if (l > bestLen) {
        bestLen = l;
        bestDist = d;
      }
    }
    size_t hi = (bestDist - 1) >> 8;
    // Length 3 at a near distance would make V zero, which means a literal 144.
    if (bestLen >= 3 && !(bestLen - 3 == 0 && hi == 0)) {
      size_t len = bestLen - 3;
      sym.push_back(144);
      if (len < mask) {
        sym.push_back(uint8_t((hi << (8 - factor)) | len));
      } else {
        sym.push_back(uint8_t((hi << (8 - factor)) | mask));
        sym.push_back(uint8_t(len - mask));
      }
      sym.push_back(uint8_t((bestDist - 1) & 0xFF));
      p += bestLen;
    } else {
      sym.push_back(data[p]);
      if (data[p] == 144) sym.push_back(0);
      ++p;
    }
  }
  // Follower sets: the most frequent successors of each byte, up to 32 (some bytes get
  // fewer, to try every index width).
  std::vector<std::vector<uint8_t>> followers(256);
  {
    std::vector<std::vector<unsigned>> freq(256, std::vector<unsigned>(256, 0));
    unsigned last = 0;
    for (uint8_t c : sym) {
      ++freq[last][c];
      last = c;
    }
    for (unsigned x = 0; x < 256; ++x) {
      std::vector<unsigned> order(256);
      for (unsigned i = 0; i < 256; ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](unsigned a, unsigned b) { return freq[x][a] > freq[x][b]; });
      unsigned cap = 1 + (x * 7) % 32;
      for (unsigned i = 0; i < cap && freq[x][order[i]]; ++i) followers[x].push_back(uint8_t(order[i]));
    }
  }
  BitWriter w;
  for (int x = 255; x >= 0; --x) {
    w.Put(uint32_t(followers[size_t(x)].size()), 6);
    for (uint8_t f : followers[size_t(x)]) w.Put(f, 8);
  }
  unsigned last = 0;
  for (uint8_t c : sym) {
    const auto& f = followers[last];
    if (f.empty()) {
      w.Put(c, 8);
    } else {
      auto it = std::find(f.begin(), f.end(), c);
      if (it == f.end()) {
        w.Put(1, 1);
        w.Put(c, 8);
      } else {
        size_t n = f.size();
        unsigned bits = n <= 2 ? 1 : n <= 4 ? 2 : n <= 8 ? 3 : n <= 16 ? 4 : 5;
        w.Put(0, 1);
        w.Put(uint32_t(it - f.begin()), bits);
      }
    }
    last = c;
  }
  return w.Bytes();
}

}  // namespace akwtest
