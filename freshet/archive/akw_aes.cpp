/*
 * Checks the password of AES-encrypted archive entries, deciphers their data in place and verifies
 * the authentication code that follows it. CheckPassword reads the salt and verifier from the
 * stream and derives the keys that set up the cipher, the counter stream and the HMAC;
 * DecipherBlock then takes the enciphered bytes in file order, and CheckAuthenticationCode closes
 * the entry. Underneath, SHA-1 and AES each have a portable form and one using CPU instructions,
 * chosen at run time. Both forms work on the same state, so one stream may pass through either of
 * them.
 */
#include "freshet/archive/akw_aes.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "platform/byte_order.h"

namespace akw {

// ---- CPU features

namespace {

// Whether the OS saves the 256-bit registers across task switches (XCR0: SSE and AVX state).
bool OsSavesYmm() {
  // The xgetbv instruction faults unless the OS has enabled it, so the caller must have seen the
  // OSXSAVE bit first. Mask 6 is bits 1 and 2, and both must be set.
  uint32_t lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 6u) == 6u;
}

bool VendorIs(const char* name) {
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
  char v[12];
  // CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX, hence the swapped copies. The
  // twelve characters have no terminating NUL, so they are compared by length.
  std::memcpy(v, &b, 4), std::memcpy(v + 4, &d, 4), std::memcpy(v + 8, &c, 4);
  return std::memcmp(v, name, 12) == 0;
}

// The flags are nested: sha is set only with aes, and wideAes only with sha. The SHA kernels also
// use SSSE3 and SSE4.1 instructions, which the aes flag vouches for.
struct CpuFeatures {
  bool aes = false, sha = false, wideAes = false;
  CpuFeatures() {
    unsigned a, b, c, d;
    bool osxsave = false;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
      aes = (c & (1u << 25)) && (c & (1u << 19)) && (c & (1u << 9));  // AES, SSE4.1, SSSE3
      osxsave = (c & (1u << 27)) && (c & (1u << 28));                 // XGETBV, AVX
    }
    // __cpuid_count does not check that the leaf exists, so the highest supported leaf is asked
    // for first.
    if (__get_cpuid_max(0, nullptr) >= 7) {
      __cpuid_count(7, 0, a, b, c, d);
      sha = (b & (1u << 29)) && aes;
      // VAES and AVX2. The SHA instructions exist only in the old SSE encoding, and Intel's
      // cores merge such an instruction with the register's dirty upper half after 256-bit work,
      // a step more in SHA-1's chain; AMD's (and Hygon's, the same cores) do not.
      wideAes = sha && (c & (1u << 9)) && (b & (1u << 5)) && osxsave && OsSavesYmm() &&
                (VendorIs("AuthenticAMD") || VendorIs("HygonGenuine"));
    }
  }
};

const CpuFeatures& Features() {
  static const CpuFeatures f;
  return f;
}

// Switches that can only turn a detected feature off, never claim one the CPU lacks. Relaxed order
// is enough because no other data is published through them. They may be flipped between calls:
// the hash state and counters have one form for all kernels, and SetKey fills both forms of the
// key schedule.
std::atomic<bool> g_useExtensions{true}, g_useWideAes{true};

bool UseAesNi() { return g_useExtensions.load(std::memory_order_relaxed) && Features().aes; }
bool UseShaNi() { return g_useExtensions.load(std::memory_order_relaxed) && Features().sha; }
bool UseWideAes() { return UseShaNi() && g_useWideAes.load(std::memory_order_relaxed) && Features().wideAes; }

// n must be 1 to 31: with 0 the right shift would be by 32 bits, which is undefined.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
using plat::GetBE32;
using plat::PutBE32;

// ---- SHA-1 compression

void Sha1BlocksPortable(uint32_t h[5], const uint8_t* p, size_t blocks) {
  for (; blocks--; p += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = GetBE32(p + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20)
        f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40)
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60)
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else
        f = b ^ c ^ d, k = 0xCA62C1D6;
      uint32_t t = Rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = Rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
}

// SHA-1's state in the layout the SHA instructions work on (A..D reversed in one register, E in
// the top word of another), and back.
__attribute__((target("sse4.1"), always_inline)) inline void LoadSha1State(const uint32_t h[5], __m128i& ABCD,
                                                                           __m128i& E0) {
  // The shuffle constant 0x1B reverses the four words, so h[0] ends up in the top lane. It is its
  // own inverse, which is why StoreSha1State uses it too.
  ABCD = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  E0 = _mm_set_epi32(int(h[4]), 0, 0, 0);
}

__attribute__((target("sse4.1"), always_inline)) inline void StoreSha1State(uint32_t h[5], __m128i ABCD,
                                                                            __m128i E0) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(ABCD, 0x1B));
  h[4] = uint32_t(_mm_extract_epi32(E0, 3));
}

