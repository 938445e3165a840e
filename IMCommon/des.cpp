/*
 * Encrypts and decrypts 8-byte blocks with lookup tables built from the standard's bit tables on
 * first use. SetKeyBytes turns a key into 16 pairs of round words, and Crypt takes a block through
 * 16 rounds with them, in reverse order to decrypt. The layout of those words, the rotated S-box
 * outputs and the rotated halves in Crypt depend on each other, so a change to one needs a change
 * to all three. CDesCipher wraps one process-wide schedule and refuses work until its key is set.
 */
#include "IMCommon/des.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/byte_order.h"

namespace {

// The standard's tables, numbered from 1 at the most significant bit.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// The inverse of kIP: that table puts bit 1 at position 40, and the first entry here fetches it
// from 40.
constexpr uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Bits 8, 16 and so on up to 64, the lowest of each key byte, do not appear, so they have no
// effect on the schedule. The first 28 entries form one half, the rest the other.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// The first 24 entries stay within bits 1-28 and the last 24 within 29-56, so S-boxes 1-4 take
// their key bits from c and 5-8 from d.
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, one full turn of each 28-bit half.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// n must be 1-31, because shifting a 32-bit value by 32 is undefined; the callers use 1 and 4.
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t Rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

// Applies a permutation table (entries count bits from 1 at the most significant end of an
// `inBits`-wide value) and returns an `outBits`-wide value.
uint64_t Permute(uint64_t in, int inBits, const uint8_t* table, int outBits) {
  uint64_t out = 0;
  for (int i = 0; i < outBits; ++i) {
    // Entry 58 of a 64-bit value is read with a right shift of 6. The first table entry ends up as
    // the highest output bit.
    out = (out << 1) | ((in >> (inBits - table[i])) & 1);
  }
  return out;
}

// Tables derived once from the standard's: the initial and final permutations one input byte
// at a time, and each S-box followed by P. The S-box outputs are kept rotated left by one bit,
// the form the rounds work in.
struct Tables {
  // A permutation moves each bit on its own, so the result for a block is the OR of the results
  // for its eight bytes.
  uint64_t ip[8][256];
  uint64_t fp[8][256];
  uint32_t sp[8][64];

  Tables() {
    for (int pos = 0; pos < 8; ++pos) {
      for (int b = 0; b < 256; ++b) {
        uint64_t in = static_cast<uint64_t>(b) << (56 - 8 * pos);
        ip[pos][b] = Permute(in, 64, kIP, 64);
        fp[pos][b] = Permute(in, 64, kFP, 64);
      }
    }
    for (int box = 0; box < 8; ++box) {
      for (int v = 0; v < 64; ++v) {
        // The outer two of the six bits pick the row and the middle four the column: v = 37
        // (binary 100101) gives row 3, column 2, entry 50.
        int row = ((v >> 4) & 2) | (v & 1);
        int col = (v >> 1) & 15;
        // Each box owns four bits of the word, box 0 the highest. P keeps them apart, so Crypt can
        // join eight lookups with OR.
        uint32_t s = static_cast<uint32_t>(kS[box][row * 16 + col]) << (28 - 4 * box);
        sp[box][v] = Rotl(static_cast<uint32_t>(Permute(s, 32, kP, 32)), 1);
      }
    }
  }
};

const Tables& GetTables() {
  // A local static is built once, even when several threads arrive together.
  static const Tables tables;
  return tables;
}

}  // namespace

void CDesKeySchedule::SetKey(const char* key) {
  uint8_t bytes[8] = {};
  if (key) {
    // Stops at the terminator, so a short text is not read beyond its end.
    for (int i = 0; i < 8 && key[i] != '\0'; ++i) bytes[i] = static_cast<uint8_t>(key[i]);
  }
  SetKeyBytes(bytes);
}

