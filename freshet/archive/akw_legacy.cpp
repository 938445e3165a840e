#include "freshet/archive/akw_legacy.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "freshet/archive/akw_types.h"

namespace akw {

namespace {

constexpr size_t kBufSize = 32768;

// Least-significant-bit-first reader over the compressed input.
class CBitReader {
 public:
  explicit CBitReader(IByteSource& src) : src_(src), buf_(new uint8_t[kBufSize]) {}

  // n <= 24 bits; false (the end mark) when the input ends before all n bits were read.
  bool Get(unsigned n, uint32_t& v) {
    while (bitcnt_ < n) {
      if (pos_ == end_) {
        end_ = src_.Read(buf_.get(), kBufSize);
        pos_ = 0;
        if (end_ == 0) return false;
      }
      bitbuf_ |= uint32_t(buf_[pos_++]) << bitcnt_;
      bitcnt_ += 8;
    }
    v = n ? bitbuf_ & ((1u << n) - 1) : 0;
    bitbuf_ = n < 32 ? bitbuf_ >> n : 0;
    bitcnt_ -= n;
    return true;
  }

 private:
  IByteSource& src_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0, end_ = 0;
  uint32_t bitbuf_ = 0;
  unsigned bitcnt_ = 0;
};

// Output buffer of 32 KiB in front of the sink; stops accepting at the limit.
class COutBuffer {
 public:
  COutBuffer(IByteSink& sink, uint64_t limit) : sink_(sink), limit_(limit), buf_(new uint8_t[kBufSize]) {}
  // False once the limit is reached or the sink failed (see Error()).
  bool Put(uint8_t b) {
    if (done_ >= limit_ || error_) return false;
    buf_[fill_++] = b;
    ++done_;
    if (fill_ == kBufSize) Flush();
    return error_ == kDecodeOk && done_ < limit_;
  }
  void Flush() {
    if (fill_ && error_ == kDecodeOk) error_ = sink_.Write(buf_.get(), fill_);
    fill_ = 0;
  }
  bool Full() const { return done_ >= limit_; }
  int Error() const { return error_; }
  uint64_t Done() const { return done_; }