// One 64-byte block (as four loaded words, in file order) into the state held in ABCD and E0.
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void Sha1BlockNi(__m128i& ABCD, __m128i& E0,
                                                                                   __m128i c0, __m128i c1,
                                                                                   __m128i c2, __m128i c3) {
  // Reverses all sixteen bytes: each word turns from big-endian to native order, and the first
  // word of the block lands in the top lane, matching the reversed state.
  const __m128i MASK = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i E1, MSG0, MSG1, MSG2, MSG3;
  const __m128i ABCD_SAVE = ABCD, E0_SAVE = E0;
  MSG0 = _mm_shuffle_epi8(c0, MASK);
  // The first group adds E with a plain addition because E0 already holds E itself. Later groups
  // use sha1nexte, which makes E by rotating the A of four rounds earlier; that is why ABCD is
  // copied to E0 or E1 before each group changes it.
  E0 = _mm_add_epi32(E0, MSG0);
  E1 = ABCD;
  ABCD = _mm_sha1rnds4_epu32(ABCD, E0, 0);

  MSG1 = _mm_shuffle_epi8(c1, MASK);
  E1 = _mm_sha1nexte_epu32(E1, MSG1);
  E0 = ABCD;
  ABCD = _mm_sha1rnds4_epu32(ABCD, E1, 0);
  MSG0 = _mm_sha1msg1_epu32(MSG0, MSG1);

  MSG2 = _mm_shuffle_epi8(c2, MASK);
  E0 = _mm_sha1nexte_epu32(E0, MSG2);
  E1 = ABCD;
  ABCD = _mm_sha1rnds4_epu32(ABCD, E0, 0);
  MSG1 = _mm_sha1msg1_epu32(MSG1, MSG2);
  MSG0 = _mm_xor_si128(MSG0, MSG2);

  MSG3 = _mm_shuffle_epi8(c3, MASK);
  E1 = _mm_sha1nexte_epu32(E1, MSG3);
  E0 = ABCD;
  // Completes words 16-19. Each later group of four words takes three steps, msg1, an XOR and
  // msg2, spread over the preceding round groups so that it is ready just in time.
  MSG0 = _mm_sha1msg2_epu32(MSG0, MSG3);
  ABCD = _mm_sha1rnds4_epu32(ABCD, E1, 0);
  MSG2 = _mm_sha1msg1_epu32(MSG2, MSG3);
  MSG1 = _mm_xor_si128(MSG1, MSG3);

// One group of four rounds after the first sixteen: (a, b) alternate between E0 and E1,
// the message words rotate M0..M3.
#define AKW_SHA1_STEP(Ea, Eb, Mx, My, Mz, Mw, f) \
  (Ea) = _mm_sha1nexte_epu32((Ea), (Mx));        \
  (Eb) = ABCD;                                   \
  (My) = _mm_sha1msg2_epu32((My), (Mx));         \
  ABCD = _mm_sha1rnds4_epu32(ABCD, (Ea), (f));   \
  (Mw) = _mm_sha1msg1_epu32((Mw), (Mx));         \
  (Mz) = _mm_xor_si128((Mz), (Mx));

  // Here MSG0 holds words 16-19, and the step leaves words 20-23 complete in MSG1 for the next
  // one. The last argument selects the round function and constant, so it must change exactly at
  // rounds 20, 40 and 60.
  AKW_SHA1_STEP(E0, E1, MSG0, MSG1, MSG2, MSG3, 0)  // 16-19
  AKW_SHA1_STEP(E1, E0, MSG1, MSG2, MSG3, MSG0, 1)  // 20-23
  AKW_SHA1_STEP(E0, E1, MSG2, MSG3, MSG0, MSG1, 1)  // 24-27
  AKW_SHA1_STEP(E1, E0, MSG3, MSG0, MSG1, MSG2, 1)  // 28-31
  AKW_SHA1_STEP(E0, E1, MSG0, MSG1, MSG2, MSG3, 1)  // 32-35
  AKW_SHA1_STEP(E1, E0, MSG1, MSG2, MSG3, MSG0, 1)  // 36-39
  AKW_SHA1_STEP(E0, E1, MSG2, MSG3, MSG0, MSG1, 2)  // 40-43
  AKW_SHA1_STEP(E1, E0, MSG3, MSG0, MSG1, MSG2, 2)  // 44-47
  AKW_SHA1_STEP(E0, E1, MSG0, MSG1, MSG2, MSG3, 2)  // 48-51
  AKW_SHA1_STEP(E1, E0, MSG1, MSG2, MSG3, MSG0, 2)  // 52-55
  AKW_SHA1_STEP(E0, E1, MSG2, MSG3, MSG0, MSG1, 2)  // 56-59
  AKW_SHA1_STEP(E1, E0, MSG3, MSG0, MSG1, MSG2, 3)  // 60-63
  AKW_SHA1_STEP(E0, E1, MSG0, MSG1, MSG2, MSG3, 3)  // 64-67
#undef AKW_SHA1_STEP

  // 68-71
  E1 = _mm_sha1nexte_epu32(E1, MSG1);
  E0 = ABCD;
  // The message schedule runs out here: words 72-75 are completed now and 76-79 in the next group.
  // No msg1 follows, since nothing after word 79 is needed.
  MSG2 = _mm_sha1msg2_epu32(MSG2, MSG1);
  ABCD = _mm_sha1rnds4_epu32(ABCD, E1, 3);
  MSG3 = _mm_xor_si128(MSG3, MSG1);
  // 72-75
  E0 = _mm_sha1nexte_epu32(E0, MSG2);
  E1 = ABCD;
  MSG3 = _mm_sha1msg2_epu32(MSG3, MSG2);
  ABCD = _mm_sha1rnds4_epu32(ABCD, E0, 3);
  // 76-79
  E1 = _mm_sha1nexte_epu32(E1, MSG3);
  E0 = ABCD;
  ABCD = _mm_sha1rnds4_epu32(ABCD, E1, 3);

  // Adds the state from before the block. For E, sha1nexte does two things at once: it rotates the
  // A saved before the last four rounds and adds the old E.
  E0 = _mm_sha1nexte_epu32(E0, E0_SAVE);
  ABCD = _mm_add_epi32(ABCD, ABCD_SAVE);
}

