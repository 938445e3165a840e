/*
 * Deciphers byte streams with a key state of three 32-bit words. DecryptByte draws a stream byte
 * from Key2, XORs it in and feeds the plain result to UpdateKeys, so bytes must go through once
 * and in order. InitKeys derives the state from a password, while HeaderState supplies the fixed
 * one that DecipherHeaderBody uses and returns.
 */
#include "freshet/archive/akw_zipcrypto.h"

#include <zlib.h>

namespace akw {

namespace {
constexpr uint32_t kInit0 = 0x12345678u, kInit1 = 0x23456789u, kInit2 = 0x34567890u;

uint32_t CrcByte(uint32_t crc, uint8_t b) {
  static const z_crc_t* table = get_crc_table();
  return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}
}  // namespace

void TZipCrypto::Reset() {
  Key0 = kInit0;
  Key1 = kInit1;
  Key2 = kInit2;
}

void TZipCrypto::UpdateKeys(uint8_t plain) {
  Key0 = CrcByte(Key0, plain);
  Key1 = (Key1 + (Key0 & 0xFF)) * 134775813u + 1;
  Key2 = CrcByte(Key2, uint8_t(Key1 >> 24));
}

void TZipCrypto::InitKeys(const std::string& password) {
  Reset();
  for (unsigned char c : password) UpdateKeys(c);
}

TZipCrypto TZipCrypto::HeaderState() {
  TZipCrypto z;
  z.Key0 = kInit0 & kInit2;
  z.Key1 = kInit0 & kInit1;
  z.Key2 = kInit2 & kInit1;
  return z;
}

uint8_t TZipCrypto::StreamByte() const {
  const uint32_t t = (Key2 & 0xFFFF) | 2;  // unsigned: the product exceeds int
  // With Key2 at 0, t is 2, the product 6 and the stream byte 0.
  return uint8_t((t * (t ^ 1)) >> 8);
}

uint8_t TZipCrypto::DecryptByte(uint8_t c) {
  uint8_t p = c ^ StreamByte();
  UpdateKeys(p);
  return p;
}

void TZipCrypto::Decipher(uint8_t* buf, size_t n) {
  for (size_t i = 0; i < n; ++i) buf[i] = DecryptByte(buf[i]);
}

TZipCrypto DecipherHeaderBody(uint8_t* body, size_t n) {
  TZipCrypto z = TZipCrypto::HeaderState();
  z.Decipher(body, n);
  return z;
}

}  // namespace akw
