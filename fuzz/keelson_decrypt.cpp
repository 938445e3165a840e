// Decrypt on arbitrary text and output sizes: never writes past the stated size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "IMCommon/des.h"
#include "keelson/Keelson.h"

// Takes the first byte as the output capacity, 0 to 255, and decrypts the rest as text into a
// buffer of that size plus a guard byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool keyed = (CDesCipher::SetKey(kDesKeyString), true);
  (void)keyed;
  if (size < 1) return 0;
  const int capacity = data[0];
  std::vector<unsigned char> out(static_cast<size_t>(capacity) + 1, 0xA5);
  int outLen = capacity;
  const int n =
      Decrypt(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1), out.data(), &outLen);
  if (out[capacity] != 0xA5) __builtin_trap();
  // A result n equal to capacity would find the guard 0xA5 here and trap, so success must leave
  // room for the closing zero.
  if (n >= 0 && (n != outLen || out[n] != 0)) __builtin_trap();
  return 0;
}