__attribute__((target("sha,sse4.1,ssse3"))) void Sha1BlocksShaNi(uint32_t h[5], const uint8_t* p,
                                                                 size_t blocks) {
  __m128i ABCD, E0;
  // The state stays in register layout across all blocks and is converted only at the two ends, so
  // one call with many blocks costs less than many calls with one.
  LoadSha1State(h, ABCD, E0);
  for (; blocks--; p += 64) {
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    Sha1BlockNi(ABCD, E0, _mm_loadu_si128(q), _mm_loadu_si128(q + 1), _mm_loadu_si128(q + 2),
                _mm_loadu_si128(q + 3));
  }
  StoreSha1State(h, ABCD, E0);
}

void Sha1Blocks(uint32_t h[5], const uint8_t* p, size_t blocks) {
  if (UseShaNi())
    Sha1BlocksShaNi(h, p, blocks);
  else
    Sha1BlocksPortable(h, p, blocks);
}

// ---- AES tables, computed once

struct AesTables {
  uint8_t sbox[256];
  uint32_t te[4][256];
  AesTables() {
    uint8_t exp[256], log[256] = {};
    // Powers of 3 run through all 255 nonzero field values, so exp and log together give inverses
    // without a search. Narrowing to a byte drops bit 8, which is why the reduction is by 0x1B and
    // not 0x11B.
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = x;
      log[x] = uint8_t(i);
      x = uint8_t(x ^ (x << 1) ^ ((x & 0x80) ? 0x1B : 0));  // times 3
    }
    for (int i = 0; i < 256; ++i) {
      // The inverse of 3^n is 3^(255-n). The modulo serves i = 1, whose log is 0: index 255 was
      // never filled, so it wraps to exp[0] = 1. The rotations then make 0x1F of that 1, and XOR
      // with 0x63 gives sbox[1] = 0x7C. Zero has no inverse and is taken as 0, which gives 0x63.
      uint8_t inv = i == 0 ? 0 : exp[(255 - log[i]) % 255];
      uint8_t s = inv;
      for (int r = 1; r < 5; ++r) s ^= uint8_t((inv << r) | (inv >> (8 - r)));
      sbox[i] = uint8_t(s ^ 0x63);
    }
    for (int i = 0; i < 256; ++i) {
      const uint8_t s = sbox[i];
      // Each te entry combines the S-box with the column mixing: the bytes are 2s, s, s, 3s from
      // the top. For i = 0, s is 0x63, s2 is 0xC6 and s3 is 0xA5, so te[0][0] is 0xC66363A5. The
      // other three tables are the same word rotated right by 8, 16 and 24 bits, one for each byte
      // position.
      const uint8_t s2 = uint8_t((s << 1) ^ ((s & 0x80) ? 0x1B : 0));
      const uint8_t s3 = uint8_t(s2 ^ s);
      const uint32_t w = (uint32_t(s2) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | s3;
      te[0][i] = w;
      te[1][i] = (w >> 8) | (w << 24);
      te[2][i] = (w >> 16) | (w << 16);
      te[3][i] = (w >> 24) | (w << 8);
    }
  }
};