void CDesKeySchedule::SetKeyBytes(const uint8_t key[8]) {
  GetTables();  // built before any block is encrypted
  // Big-endian loading makes the top bit of key[0] bit 1, as the tables number it.
  uint64_t cd = Permute(plat::GetBE64(key), 64, kPC1, 56);
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
  uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
  for (int round = 0; round < 16; ++round) {
    // c and d carry over from round to round, so the rotations add up and the rounds must be
    // computed in order.
    for (int s = 0; s < kShifts[round]; ++s) {
      // c >> 27 brings the top bit back at the bottom, and the mask drops the copy pushed beyond
      // 28 bits.
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    uint64_t k = Permute((static_cast<uint64_t>(c) << 28) | d, 56, kPC2, 48);
    uint32_t even = 0, odd = 0;
    for (int box = 0; box < 8; ++box) {
      // Box 0 takes the top six bits (shift 42), box 7 the lowest six (shift 0).
      uint32_t group = static_cast<uint32_t>(k >> (42 - 6 * box)) & 0x3F;
      // Boxes 1,3,5,7 (index 0,2,4,6) and 2,4,6,8 each take one byte, first box highest.
      int shift = 24 - 8 * (box / 2);
      if (box % 2 == 0) {
        even |= group << shift;
      } else {
        odd |= group << shift;
      }
    }
    even_[round] = even;
    odd_[round] = odd;
  }
}

uint64_t CDesKeySchedule::Crypt(uint64_t block, bool decrypt) const {
  const Tables& t = GetTables();
  uint64_t x = 0;
  for (int pos = 0; pos < 8; ++pos) x |= t.ip[pos][(block >> (56 - 8 * pos)) & 0xFF];
  // Both halves are kept rotated left by one bit: then the six bits each S-box takes from the
  // expansion sit in whole bytes of the half or of the half rotated right by four.
  uint32_t l = Rotl(static_cast<uint32_t>(x >> 32), 1);
  uint32_t r = Rotl(static_cast<uint32_t>(x), 1);
  for (int i = 0; i < 16; ++i) {
    // Decryption is the same computation with the round keys taken from last to first.
    int round = decrypt ? 15 - i : i;
    // With r rotated left by one, its top byte holds bits 2-9, whose low six, 4-9, are the input
    // of S-box 2. Rotating right by four brings bits 30-32 and 1-5 there instead; the low six, 32
    // and 1-5, feed S-box 1.
    uint32_t w1 = Rotr(r, 4) ^ even_[round];
    uint32_t w2 = r ^ odd_[round];
    // The 0x3F mask drops the two neighbouring bits that share each byte with a box's six.
    uint32_t f = t.sp[0][(w1 >> 24) & 0x3F] | t.sp[2][(w1 >> 16) & 0x3F] | t.sp[4][(w1 >> 8) & 0x3F] |
                 t.sp[6][w1 & 0x3F] | t.sp[1][(w2 >> 24) & 0x3F] | t.sp[3][(w2 >> 16) & 0x3F] |
                 t.sp[5][(w2 >> 8) & 0x3F] | t.sp[7][w2 & 0x3F];
    uint32_t next = l ^ f;
    l = r;
    r = next;
  }
  // The last round's halves are not swapped.
  uint64_t pre = (static_cast<uint64_t>(Rotr(r, 1)) << 32) | Rotr(l, 1);
  uint64_t out = 0;
  for (int pos = 0; pos < 8; ++pos) out |= t.fp[pos][(pre >> (56 - 8 * pos)) & 0xFF];
  return out;
}

void CDesKeySchedule::EncryptBlock(const uint8_t in[8], uint8_t out[8]) const {
  // The whole block is read before anything is written, so `in` and `out` may be the same buffer.
  plat::PutBE64(out, Crypt(plat::GetBE64(in), false));
}

void CDesKeySchedule::DecryptBlock(const uint8_t in[8], uint8_t out[8]) const {
  plat::PutBE64(out, Crypt(plat::GetBE64(in), true));
}

namespace {

CDesKeySchedule g_schedule;
// Set after the schedule is filled. The release in SetKey pairs with the acquire in IsKeySet, so a
// thread that sees true also sees the finished schedule.
std::atomic<bool> g_keySet{false};
// Keeps calls of SetKey apart from each other; Encrypt and Decrypt do not take it.
std::mutex g_setKeyMutex;

}  // namespace

void CDesCipher::SetKey(const char* key) {
  std::lock_guard<std::mutex> lock(g_setKeyMutex);
  g_schedule.SetKey(key);
  g_keySet.store(true, std::memory_order_release);
}

bool CDesCipher::IsKeySet() { return g_keySet.load(std::memory_order_acquire); }

int CDesCipher::Encrypt(const uint8_t* in, int len, uint8_t* out, int capacity) {
  if (!IsKeySet() || len < 0 || (len > 0 && (!in || !out))) return -1;
  if (len > 0x7FFFFFF0) return -1;  // rounding up must not overflow
  // 13 bytes become 16, 16 stay 16 and 0 stays 0: a full last block gets no extra padding, and the
  // true length is not recorded.
  int total = (len + 7) / 8 * 8;
  if (capacity < total) return -1;
  int full = len / 8 * 8;
  for (int i = 0; i < full; i += 8) g_schedule.EncryptBlock(in + i, out + i);
  // For 13 bytes, 8 went through above and the other 5 are copied into a zeroed block, so the
  // input is not read past `len`.
  if (full < len) {
    uint8_t last[8] = {};
    std::memcpy(last, in + full, static_cast<size_t>(len - full));
    g_schedule.EncryptBlock(last, out + full);
  }
  return total;
}

int CDesCipher::Decrypt(const uint8_t* in, int len, uint8_t* out, int capacity) {
  if (!IsKeySet() || len < 0 || len % 8 != 0 || capacity < len) return -1;
  if (len > 0 && (!in || !out)) return -1;
  // Each block depends on its own 8 bytes alone, so this also works in place.
  for (int i = 0; i < len; i += 8) g_schedule.DecryptBlock(in + i, out + i);
  return len;
}
