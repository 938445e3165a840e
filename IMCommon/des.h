#pragma once
// Single DES in ECB mode under one fixed key per library copy. Used for the saved password
// and for the account data of login, registration and password requests.
#include <cstdint>

// The key text every library of the client sets; only its first 8 bytes form the key.
inline constexpr char kDesKeyString[] = "%!#7x^&mpqsR";

// One key schedule and the block function. The process-wide cipher below holds one of these;
// tests and benchmarks may make their own.
class CDesKeySchedule {
 public:
  // Takes the first 8 bytes of `key`; a shorter text is filled up with zero bytes.
  void SetKey(const char* key);
  void SetKeyBytes(const uint8_t key[8]);

  void EncryptBlock(const uint8_t in[8], uint8_t out[8]) const;
  void DecryptBlock(const uint8_t in[8], uint8_t out[8]) const;

 private:
  uint64_t Crypt(uint64_t block, bool decrypt) const;
  // Per round: the six-bit key groups for S-boxes 1,3,5,7 and 2,4,6,8, laid out to match the
  // rotated half-block the rounds work on.
  uint32_t even_[16] = {};
  uint32_t odd_[16] = {};
};

// The cipher of this library copy. SetKey is called once during start-up, before other threads
// use it; Encrypt and Decrypt only read and may run on several threads.
class CDesCipher {
 public:
  static void SetKey(const char* key);
  static bool IsKeySet();

  // Writes the input rounded up to whole blocks (the last block padded with zero bytes) and
  // returns that length; -1, writing nothing, when no key is set, the length is negative or
  // `capacity` is too small.
  static int Encrypt(const uint8_t* in, int len, uint8_t* out, int capacity);

  // Returns `len`; -1, writing nothing, when no key is set, the length is negative or not a
  // multiple of 8, or `capacity` is smaller than `len`. The padding zeros stay in the output.
  static int Decrypt(const uint8_t* in, int len, uint8_t* out, int capacity);
};