const AesTables& Tables() {
  // Built by the first caller; the language makes concurrent first calls wait for it. The tables
  // are only read afterwards, so threads can share them.
  static const AesTables t;
  return t;
}

__attribute__((target("aes,sse4.1"))) void AesEncryptNi(const uint8_t* rk, int rounds, const uint8_t* in,
                                                        uint8_t* out) {
  // Round keys are read with aligned loads, so rk must lie on a 16-byte boundary or the load
  // faults. The data pointers may have any alignment.
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                            _mm_load_si128(reinterpret_cast<const __m128i*>(rk)));
  for (int r = 1; r < rounds; ++r)
    x = _mm_aesenc_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * r)));
  x = _mm_aesenclast_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * rounds)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}

// The next four counter blocks, each as its low and high half.
inline void NextCounters4(uint64_t& lo, uint64_t& hi, int64_t ctr[8]) {
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    // The counter is raised before use, so lo and hi name the last block used and a stream started
    // at zero enciphers 1 first. When lo wraps to 0 the carry goes into hi. NextBlock follows the
    // same rule, and the two must agree for bulk and tail to join up.
    if (++lo == 0) ++hi;
    ctr[2 * j] = int64_t(lo), ctr[2 * j + 1] = int64_t(hi);
  }
}

// Eight counter blocks at a time, XORed into 128 bytes of data; lo/hi advance by 8.
__attribute__((target("aes,sse4.1"))) void CtrLE8Ni(const uint8_t* rk, int rounds, uint64_t& lo, uint64_t& hi,
                                                    uint8_t* buf, size_t blocks8) {
  // Room for the longest schedule: 14 rounds of a 256-bit key plus the key XORed in before the
  // first round.
  __m128i k[15];
  for (int r = 0; r <= rounds; ++r) k[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * r));
  for (; blocks8--; buf += 128) {
    int64_t ctr[16];
    NextCounters4(lo, hi, ctr);
    NextCounters4(lo, hi, ctr + 8);
    __m128i b[8];
#pragma GCC unroll 8
    // _mm_set_epi64x takes the high half first. In memory the low half comes first, least
    // significant byte leading, just as NextBlock lays out its counter. Eight independent blocks
    // keep the AES unit busy while each single round is still in flight.
    for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(_mm_set_epi64x(ctr[2 * j + 1], ctr[2 * j]), k[0]);
    for (int r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      b[j] = _mm_aesenclast_si128(b[j], k[rounds]);
      __m128i* p = reinterpret_cast<__m128i*>(buf + 16 * j);
      _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), b[j]));
    }
  }
}

// One pass over whole 64-byte blocks of enciphered data: each block goes into SHA-1 (the HMAC's
// inner hash authenticates the enciphered bytes) and is deciphered with four counter blocks.
// The two run side by side in the CPU: SHA-1 is one long chain of dependent steps, counter mode
// four independent ones, so the AES rounds fill the SHA unit's waits.
__attribute__((target("aes,sha,sse4.1,ssse3"))) void HmacCtrLE64Ni(uint32_t h[5], const uint8_t* rk,
                                                                   int rounds, uint64_t& lo, uint64_t& hi,
                                                                   uint8_t* p, size_t blocks) {
  __m128i k[15];
  for (int r = 0; r <= rounds; ++r) k[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * r));
  __m128i ABCD, E0;
  LoadSha1State(h, ABCD, E0);
  for (; blocks--; p += 64) {
    __m128i* d = reinterpret_cast<__m128i*>(p);
    // The enciphered words are held in registers because both SHA-1 and the XOR need them, while
    // the stores below overwrite them in the buffer.
    const __m128i c0 = _mm_loadu_si128(d), c1 = _mm_loadu_si128(d + 1), c2 = _mm_loadu_si128(d + 2),
                  c3 = _mm_loadu_si128(d + 3);
    int64_t ctr[8];
    NextCounters4(lo, hi, ctr);
    __m128i b[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) b[j] = _mm_xor_si128(_mm_set_epi64x(ctr[2 * j + 1], ctr[2 * j]), k[0]);
    for (int r = 1; r < rounds; ++r) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
    }

    Sha1BlockNi(ABCD, E0, c0, c1, c2, c3);

    _mm_storeu_si128(d, _mm_xor_si128(c0, _mm_aesenclast_si128(b[0], k[rounds])));
    _mm_storeu_si128(d + 1, _mm_xor_si128(c1, _mm_aesenclast_si128(b[1], k[rounds])));
    _mm_storeu_si128(d + 2, _mm_xor_si128(c2, _mm_aesenclast_si128(b[2], k[rounds])));
    _mm_storeu_si128(d + 3, _mm_xor_si128(c3, _mm_aesenclast_si128(b[3], k[rounds])));
  }
  StoreSha1State(h, ABCD, E0);
}

