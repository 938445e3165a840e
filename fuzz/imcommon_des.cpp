// The cipher's buffer rules on any length and capacity: never a byte past the capacity, never a
// result other than the rounded length or -1, and decryption undoing encryption.
//
// Input: byte 0 is how many bytes the output buffer falls short of (or exceeds) the need;
// the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "IMCommon/des.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool keyed = (CDesCipher::SetKey(kDesKeyString), true);
  (void)keyed;
  // The first byte, read as a signed number, is how much the buffer is short of or over the need.
  const int slack = int(data[0]) - 128;
  const uint8_t* text = data + 1;
  int len = static_cast<int>(size - 1);
  int need = (len + 7) / 8 * 8;
  int capacity = need + slack < 0 ? 0 : need + slack;
  std::vector<uint8_t> out(static_cast<size_t>(capacity));  // exact size: ASan sees any overrun
  int n = CDesCipher::Encrypt(text, len, out.data(), capacity);
  if (capacity < need) {
    if (n != -1) abort();
    return 0;
  }
  if (n != need) abort();
  // The cipher text decrypts back to the text and its zero padding.
  std::vector<uint8_t> back(static_cast<size_t>(n));
  if (CDesCipher::Decrypt(out.data(), n, back.data(), n) != n) abort();
  if (len > 0 && std::memcmp(back.data(), text, static_cast<size_t>(len)) != 0) abort();
  for (int i = len; i < n; ++i) {
    if (back[static_cast<size_t>(i)] != 0) abort();
  }
  // Ragged lengths and short buffers are refused.
  if (len % 8 != 0 && CDesCipher::Decrypt(text, len, back.data(), n) != -1) abort();
  if (n > 0 && CDesCipher::Decrypt(out.data(), n, back.data(), n - 1) != -1) abort();
  return 0;
}
