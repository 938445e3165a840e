/*
 * Checks a DES block cipher at two levels: a key schedule object that works on single 8-byte
 * blocks, and a process-wide cipher that works on whole buffers. Results are held against fixed
 * vectors, against libcrypto through OracleEcb, and against the output of the openssl program. The
 * process-wide cipher keeps its key between calls, so its tests share that state: each sets
 * kDesKeyString before it compares any output, and the first also looks at the state before a key
 * exists.
 */
#include "IMCommon/des.h"

#include <gtest/gtest.h>
// libcrypto keeps DES_* as deprecated low-level calls; they are the reference here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/command.h"

namespace {

// The high four bits come first, so 0x3f gives "3f" and the text lines up with vectors written by
// hand.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// libcrypto's own DES as the reference.
std::vector<uint8_t> OracleEcb(const uint8_t key[8], const std::vector<uint8_t>& padded, bool enc) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_key_schedule ks;
  // The unchecked call takes any 8 bytes. The checked one refuses keys with wrong parity, which
  // most random keys have.
  DES_set_key_unchecked(&k, &ks);
  std::vector<uint8_t> out(padded.size());
  // Each block is handled by itself, as ECB demands. The size must be a multiple of 8, or the last
  // copy would read past the end of the input.
  for (size_t i = 0; i < padded.size(); i += 8) {
    DES_cblock in, res;
    std::memcpy(in, padded.data() + i, 8);
    DES_ecb_encrypt(&in, &res, &ks, enc ? DES_ENCRYPT : DES_DECRYPT);
    std::memcpy(out.data() + i, res, 8);
  }
  return out;
}

TEST(DesBlock, KnownVectors) {
  struct Case {
    const char* keyHex;
    const char* plain;
    const char* cipherHex;
  } cases[] = {
      {"0123456789abcdef", "Now is t", "3fa40e8a984d4815"},
      // The client's key text, first 8 bytes.
      {nullptr, "abcdefgh", "c231455efd92d1e2"},
  };
  for (const auto& c : cases) {
    CDesKeySchedule ks;
    // A null keyHex selects the text route through SetKey, so the two cases cover both ways of
    // loading a key.
    if (c.keyHex) {
      uint8_t key[8];
      // Two digits make one byte: i = 0 reads "01" as 0x01, i = 1 reads "23" as 0x23.
      for (int i = 0; i < 8; ++i)
        key[i] = static_cast<uint8_t>(std::stoi(std::string(c.keyHex + 2 * i, 2), nullptr, 16));
      ks.SetKeyBytes(key);
    } else {
      ks.SetKey(kDesKeyString);
    }
    uint8_t out[8], back[8];
    ks.EncryptBlock(reinterpret_cast<const uint8_t*>(c.plain), out);
    EXPECT_EQ(Hex(out, 8), c.cipherHex) << c.plain;
    ks.DecryptBlock(out, back);
    // The length is given because back has no terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 8), c.plain);
  }
}

TEST(DesBlock, AgreesWithLibcryptoOnRandomKeysAndBlocks) {
  // The fixed seed repeats the same 200 keys on every run, so a reported key can be reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    uint8_t key[8];
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> data(64);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    CDesKeySchedule ks;
    ks.SetKeyBytes(key);
    std::vector<uint8_t> ours(data.size()), back(data.size());
    // One schedule serves all eight blocks in both directions, so this also shows that using it
    // does not change it.
    for (size_t i = 0; i < data.size(); i += 8) ks.EncryptBlock(data.data() + i, ours.data() + i);
    ASSERT_EQ(ours, OracleEcb(key, data, true)) << "key " << Hex(key, 8);
    for (size_t i = 0; i < data.size(); i += 8) ks.DecryptBlock(ours.data() + i, back.data() + i);
    ASSERT_EQ(back, data);
  }
}

