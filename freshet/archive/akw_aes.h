#pragma once
// WinZip AES: SHA-1, HMAC-SHA1, PBKDF2-HMAC-SHA1, the AES block cipher, AES in the
// little-endian counter mode of WinZip, and TakwAES, which checks a password against an
// entry, deciphers its data and checks its authentication code.
// The AES and SHA instructions of the CPU are used where present.
#include <cstddef>
#include <cstdint>
#include <string>

#include "freshet/archive/akw_stream.h"

namespace akw {

// ---- SHA-1
class TSha1 {
 public:
  TSha1() { Init(); }
  void Init();
  void Update(const uint8_t* data, size_t n);
  void Final(uint8_t digest[20]);
  static void Hash(const uint8_t* data, size_t n, uint8_t digest[20]);
  // For the one-pass decipher of TakwAES: whole 64-byte blocks may be compressed straight into
  // the state when nothing waits in the block buffer.
  bool AtBlockBoundary() const { return fill_ == 0; }
  uint32_t* State() { return h_; }
  void AddLength(uint64_t n) { length_ += n; }

 private:
  uint32_t h_[5];
  uint64_t length_ = 0;
  uint8_t block_[64];
  size_t fill_ = 0;
};

// ---- HMAC-SHA1 (keys longer than 64 bytes are hashed first)
class THmacSha1 {
 public:
  void Init(const uint8_t* key, size_t keyLen);
  void Update(const uint8_t* data, size_t n) { inner_.Update(data, n); }
  void Final(uint8_t mac[20]);
  TSha1& Inner() { return inner_; }

 private:
  TSha1 inner_, outer_;
};

// PBKDF2-HMAC-SHA1 with a 32-bit big-endian block index from 1.
void Pbkdf2HmacSha1(const uint8_t* password, size_t pwLen, const uint8_t* salt, size_t saltLen,
                    uint32_t iterations, uint8_t* out, size_t outLen);

// ---- AES (encryption direction only: counter mode needs nothing else)
class TAes {
 public:
  // keyLen in bytes (16, 24, 32) or in bits (128, 192, 256); false for any other length.
  bool SetKey(const uint8_t* key, size_t keyLen);
  void EncryptBlock(const uint8_t in[16], uint8_t out[16]) const;
  int Rounds() const { return rounds_; }
  // Round keys in byte order (16 per round), as the AES instructions take them.
  const uint8_t* RoundKeyBytes() const { return rkb_; }

 private:
  uint32_t rkw_[60] = {};  // big-endian words, for the portable rounds
  alignas(16) uint8_t rkb_[240] = {};
  int rounds_ = 0;
};

// Whether this CPU has the AES and SHA instructions used here (tests force the fallback).
bool CpuHasAesNi();
bool CpuHasShaNi();
// And whether the one-pass decipher runs its AES rounds on 256-bit registers, two blocks an
// instruction (only where mixing them with the SHA instructions costs nothing).
bool CpuHasWideAes();
// Forces the portable code (for tests and the benchmark); true restores detection.
void AkwUseCpuExtensions(bool use);
// Keeps the one-pass decipher on 128-bit AES rounds (for tests); true restores detection.
void AkwUseWideAes(bool use);

// ---- WinZip AES parameters
// strength 1..3: key 16/24/32 bytes, salt 8/12/16 bytes, derived 2 x key + 2 bytes.
inline int AesKeyBytes(int strength) { return 8 * strength + 8; }
inline int AesSaltBytes(int strength) { return 4 * strength + 4; }
constexpr int kAesVerifierBytes = 2;
constexpr int kAesAuthCodeBytes = 10;
constexpr size_t kAesMaxPassword = 128;

// The AES extra field (tag 0x9901): size 7, vendor version, vendor id "AE", strength 1..3,
// actual compression method. Parse gives false for anything else; the entry is then
// reported with 25326 (a bad strength would ask for keys of any size).
struct TAesExtraField {
  uint16_t VendorVersion = 0;  // 1: AE-1 (CRC stored and checked), 2: AE-2 (CRC 0)
  uint16_t VendorId = 0;       // 0x4541 "AE"
  uint8_t Strength = 0;
  uint16_t Method = 0;
};
constexpr uint16_t kAesExtraTag = 0x9901;
bool ParseAesExtraField(const uint8_t* body, size_t size, TAesExtraField& out);

// Running CRC value that the extraction gives the CRC check for an AES entry: the stored CRC
// when the authentication code verifies and, for AE-1, the computed CRC equals the stored
// one; else a value that the check can never accept (neither the stored CRC nor its
// complement, which a fixed 1 would be for a stored CRC of 1 or 0xFFFFFFFE).
// `computedCrc` is the standard CRC-32 of the deciphered output.
uint32_t AesEntryCrc(const TAesExtraField& field, bool authOk, uint32_t storedCrc, uint32_t computedCrc);

// Counter mode as WinZip AES uses it: the 16-byte counter counts little-endian from 1.
class TAesCtrLE {
 public:
  void Init(const TAes* aes);
  void Crypt(uint8_t* buf, size_t n);
  // For the one-pass decipher of TakwAES: no key-stream bytes are left over, and the counter.
  bool AtBlockBoundary() const { return pos_ == 16; }
  uint64_t& CounterLow() { return lo_; }
  uint64_t& CounterHigh() { return hi_; }

 private:
  void NextBlock();
  const TAes* aes_ = nullptr;
  uint64_t lo_ = 0, hi_ = 0;  // the counter block as a 128-bit little-endian number
  uint8_t stream_[16] = {};
  int pos_ = 16;
};

// Password check, deciphering and authentication of one AES entry at a time.
class TakwAES : public IDecipher {
 public:
  TakwAES(TArcStream* stream, uint32_t unused = 0) : stream_(stream) {}
  ~TakwAES() override;

  // Reads salt and stored verifier at the stream's position, derives the keys and compares
  // verifiers. counter := bytes consumed (salt + 2, plus 10 on success: the room for the
  // trailing code). On a mismatch the stream moves back to where it started.
  bool CheckPassword(const char* password, size_t pwLen, int strength, int64_t& counter);
  // Authenticates (HMAC over the enciphered bytes), then deciphers in place.
  void DecipherBlock(uint8_t* buf, size_t n);
  void Decipher(uint8_t* buf, size_t n) override { DecipherBlock(buf, n); }
  // Reads the stored 10-byte code at the stream's position and compares.
  bool CheckAuthenticationCode();

  void SetStream(TArcStream* stream) { stream_ = stream; }
  // The 10-byte code the data seen so far gives (for tests).
  void ExpectedCode(uint8_t out[10]);

 private:
  void Wipe();
  TArcStream* stream_;
  int strength_ = 0;
  TAes aes_;
  TAesCtrLE ctr_;
  THmacSha1 hmac_;
  uint8_t salt_[16] = {};
  uint8_t verifierRead_[2] = {};
  uint8_t verifierDerived_[2] = {};
};

}  // namespace akw
