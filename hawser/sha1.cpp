/*
 * Computes SHA-1 digests incrementally. Input feeds whole 64-byte blocks to a compression routine
 * and keeps the remainder in block_; Result pads that remainder, compresses it and writes h_ out
 * big-endian. The routine is reached through g_blocks, a process-wide atomic pointer chosen from
 * the processor's features. Both routines take and leave the same five-word state, so they are
 * interchangeable between calls. A context goes Reset, any number of Input calls, then Result, and
 * needs Reset before another message.
 */
#include "hawser/sha1.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/byte_order.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define HAWSER_SHA1_X86 1
#endif

namespace hawser {
namespace {

using BlockFn = void (*)(uint32_t state[5], const uint8_t* data, size_t blocks);

// n must lie in 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = plat::GetBE32(data + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t t = Rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = Rol(b, 30);
      b = a;
      a = t;
    }
    // The block's result is added to the state it started from, so each block depends on all
    // before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#if HAWSER_SHA1_X86
// Enables these instructions per function, so the rest builds for the baseline processor; such
// code may run only after CpuHasSha succeeds.
#define HAWSER_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds per group; twenty groups. The message schedule runs three groups ahead,
// so its steps stop before the last groups.
template <int G>
HAWSER_SHA_TARGET inline void ShaGroup(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i (&m)[4],
                                       const uint8_t* data, __m128i mask) {
  if constexpr (G < 4) {
    m[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * G)), mask);
  }
  // e0 and e1 swap roles each group: one feeds these rounds while the other saves abcd, from which
  // the next group derives its E.
  __m128i& ecur = (G % 2 == 0) ? e0 : e1;
  __m128i& eoth = (G % 2 == 0) ? e1 : e0;
  // Group 0 has the real E in the top lane and just adds it; later groups hold an old A, which
  // sha1nexte must rotate by 30 first.
  if constexpr (G == 0)
    ecur = _mm_add_epi32(ecur, m[0]);
  else
    ecur = _mm_sha1nexte_epu32(ecur, m[G % 4]);
  eoth = abcd;
  // Finishes the four words the next group consumes: group 3 completes words 16 to 19 in m[0], and
  // group 18 those of group 19.
  if constexpr (G >= 3 && G <= 18) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
  // G / 5 picks the round function and constant, which change every 20 rounds: group 7 covers
  // rounds 28 to 31 and gets 1.
  abcd = _mm_sha1rnds4_epu32(abcd, ecur, G / 5);
  if constexpr (G >= 1 && G <= 16) m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
  if constexpr (G >= 2 && G <= 17) m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
}

// The comma fold runs the groups strictly in order, 0 first, as each relies on the registers left
// by the last.
template <size_t... G>
HAWSER_SHA_TARGET inline void ShaAllGroups(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i (&m)[4],
                                           const uint8_t* data, __m128i mask, std::index_sequence<G...>) {
  (ShaGroup<int(G)>(abcd, e0, e1, m, data, mask), ...);
}

HAWSER_SHA_TARGET void BlocksShaNi(uint32_t state[5], const uint8_t* data, size_t blocks) {
  // Reverses all 16 bytes, making the words big-endian and putting the first one in the top lane,
  // where the SHA instructions expect it.
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcd_save = abcd;
    const __m128i e0_save = e0;
    __m128i e1;
    __m128i m[4];
    ShaAllGroups(abcd, e0, e1, m, data, mask, std::make_index_sequence<20>());
    // Group 19 left in e0 the abcd from before its rounds; rotating its A gives the final E, and
    // the saved E is added in the same step.
    e0 = _mm_sha1nexte_epu32(e0, e0_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

bool CpuHasSha() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b >> 29) & 1;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse41 = (c >> 19) & 1, ssse3 = (c >> 9) & 1;
  return sha && sse41 && ssse3;
}
#endif

BlockFn ChooseBlocks() {
#if HAWSER_SHA1_X86
  if (CpuHasSha()) return BlocksShaNi;
#endif
  return BlocksPortable;
}

std::atomic<BlockFn> g_blocks{ChooseBlocks()};

}  // namespace

void Sha1ForcePortable(bool portable) { g_blocks.store(portable ? BlocksPortable : ChooseBlocks()); }

bool Sha1UsesShaExtensions() { return g_blocks.load() != BlocksPortable; }

void Sha1Context::Reset() {
  h_[0] = 0x67452301;
  h_[1] = 0xEFCDAB89;
  h_[2] = 0x98BADCFE;
  h_[3] = 0x10325476;
  h_[4] = 0xC3D2E1F0;
  lengthBits_ = 0;
  blockFill_ = 0;
  computed_ = false;
  error_ = kOk;
  std::memset(block_, 0, sizeof block_);
}

int Sha1Context::Input(const void* data, size_t length) {
  if (length == 0) return kOk;
  if (data == nullptr) return kNullArgument;
  if (computed_) {
    error_ = kStateError;
    return kStateError;
  }
  if (error_ != kOk) return error_;
  // The message length is a 64-bit count of bits; a longer message is an error.
  const uint64_t add_bits = uint64_t(length) << 3;
  // The first test catches a length whose top bits the shift by 3 would drop, the second a running
  // total that wraps.
  if ((uint64_t(length) >> 61) != 0 || lengthBits_ + add_bits < lengthBits_) {
    error_ = kNullArgument;
    return error_;
  }
  lengthBits_ += add_bits;
  const BlockFn blocks = g_blocks.load(std::memory_order_relaxed);
  auto p = static_cast<const uint8_t*>(data);
  // With 10 bytes held, an input of 200 gives 54 to fill the block, two blocks compressed straight
  // from the caller's memory, and 18 kept.
  if (blockFill_ > 0) {
    const size_t take = std::min<size_t>(64 - blockFill_, length);
    std::memcpy(block_ + blockFill_, p, take);
    blockFill_ += uint32_t(take);
    p += take;
    length -= take;
    if (blockFill_ < 64) return kOk;
    blocks(h_, block_, 1);
    blockFill_ = 0;
  }
  if (length >= 64) {
    const size_t n = length / 64;
    blocks(h_, p, n);
    p += n * 64;
    length -= n * 64;
  }
  if (length > 0) {
    std::memcpy(block_, p, length);
    blockFill_ = uint32_t(length);
  }
  return kOk;
}

int Sha1Context::Result(uint8_t digest[20]) {
  if (digest == nullptr) return kNullArgument;
  if (error_ != kOk) return error_;
  if (!computed_) {
    const BlockFn blocks = g_blocks.load(std::memory_order_relaxed);
    // There is always room for this byte, because Input never returns with a full block.
    block_[blockFill_++] = 0x80;
    // The last 8 bytes hold the bit length. A 55-byte tail plus 0x80 just fits; a 56-byte tail
    // needs a second block.
    if (blockFill_ > 56) {
      std::memset(block_ + blockFill_, 0, 64 - blockFill_);
      blocks(h_, block_, 1);
      blockFill_ = 0;
    }
    std::memset(block_ + blockFill_, 0, 56 - blockFill_);
    plat::PutBE64(block_ + 56, lengthBits_);
    blocks(h_, block_, 1);
    std::memset(block_, 0, sizeof block_);
    blockFill_ = 0;
    computed_ = true;
  }
  for (int i = 0; i < 5; ++i) plat::PutBE32(digest + 4 * i, h_[i]);
  return kOk;
}

void Sha1(const void* data, size_t length, uint8_t digest[20]) {
  Sha1Context ctx;
  ctx.Input(data, length);
  ctx.Result(digest);
}

}  // namespace hawser