// The same pass with the counter blocks two to a 256-bit register: half the AES instructions,
// which leaves SHA-1's chain alone on the vector units.
__attribute__((target("vaes,avx2,aes,sha,sse4.1,ssse3"))) void HmacCtrLE64Vaes(uint32_t h[5],
                                                                               const uint8_t* rk, int rounds,
                                                                               uint64_t& lo, uint64_t& hi,
                                                                               uint8_t* p, size_t blocks) {
  // The 256-bit AES instructions treat each 128-bit half as a separate block, so every round key
  // is copied into both halves.
  __m256i k[15];
  for (int r = 0; r <= rounds; ++r)
    k[r] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * r)));
  __m128i ABCD, E0;
  LoadSha1State(h, ABCD, E0);
  for (; blocks--; p += 64) {
    const __m128i* d = reinterpret_cast<const __m128i*>(p);
    const __m128i c0 = _mm_loadu_si128(d), c1 = _mm_loadu_si128(d + 1), c2 = _mm_loadu_si128(d + 2),
                  c3 = _mm_loadu_si128(d + 3);
    int64_t ctr[8];
    NextCounters4(lo, hi, ctr);
    // Arguments run from the highest quarter down. From a counter of 0, b0 holds blocks 1 and 2
    // and b1 blocks 3 and 4, the lower one in the low half, so the stores below match the data
    // order.
    __m256i b0 = _mm256_xor_si256(_mm256_set_epi64x(ctr[3], ctr[2], ctr[1], ctr[0]), k[0]);
    __m256i b1 = _mm256_xor_si256(_mm256_set_epi64x(ctr[7], ctr[6], ctr[5], ctr[4]), k[0]);
    for (int r = 1; r < rounds; ++r) {
      b0 = _mm256_aesenc_epi128(b0, k[r]);
      b1 = _mm256_aesenc_epi128(b1, k[r]);
    }

    Sha1BlockNi(ABCD, E0, c0, c1, c2, c3);

    __m256i* q = reinterpret_cast<__m256i*>(p);
    _mm256_storeu_si256(q, _mm256_xor_si256(_mm256_loadu_si256(q), _mm256_aesenclast_epi128(b0, k[rounds])));
    _mm256_storeu_si256(q + 1,
                        _mm256_xor_si256(_mm256_loadu_si256(q + 1), _mm256_aesenclast_epi128(b1, k[rounds])));
  }
  StoreSha1State(h, ABCD, E0);
}

}  // namespace

bool CpuHasAesNi() { return Features().aes; }
bool CpuHasShaNi() { return Features().sha; }
bool CpuHasWideAes() { return Features().wideAes; }
// Turning this off disables the wide AES path too, because UseWideAes asks UseShaNi first. The
// CpuHas functions ignore both switches and report only what was detected.
void AkwUseCpuExtensions(bool use) { g_useExtensions.store(use); }
void AkwUseWideAes(bool use) { g_useWideAes.store(use); }

// ---- SHA-1

void TSha1::Init() {
  h_[0] = 0x67452301, h_[1] = 0xEFCDAB89, h_[2] = 0x98BADCFE, h_[3] = 0x10325476, h_[4] = 0xC3D2E1F0;
  length_ = 0;
  fill_ = 0;
}

void TSha1::Update(const uint8_t* data, size_t n) {
  length_ += n;
  // Between calls fill_ is below 64. With fill_ = 60 and n = 100, 4 bytes complete the buffered
  // block, 64 are hashed straight from the caller's memory and the last 32 are kept for the next
  // call.
  if (fill_) {
    size_t k = std::min(n, 64 - fill_);
    std::memcpy(block_ + fill_, data, k);
    fill_ += k, data += k, n -= k;
    if (fill_ < 64) return;
    Sha1Blocks(h_, block_, 1);
    fill_ = 0;
  }
  if (n >= 64) {
    Sha1Blocks(h_, data, n / 64);
    data += n & ~size_t(63);
    n &= 63;
  }
  if (n) {
    std::memcpy(block_, data, n);
    fill_ = n;
  }
}

void TSha1::Final(uint8_t digest[20]) {
  // Taken before padding, because Update adds the padding to length_ as well.
  const uint64_t bits = length_ * 8;
  uint8_t pad[72] = {0x80};
  // Pads to 56 bytes modulo 64, leaving eight for the length. With fill_ = 55 one byte is enough;
  // with 56 it takes 64, running into a further block. The result is never 0, so the 0x80 marker
  // is always written, and never above 64, so pad is large enough.
  const size_t padLen = (fill_ < 56 ? 56 : 120) - fill_;
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
  Update(pad, padLen);
  Update(len, 8);
  for (int i = 0; i < 5; ++i) PutBE32(digest + 4 * i, h_[i]);
  Init();
}