 private:
  IByteSink& sink_;
  uint64_t limit_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t fill_ = 0;
  uint64_t done_ = 0;
  int error_ = kDecodeOk;
};

// Flushes what was decoded and folds a write error into the result.
int Finish(COutBuffer& out, int result) {
  out.Flush();
  return out.Error() != kDecodeOk ? out.Error() : result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shrink: LZW with 9 to 13 bit codes, code 256 followed by 1 (wider codes) or 2 (partial clear:
// every code that is nobody's prefix is freed and handed out again from the lowest up).

int Unshrink(IByteSource& src, IByteSink& sink, uint64_t limit) {
  constexpr int kCodes = 8192, kMaxWidth = 13;
  struct Tables {
    int32_t prefix[kCodes];
    uint8_t suffix[kCodes];
    uint16_t children[kCodes];
    uint8_t stack[kCodes];
    uint16_t freeList[kCodes];
  };
  std::unique_ptr<Tables> t(new (std::nothrow) Tables);
  if (!t) return kDecodeWriteFailed;  // no memory for the tables: the entry fails, not empty
  for (int c = 0; c < kCodes; ++c) {
    t->prefix[c] = -1;
    t->suffix[c] = uint8_t(c < 256 ? c : 0);
    t->children[c] = 0;
  }
  int freeCount = 0, freeNext = 0;
  for (int c = 257; c < kCodes; ++c) t->freeList[freeCount++] = uint16_t(c);

  CBitReader in(src);
  COutBuffer out(sink, limit);
  unsigned width = 9;
  uint32_t code;
  if (!in.Get(width, code) || code > 255) return Finish(out, errBadBlock);
  int old = int(code);
  uint8_t first = uint8_t(code);
  if (!out.Put(first)) return Finish(out, kDecodeOk);

  for (;;) {
    if (!in.Get(width, code)) break;
    if (code == 256) {
      uint32_t ctl;
      if (!in.Get(width, ctl)) break;
      if (ctl == 1) {
        if (width >= kMaxWidth) return Finish(out, errBadBlock);
        ++width;
      } else if (ctl == 2) {
        // Partial clear: free the codes that were leaves before the clear began (a parent
        // that loses its last child here stays), from the highest down.
        int leaves = 0;
        for (int c = 257; c < kCodes; ++c)
          if (t->children[c] == 0 && t->prefix[c] >= 0) t->freeList[leaves++] = uint16_t(c);
        while (leaves > 0) {
          int c = t->freeList[--leaves];
          int p = t->prefix[c];
          if (t->children[p]) --t->children[p];
          t->prefix[c] = -1;
          t->suffix[c] = 0;
        }
        freeCount = freeNext = 0;
        for (int c = 257; c < kCodes; ++c)
          if (t->prefix[c] < 0) t->freeList[freeCount++] = uint16_t(c);
      } else {
        return Finish(out, errBadBlock);
      }
      continue;
    }
    int incode = int(code);
    int sp = 0;
    int c = int(code);
    if (c > 256 && t->prefix[c] < 0) {
      // Not yet defined: the previous string followed by its own first byte.
      t->stack[sp++] = first;
      c = old;
    }
    while (c > 256) {
      if (sp >= kCodes) return Finish(out, errStackOverflow);
      t->stack[sp++] = t->suffix[c];
      c = t->prefix[c];
      if (c < 0) return Finish(out, errBadBlock);  // a chain through a freed code
    }
    if (c == 256) return Finish(out, errBadBlock);
    first = uint8_t(c);
    if (!out.Put(first)) return Finish(out, kDecodeOk);
    while (sp > 0)
      if (!out.Put(t->stack[--sp])) return Finish(out, kDecodeOk);
    if (freeNext < freeCount) {
      int n = t->freeList[freeNext++];
      t->prefix[n] = old;
      t->suffix[n] = first;
      if (old > 256) ++t->children[old];
    }
    old = incode;
  }
  return Finish(out, kDecodeOk);
}

// ---------------------------------------------------------------------------------------------
// Reduce: follower sets, then a DLE (144) scheme for copies from a 4 KiB window.

int Unreduce(IByteSource& src, IByteSink& sink, int factor, uint64_t usize) {
  if (factor < 1 || factor > 4) return kDecodeBadData;
  static const uint8_t kLenMask[5] = {0, 127, 63, 31, 15};
  struct Tables {
    uint8_t followers[256][32];
    uint8_t count[256];
    uint8_t window[4096];
  };
  std::unique_ptr<Tables> t(new (std::nothrow) Tables);
  if (!t) return kDecodeWriteFailed;
  std::memset(t.get(), 0, sizeof(Tables));
  CBitReader in(src);
  COutBuffer out(sink, usize);
  if (usize == 0) return kDecodeOk;
  for (int x = 255; x >= 0; --x) {
    uint32_t n;
    if (!in.Get(6, n)) return Finish(out, kDecodeInputEnded);
    if (n > 32) return Finish(out, kDecodeBadData);
    t->count[x] = uint8_t(n);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t b;
      if (!in.Get(8, b)) return Finish(out, kDecodeInputEnded);
      t->followers[x][i] = uint8_t(b);
    }
  }
  const uint8_t mask = kLenMask[factor];
  unsigned wpos = 0;
  auto emit = [&](uint8_t b) {
    t->window[wpos] = b;
    wpos = (wpos + 1) & 4095;
    return out.Put(b);
  };
  unsigned last = 0, state = 0, len = 0, v = 0;
  for (;;) {
    uint32_t c;
    unsigned n = t->count[last];
    if (n == 0) {
      if (!in.Get(8, c)) return Finish(out, kDecodeInputEnded);
    } else {
      uint32_t bit;
      if (!in.Get(1, bit)) return Finish(out, kDecodeInputEnded);
      if (bit) {
        if (!in.Get(8, c)) return Finish(out, kDecodeInputEnded);
      } else {
        unsigned bits = n <= 2 ? 1 : n <= 4 ? 2 : n <= 8 ? 3 : n <= 16 ? 4 : 5;
        uint32_t idx;
        if (!in.Get(bits, idx)) return Finish(out, kDecodeInputEnded);
        if (idx >= n) return Finish(out, kDecodeBadData);
        c = t->followers[last][idx];
      }
    }
    last = c;
    bool more = true;
    switch (state) {
      case 0:
        if (c == 144)
          state = 1;
        else
          more = emit(uint8_t(c));
        break;
      case 1:
        if (c == 0) {
          more = emit(144);
          state = 0;
        } else {
          v = c;
          len = c & mask;
          state = len == mask ? 2 : 3;
        }
        break;
      case 2:
        len += c;
        state = 3;
        break;
      default: {
        unsigned dist = ((v >> (8 - factor)) << 8) + c + 1;
        for (unsigned i = 0; i < len + 3 && more; ++i) more = emit(t->window[(wpos - dist) & 4095]);
        state = 0;
        break;
      }
    }
    if (!more) break;
  }
  return Finish(out, kDecodeOk);
}

// ---------------------------------------------------------------------------------------------
// Implode: up to three Shannon-Fano trees (sent as run lengths of code lengths, codes read
// bit-inverted), literals and copies from a 4 or 8 KiB window.

namespace {

struct CSfTree {
  uint16_t count[17] = {};
  uint16_t symbol[256] = {};
};

// Reads a tree description of n code lengths; false for a wrong total or a set that is not
// a complete prefix code.
bool ReadTree(CBitReader& in, unsigned n, CSfTree& tree, bool& ended) {
  uint8_t lens[256] = {};
  uint32_t pairs;
  if (!in.Get(8, pairs)) return !(ended = true);
  unsigned k = 0;
  for (uint32_t i = 0; i <= pairs; ++i) {
    uint32_t b;
    if (!in.Get(8, b)) return !(ended = true);
    unsigned len = (b & 15) + 1, rep = (b >> 4) + 1;
    if (k + rep > n) return false;
    while (rep--) lens[k++] = uint8_t(len);
  }
  if (k != n) return false;
  for (unsigned s = 0; s < n; ++s) ++tree.count[lens[s]];
  int left = 1;
  for (unsigned l = 1; l <= 16; ++l) {
    left <<= 1;
    left -= tree.count[l];
    if (left < 0) return false;
  }
  if (left != 0) return false;
  uint16_t offs[18] = {};
  for (unsigned l = 1; l <= 16; ++l) offs[l + 1] = uint16_t(offs[l] + tree.count[l]);
  for (unsigned s = 0; s < n; ++s) tree.symbol[offs[lens[s]]++] = uint16_t(s);
  return true;
}

// -1 when the input ends inside a code.
int DecodeSf(CBitReader& in, const CSfTree& tree) {
  int code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= 16; ++len) {
    uint32_t bit;
    if (!in.Get(1, bit)) return -1;
    code |= int(bit ^ 1);
    int count = tree.count[len];
    if (code - first < count) return tree.symbol[index + code - first];
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;  // not reached for a complete code
}

}  // namespace

int Explode(IByteSource& src, IByteSink& sink, uint16_t flags, uint64_t usize) {
  const bool bigWindow = (flags & 2) != 0, hasLit = (flags & 4) != 0;
  const unsigned lowBits = bigWindow ? 7 : 6;
  const unsigned minLen = hasLit ? 3 : 2;
  CBitReader in(src);
  COutBuffer out(sink, usize);
  std::unique_ptr<CSfTree[]> trees(new CSfTree[3]);
  CSfTree &lit = trees[0], &len = trees[1], &dist = trees[2];
  bool ended = false;
  if (hasLit && !ReadTree(in, 256, lit, ended)) return ended ? kDecodeInputEnded : kDecodeBadData;
  if (!ReadTree(in, 64, len, ended)) return ended ? kDecodeInputEnded : kDecodeBadData;
  if (!ReadTree(in, 64, dist, ended)) return ended ? kDecodeInputEnded : kDecodeBadData;
  if (usize == 0) return kDecodeOk;

  // The window only needs to reach back 8 KiB; keep the history in a ring of that size.
  constexpr unsigned kRing = 8192;
  std::unique_ptr<uint8_t[]> ring(new uint8_t[kRing]());
  uint64_t produced = 0;
  auto emit = [&](uint8_t b) {
    ring[produced & (kRing - 1)] = b;
    ++produced;
    return out.Put(b);
  };
  for (;;) {
    uint32_t bit;
    if (!in.Get(1, bit)) return Finish(out, kDecodeInputEnded);
    if (bit) {
      int c;
      if (hasLit) {
        c = DecodeSf(in, lit);
        if (c < 0) return Finish(out, kDecodeInputEnded);
      } else {
        uint32_t b;
        if (!in.Get(8, b)) return Finish(out, kDecodeInputEnded);
        c = int(b);
      }
      if (!emit(uint8_t(c))) break;
      continue;
    }
    uint32_t low;
    if (!in.Get(lowBits, low)) return Finish(out, kDecodeInputEnded);
    int high = DecodeSf(in, dist);
    if (high < 0) return Finish(out, kDecodeInputEnded);
    uint64_t distance = (uint64_t(high) << lowBits) + low + 1;
    int lc = DecodeSf(in, len);
    if (lc < 0) return Finish(out, kDecodeInputEnded);
    unsigned length = unsigned(lc) + minLen;
    if (lc == 63) {
      uint32_t x;
      if (!in.Get(8, x)) return Finish(out, kDecodeInputEnded);
      length += x;
    }
    bool more = true;
    for (unsigned i = 0; i < length && more; ++i) {
      // Before the first byte of the entry the window holds zeros.
      uint8_t b = distance > produced ? 0 : ring[(produced - distance) & (kRing - 1)];
      more = emit(b);
    }
    if (!more) break;
  }
  return Finish(out, kDecodeOk);
}

}  // namespace akw
