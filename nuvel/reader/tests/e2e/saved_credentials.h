#pragma once
// The settings file's form of a saved credential for the e2e tests: upper-case hexadecimal of
// the DES cipher text the core library makes with its key.
#include <cstdint>
#include <string>

#include "IMCommon/des.h"

inline std::string Encrypted(const std::string& text) {
  CDesCipher::SetKey(kDesKeyString);
  uint8_t out[256] = {};
  const int n = CDesCipher::Encrypt(reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<int>(text.size()), out, sizeof out);
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (int i = 0; i < n; ++i) hex += {digits[out[i] >> 4], digits[out[i] & 15]};
  return hex;
}