void TSha1::Hash(const uint8_t* data, size_t n, uint8_t digest[20]) {
  TSha1 s;
  s.Update(data, n);
  s.Final(digest);
}

// ---- HMAC-SHA1

void THmacSha1::Init(const uint8_t* key, size_t keyLen) {
  // A key shorter than 64 bytes is filled up with zeros, and a longer one is replaced by its
  // 20-byte digest. After Init both hashes have taken in their key block, so a copy of the object
  // is a keyed HMAC that skips this work.
  uint8_t k[64] = {}, pad[64];
  if (keyLen > 64)
    TSha1::Hash(key, keyLen, k);
  else if (keyLen)
    std::memcpy(k, key, keyLen);
  inner_.Init();
  outer_.Init();
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  inner_.Update(pad, 64);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5C;
  outer_.Update(pad, 64);
}

// TSha1::Final resets each hash to its unkeyed start, so the object needs Init before it can make
// another code. Whoever wants to go on with the same key must finish a copy.
void THmacSha1::Final(uint8_t mac[20]) {
  uint8_t ih[20];
  inner_.Final(ih);
  outer_.Update(ih, 20);
  outer_.Final(mac);
}

void Pbkdf2HmacSha1(const uint8_t* password, size_t pwLen, const uint8_t* salt, size_t saltLen,
                    uint32_t iterations, uint8_t* out, size_t outLen) {
  THmacSha1 base;
  // The password is worked in once and each HMAC below starts from a copy, which saves two SHA-1
  // blocks per iteration.
  base.Init(password, pwLen);
  for (uint32_t block = 1; outLen > 0; ++block) {
    uint8_t idx[4], u[20], t[20];
    PutBE32(idx, block);
    THmacSha1 h = base;
    h.Update(salt, saltLen);
    h.Update(idx, 4);
    h.Final(u);
    std::memcpy(t, u, 20);
    // The first of the iterations was done above with the salt and block number, so counting
    // starts at 1; an iteration count of 0 therefore acts like 1.
    for (uint32_t i = 1; i < iterations; ++i) {
      THmacSha1 hi = base;
      hi.Update(u, 20);
      hi.Final(u);
      for (int j = 0; j < 20; ++j) t[j] ^= u[j];
    }
    // The last block is cut to what is still wanted: 66 bytes take three blocks of 20 and 6 bytes
    // of a fourth.
    const size_t k = std::min<size_t>(outLen, 20);
    std::memcpy(out, t, k);
    out += k;
    outLen -= k;
  }
}

// ---- AES

bool TAes::SetKey(const uint8_t* key, size_t keyLen) {
  // The length may be given in bits or bytes; the two sets of values do not overlap. A refused
  // length leaves the earlier schedule untouched.
  if (keyLen == 128 || keyLen == 192 || keyLen == 256) keyLen /= 8;
  if (keyLen != 16 && keyLen != 24 && keyLen != 32) return false;
  const AesTables& t = Tables();
  const int nk = int(keyLen / 4);
  // Key lengths of 4, 6 and 8 words give 10, 12 and 14 rounds, hence 44, 52 and 60 schedule words.
  rounds_ = nk + 6;
  const int total = 4 * (rounds_ + 1);
  for (int i = 0; i < nk; ++i) rkw_[i] = GetBE32(key + 4 * i);
  uint8_t rc = 1;
  for (int i = nk; i < total; ++i) {
    uint32_t temp = rkw_[i - 1];
    auto sub = [&t](uint32_t w) {
      return (uint32_t(t.sbox[w >> 24]) << 24) | (uint32_t(t.sbox[(w >> 16) & 0xFF]) << 16) |
             (uint32_t(t.sbox[(w >> 8) & 0xFF]) << 8) | t.sbox[w & 0xFF];
    };
    if (i % nk == 0) {
      temp = sub((temp << 8) | (temp >> 24)) ^ (uint32_t(rc) << 24);
      rc = uint8_t((rc << 1) ^ ((rc & 0x80) ? 0x1B : 0));
    } else if (nk > 6 && i % nk == 4) {
      // Reached only with 256-bit keys, which get an extra substitution halfway through each group
      // of eight words.
      temp = sub(temp);
    }
    rkw_[i] = rkw_[i - nk] ^ temp;
  }
  // The schedule is kept twice: as words for the table code and as bytes in cipher order for the
  // AES instructions.
  for (int i = 0; i < total; ++i) PutBE32(rkb_ + 4 * i, rkw_[i]);
  return true;
}