TEST(DesBlock, ParityBitsAndTextAfterEightBytesAreIgnored) {
  CDesKeySchedule a, b, c;
  a.SetKey(kDesKeyString);
  b.SetKey("%!#7x^&mDIFFERENT");
  uint8_t flipped[8];
  std::memcpy(flipped, kDesKeyString, 8);
  // DES takes the upper seven bits of each key byte, so 0x61 and 0x60 give the same schedule.
  for (auto& x : flipped) x ^= 1;  // parity bits only
  c.SetKeyBytes(flipped);
  const uint8_t plain[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  uint8_t oa[8], ob[8], oc[8];
  a.EncryptBlock(plain, oa);
  b.EncryptBlock(plain, ob);
  c.EncryptBlock(plain, oc);
  EXPECT_EQ(Hex(oa, 8), Hex(ob, 8));
  EXPECT_EQ(Hex(oa, 8), Hex(oc, 8));
}

TEST(DesBlock, ShortKeyTextIsFilledWithZeros) {
  CDesKeySchedule a, b;
  a.SetKey("abc");
  const uint8_t zeroPadded[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
  b.SetKeyBytes(zeroPadded);
  const uint8_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t oa[8], ob[8];
  a.EncryptBlock(plain, oa);
  b.EncryptBlock(plain, ob);
  EXPECT_EQ(Hex(oa, 8), Hex(ob, 8));
}

// The process-wide cipher: one test so that the "no key yet" state is seen before any key is set.
TEST(DesCipher, BufferRulesPaddingAndKeyState) {
  uint8_t out[64];
  std::memset(out, 0xAA, sizeof out);
  const auto nine = Bytes("123456789");
  // If another test has already set a key in this process, for instance in a shuffled run, this
  // state is gone and the checks are skipped.
  if (!CDesCipher::IsKeySet()) {
    EXPECT_EQ(CDesCipher::Encrypt(nine.data(), 9, out, sizeof out), -1);
    EXPECT_EQ(CDesCipher::Decrypt(nine.data(), 8, out, sizeof out), -1);
    EXPECT_EQ(out[0], 0xAA);
  }
  CDesCipher::SetKey(kDesKeyString);
  ASSERT_TRUE(CDesCipher::IsKeySet());

  // 9 bytes come out as 16, and back as the 9 bytes and 7 zeros; libcrypto agrees.
  ASSERT_EQ(CDesCipher::Encrypt(nine.data(), 9, out, 16), 16);
  std::vector<uint8_t> padded = nine;
  padded.resize(16, 0);
  uint8_t key[8];
  std::memcpy(key, kDesKeyString, 8);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), OracleEcb(key, padded, true));
  uint8_t back[16];
  ASSERT_EQ(CDesCipher::Decrypt(out, 16, back, 16), 16);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 16), padded);

  // Refusals write nothing.
  uint8_t guard[16];
  std::memset(guard, 0x5C, sizeof guard);
  // Nine bytes need 16 of output, so 15 is one short. The next calls try a length that is no
  // multiple of 8, an output smaller than the input, and negative lengths.
  EXPECT_EQ(CDesCipher::Encrypt(nine.data(), 9, guard, 15), -1);
  EXPECT_EQ(CDesCipher::Decrypt(out, 15, guard, 16), -1);
  EXPECT_EQ(CDesCipher::Decrypt(out, 16, guard, 8), -1);
  EXPECT_EQ(CDesCipher::Encrypt(nine.data(), -1, guard, 16), -1);
  EXPECT_EQ(CDesCipher::Decrypt(out, -8, guard, 16), -1);
  for (uint8_t b : guard) EXPECT_EQ(b, 0x5C);

  // Empty input.
  EXPECT_EQ(CDesCipher::Encrypt(nine.data(), 0, guard, 0), 0);
  EXPECT_EQ(CDesCipher::Decrypt(out, 0, guard, 0), 0);

  // In place works, and the last key wins.
  uint8_t buf[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  // A full block stays 8 bytes: zeros are added only to reach the next multiple of 8.
  ASSERT_EQ(CDesCipher::Encrypt(buf, 8, buf, 8), 8);
  EXPECT_EQ(Hex(buf, 8), "c231455efd92d1e2");
  CDesCipher::SetKey("other key");
  uint8_t buf2[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  ASSERT_EQ(CDesCipher::Encrypt(buf2, 8, buf2, 8), 8);
  EXPECT_NE(Hex(buf2, 8), "c231455efd92d1e2");
  // Puts the usual key back, since the cipher outlives this test.
  CDesCipher::SetKey(kDesKeyString);
}

TEST(DesCipher, AgreesWithOpensslCommandLine) {
  // The openssl program with the legacy provider is a second, independent reference.
  CDesCipher::SetKey(kDesKeyString);
  const std::string plain = "The quick brown fox jumps over the lazy dog.1234";  // 48 bytes
  // Naming one provider stops the implicit loading of the default one, so both are named. With
  // -nopad the input must be whole blocks, which the 48 bytes are.
  const morvex::test::CommandResult openssl =
      morvex::test::RunCommand({"openssl", "enc", "-des-ecb", "-nopad", "-provider", "legacy", "-provider",
                                "default", "-K", Hex(reinterpret_cast<const uint8_t*>(kDesKeyString), 8)},
                               plain);
  ASSERT_EQ(openssl.exitCode, 0) << "openssl enc failed";
  const std::vector<uint8_t> expect(openssl.output.begin(), openssl.output.end());
  std::vector<uint8_t> ours(plain.size());
  ASSERT_EQ(CDesCipher::Encrypt(reinterpret_cast<const uint8_t*>(plain.data()),
                                static_cast<int>(plain.size()), ours.data(), static_cast<int>(ours.size())),
            static_cast<int>(plain.size()));
  EXPECT_EQ(Hex(ours.data(), ours.size()), Hex(expect.data(), expect.size()));
}

}  // namespace