void TAes::EncryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  if (UseAesNi()) {
    AesEncryptNi(rkb_, rounds_, in, out);
    return;
  }
  const AesTables& T = Tables();
  const uint32_t* rk = rkw_;
  // All input is read before anything is written, so in and out may be the same buffer.
  uint32_t s0 = GetBE32(in) ^ rk[0], s1 = GetBE32(in + 4) ^ rk[1], s2 = GetBE32(in + 8) ^ rk[2],
           s3 = GetBE32(in + 12) ^ rk[3];
  for (int r = 1; r < rounds_; ++r) {
    rk += 4;
    // Taking each byte from the next column along performs the row shift, and the tables do the
    // substitution and column mixing, so a round is four lookups and a key XOR per column.
    const uint32_t t0 = T.te[0][s0 >> 24] ^ T.te[1][(s1 >> 16) & 0xFF] ^ T.te[2][(s2 >> 8) & 0xFF] ^
                        T.te[3][s3 & 0xFF] ^ rk[0];
    const uint32_t t1 = T.te[0][s1 >> 24] ^ T.te[1][(s2 >> 16) & 0xFF] ^ T.te[2][(s3 >> 8) & 0xFF] ^
                        T.te[3][s0 & 0xFF] ^ rk[1];
    const uint32_t t2 = T.te[0][s2 >> 24] ^ T.te[1][(s3 >> 16) & 0xFF] ^ T.te[2][(s0 >> 8) & 0xFF] ^
                        T.te[3][s1 & 0xFF] ^ rk[2];
    const uint32_t t3 = T.te[0][s3 >> 24] ^ T.te[1][(s0 >> 16) & 0xFF] ^ T.te[2][(s1 >> 8) & 0xFF] ^
                        T.te[3][s2 & 0xFF] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  const uint8_t* S = T.sbox;
  // The last round has no column mixing, so it uses the plain S-box instead of the te tables.
  auto last = [S](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t(S[a >> 24]) << 24) | (uint32_t(S[(b >> 16) & 0xFF]) << 16) |
            (uint32_t(S[(c >> 8) & 0xFF]) << 8) | S[d & 0xFF]) ^
           k;
  };
  PutBE32(out, last(s0, s1, s2, s3, rk[0]));
  PutBE32(out + 4, last(s1, s2, s3, s0, rk[1]));
  PutBE32(out + 8, last(s2, s3, s0, s1, rk[2]));
  PutBE32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// ---- counter mode

void TAesCtrLE::Init(const TAes* aes) {
  // Only the pointer is kept: the TAes must outlive this object. Setting pos_ to 16 means no key
  // stream is left over, so the first byte makes a new block.
  aes_ = aes;
  lo_ = hi_ = 0;
  pos_ = 16;
}

void TAesCtrLE::NextBlock() {
  if (++lo_ == 0) ++hi_;
  uint8_t ctr[16];
  for (int i = 0; i < 8; ++i) ctr[i] = uint8_t(lo_ >> (8 * i)), ctr[8 + i] = uint8_t(hi_ >> (8 * i));
  aes_->EncryptBlock(ctr, stream_);
  pos_ = 0;
}

void TAesCtrLE::Crypt(uint8_t* buf, size_t n) {
  while (n && pos_ < 16) *buf++ ^= stream_[pos_++], --n;
  // Any leftover key stream is used up by now, so bulk work starts on a fresh counter block. For
  // 300 bytes on a new stream, 256 go through here as blocks 1-16 and the loop below does 44 with
  // blocks 17-19, leaving pos_ at 12 for the next call.
  if (n >= 128 && UseAesNi()) {
    const size_t b8 = n / 128;
    CtrLE8Ni(aes_->RoundKeyBytes(), aes_->Rounds(), lo_, hi_, buf, b8);
    buf += 128 * b8;
    n -= 128 * b8;
  }
  while (n) {
    NextBlock();
    const size_t k = std::min<size_t>(n, 16);
    for (size_t i = 0; i < k; ++i) buf[i] ^= stream_[i];
    pos_ = int(k);
    buf += k;
    n -= k;
  }
}

// ---- extra field and CRC of AES entries

bool ParseAesExtraField(const uint8_t* body, size_t size, TAesExtraField& out) {
  // The seven bytes are two 16-bit values, one strength byte and a 16-bit method. The caller's out
  // is written only when all checks pass.
  if (size != 7 || !body) return false;
  TAesExtraField f;
  f.VendorVersion = GetLE16(body);
  f.VendorId = GetLE16(body + 2);
  f.Strength = body[4];
  f.Method = GetLE16(body + 5);
  if (f.VendorId != 0x4541 || f.Strength < 1 || f.Strength > 3) return false;
  out = f;
  return true;
}

uint32_t AesEntryCrc(const TAesExtraField& field, bool authOk, uint32_t storedCrc, uint32_t computedCrc) {
  // Flipping the lowest bit gives a value sure to differ from the stored one, so a caller
  // comparing CRCs sees a failure. With vendor version 2 the computed CRC is ignored and the
  // authentication code alone decides.
  const uint32_t bad = storedCrc ^ 1u;
  if (!authOk) return bad;
  if (field.VendorVersion != 2 && computedCrc != storedCrc) return bad;
  return storedCrc;
}

// ---- TakwAES

TakwAES::~TakwAES() { Wipe(); }

void TakwAES::Wipe() {
  std::memset(salt_, 0, sizeof salt_);
  std::memset(verifierRead_, 0, sizeof verifierRead_);
  std::memset(verifierDerived_, 0, sizeof verifierDerived_);
}

bool TakwAES::CheckPassword(const char* password, size_t pwLen, int strength, int64_t& counter) {
  counter = 0;
  // A strength outside 1..3 would size the keys from an unchecked byte of the archive.
  if (!stream_ || strength < 1 || strength > 3) return false;
  strength_ = strength;
  const int saltLen = AesSaltBytes(strength), keyLen = AesKeyBytes(strength);
  const int64_t start = stream_->Position();
  const int64_t saltGot = stream_->ReadFull(salt_, saltLen);
  // The counter reports the entry's encryption overhead, not what was actually read: salt and
  // verifier are added even after a short read, and the authentication code on a match, although
  // it is read only at the end.
  counter += saltLen;
  bool derived = false;
  if (password && pwLen <= kAesMaxPassword && saltGot == saltLen) {
    // Sized for the longest key: bytes 0-31 are the cipher key, 32-63 the HMAC key and 64-65 the
    // password verifier. Shorter keys use the same order, packed together.
    uint8_t dk[66];
    Pbkdf2HmacSha1(reinterpret_cast<const uint8_t*>(password), pwLen, salt_, size_t(saltLen), 1000, dk,
                   2 * size_t(keyLen) + 2);
    aes_.SetKey(dk, size_t(keyLen));
    ctr_.Init(&aes_);
    hmac_.Init(dk + keyLen, size_t(keyLen));
    std::memcpy(verifierDerived_, dk + 2 * keyLen, 2);
    std::memset(dk, 0, sizeof dk);
    derived = true;
  }
  const int64_t vGot = stream_->ReadFull(verifierRead_, 2);
  counter += 2;
  // Two bytes let about one wrong password in 65536 through, so a match is only provisional until
  // CheckAuthenticationCode agrees.
  if (derived && vGot == 2 && std::memcmp(verifierRead_, verifierDerived_, 2) == 0) {
    counter += kAesAuthCodeBytes;
    return true;
  }
  // Back to the salt, so that another password can be tried on the same stream.
  if (vGot == 2) stream_->Seek(start);
  return false;
}

void TakwAES::DecipherBlock(uint8_t* buf, size_t n) {
  if (!n) return;
  TSha1& inner = hmac_.Inner();
  if (n >= 64 && UseAesNi() && UseShaNi() && inner.AtBlockBoundary() && ctr_.AtBlockBoundary()) {
    // Whole blocks in one pass; the extraction's chunks keep both streams on block boundaries.
    const size_t blocks = n / 64;
    (UseWideAes() ? HmacCtrLE64Vaes : HmacCtrLE64Ni)(inner.State(), aes_.RoundKeyBytes(), aes_.Rounds(),
                                                     ctr_.CounterLow(), ctr_.CounterHigh(), buf, blocks);
    // The kernel changes the hash state directly, bypassing Update, so the length that goes into
    // the final padding must be added by hand.
    inner.AddLength(64 * blocks);
    buf += 64 * blocks;
    n -= 64 * blocks;
    if (!n) return;
  }
  // Hashing must come before Crypt, which overwrites the enciphered bytes. A tail here usually
  // leaves the streams inside a block: after 100 bytes, 36 wait in the hash and the key stream is
  // 4 bytes into a block, so the next call takes this slower path throughout.
  hmac_.Update(buf, n);
  ctr_.Crypt(buf, n);
}

void TakwAES::ExpectedCode(uint8_t out[10]) {
  // Finishing a copy leaves hmac_ able to take more data.
  THmacSha1 copy = hmac_;
  uint8_t mac[20];
  copy.Final(mac);
  std::memcpy(out, mac, 10);
}

bool TakwAES::CheckAuthenticationCode() {
  uint8_t mac[20], stored[kAesAuthCodeBytes];
  // Ends the HMAC, so this works once per entry. The stream must stand right after the last
  // enciphered byte; a missing stream or a short read counts as a mismatch.
  hmac_.Final(mac);
  const int64_t got = stream_ ? stream_->ReadFull(stored, kAesAuthCodeBytes) : 0;
  const bool ok = got == kAesAuthCodeBytes && std::memcmp(mac, stored, kAesAuthCodeBytes) == 0;
  Wipe();
  return ok;
}

}  // namespace akw
