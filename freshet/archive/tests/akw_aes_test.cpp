// SHA-1, HMAC-SHA1, PBKDF2, AES and the WinZip AES entry object, each with the CPU's
// instructions and with the portable code, against published vectors, Python, OpenSSL and
// archives written by 7-Zip and libarchive.
#include "freshet/archive/akw_aes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "freshet/archive/akw_stream.h"
#include "freshet/archive/akw_zipcrypto.h"
#include "freshet/archive/tests/akw_test_util.h"

using namespace akw;
using akwtest::Fixture;
using akwtest::Hex;
using akwtest::Unhex;

namespace {

// Runs every test once with the CPU extensions and once without.
class AesPrimitives : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { AkwUseCpuExtensions(GetParam()); }
  // The switch lives outside the fixture object, so it is turned back on after the portable run
  // for whatever test comes next.
  void TearDown() override { AkwUseCpuExtensions(true); }
};

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string Sha1Hex(const std::vector<uint8_t>& m) {
  uint8_t d[20];
  TSha1::Hash(m.data(), m.size(), d);
  return Hex(d, 20);
}

TEST_P(AesPrimitives, Sha1MatchesPublishedDigestsAndOpenSsl) {
  EXPECT_EQ(Sha1Hex(Bytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1Hex({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // At 56 characters the 0x80 byte and the 8-byte length no longer fit into the first 64-byte
  // block, so the padding spills into a second one.
  EXPECT_EQ(Sha1Hex(Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // Lengths around the padding boundary and several blocks, fed in uneven pieces.
  akwtest::TempDir tmp;
  // 55 bytes plus 1 padding byte plus the 8-byte length fill one block exactly, and 56 needs a
  // second. 119 and 120 repeat that edge one block later (64 + 55 and 64 + 56).
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 65537u}) {
    std::vector<uint8_t> m(len);
    for (size_t i = 0; i < len; ++i) m[i] = uint8_t(i * 31 + 7);
    akwtest::WriteBytes(tmp / "m", m);
    // With -r openssl prints the digest first and the file name after it, so the first 40
    // characters are the whole hex digest.
    std::string ref = akwtest::Run("openssl dgst -sha1 -r '" + (tmp / "m") + "'").substr(0, 40);
    TSha1 s;
    // The steps run 1, 4, 13, 40, 24, 73 and so on. The final + 1 keeps a step from becoming 0,
    // which would hang the loop, and std::min cuts the last piece to what is left.
    for (size_t off = 0, step = 1; off < len; off += step, step = step * 3 % 97 + 1)
      s.Update(m.data() + off, std::min(step, len - off));
    uint8_t d[20];
    s.Final(d);
    EXPECT_EQ(Hex(d, 20), ref) << "length " << len;
  }
}

// The 20-byte and 4-byte keys are shorter than SHA-1's 64-byte block and the 80-byte key is
// longer, so both ways of preparing the key are run.
TEST_P(AesPrimitives, HmacSha1MatchesRfc2202) {
  struct Case {
    std::vector<uint8_t> key, data;
    const char* mac;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      // A key longer than the block is hashed first.
      {std::vector<uint8_t>(80, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const Case& c : cases) {
    THmacSha1 h;
    h.Init(c.key.data(), c.key.size());
    h.Update(c.data.data(), c.data.size());
    uint8_t mac[20];
    h.Final(mac);
    EXPECT_EQ(Hex(mac, 20), c.mac);
  }
}

TEST_P(AesPrimitives, Pbkdf2MatchesRfc6070PythonAndOpenSsl) {
  // Sized for the largest request below: strength 3 asks for 2 * 32 + 2 = 66 bytes.
  uint8_t out[66];
  Pbkdf2HmacSha1(reinterpret_cast<const uint8_t*>("password"), 8, reinterpret_cast<const uint8_t*>("salt"), 4,
                 2, out, 20);
  EXPECT_EQ(Hex(out, 20), "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
  // The password and the salt both hold a zero byte, so their lengths 9 and 5 are passed
  // explicitly; code that stopped at the zero would hash only "pass" and "sa". Asking for 16 bytes
  // also covers an output shorter than one 20-byte SHA-1 digest.
  Pbkdf2HmacSha1(reinterpret_cast<const uint8_t*>("pass\0word"), 9,
                 reinterpret_cast<const uint8_t*>("sa\0lt"), 5, 4096, out, 16);
  EXPECT_EQ(Hex(out, 16), "56fa6aa75548099dcc37d7f03425e0c3");

  // The three sizes WinZip AES derives, 1000 iterations, against two independent peers.
  const std::string salt = "0102030405060708090a0b0c0d0e0f10";
  const std::vector<uint8_t> saltB = Unhex(salt);
  for (int strength = 1; strength <= 3; ++strength) {
    // An AES key, an equally long HMAC key and the 2-byte password verifier come from one
    // derivation. That is 34, 50 or 66 bytes, none a multiple of the 20-byte digest, so the last
    // PBKDF2 block is always cut; 66 bytes take three full blocks and 6 bytes of a fourth.
    const int len = 2 * AesKeyBytes(strength) + 2;
    const int sl = AesSaltBytes(strength);
    Pbkdf2HmacSha1(reinterpret_cast<const uint8_t*>("Secret"), 6, saltB.data(), size_t(sl), 1000, out,
                   size_t(len));
    // Two hex digits stand for one byte, so this is the same salt prefix that was passed as bytes
    // above.
    const std::string saltHex = salt.substr(0, 2 * size_t(sl));
    std::string py = akwtest::Run(
        "/usr/bin/python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac('sha1',b'Secret',"
        "bytes.fromhex('" +
        saltHex + "'),1000," + std::to_string(len) + ").hex())\"");
    // Removes the line end that print adds. If Python printed nothing, npos + 1 wraps to 0 and the
    // whole string is erased, so the comparison fails instead of erase throwing.
    py.erase(py.find_last_not_of("\r\n") + 1);
    std::string ossl = akwtest::Run("openssl kdf -keylen " + std::to_string(len) +
                                    " -kdfopt digest:SHA1 -kdfopt pass:Secret -kdfopt hexsalt:" + saltHex +
                                    " -kdfopt iter:1000 PBKDF2");
    std::string osslHex;
    // openssl kdf prints upper-case pairs separated by colons; keeping just the hex digits in
    // lower case gives the form that Hex returns.
    for (char c : ossl)
      if (std::isxdigit(static_cast<unsigned char>(c))) osslHex += char(std::tolower(c));
    EXPECT_EQ(Hex(out, size_t(len)), py) << "strength " << strength;
    EXPECT_EQ(Hex(out, size_t(len)), osslHex) << "strength " << strength;
  }
}

TEST_P(AesPrimitives, AesMatchesFips197AppendixC) {
  const std::vector<uint8_t> pt = Unhex("00112233445566778899aabbccddeeff");
  // One 32-byte buffer serves each key length, because the shorter keys of these vectors are
  // prefixes of the longest. The entry with 128 must therefore read 16 bytes, not 128, and give
  // the same result as the entry with 16.
  const std::vector<uint8_t> key = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  struct Case {
    size_t keyLen;
    const char* ct;
  } cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {32, "8ea2b7ca516745bfeafc49904b496089"},
               {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},  // the length given in bits
               {256, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const Case& c : cases) {
    TAes aes;
    ASSERT_TRUE(aes.SetKey(key.data(), c.keyLen));
    uint8_t out[16];
    aes.EncryptBlock(pt.data(), out);
    EXPECT_EQ(Hex(out, 16), c.ct) << c.keyLen;
  }
  TAes aes;
  // 20 is neither a key length in bytes nor one in bits, and SetKey has to refuse it rather than
  // round it to a neighbouring size.
  EXPECT_FALSE(aes.SetKey(key.data(), 20));
  EXPECT_FALSE(aes.SetKey(key.data(), 0));
}

// The counter counts little-endian from 1; OpenSSL's CTR mode counts big-endian, so the
// reference key stream is ECB over counter blocks that Python writes.
TEST_P(AesPrimitives, CounterModeIsLittleEndianFromOne) {
  akwtest::TempDir tmp;
  const std::string keyHex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
  const size_t blocks = 300;  // past the 8-block batches and 256 (a carry into byte 1)
  akwtest::Run(
      "/usr/bin/python3 -c \"import sys;sys.stdout.buffer.write(b''.join(i.to_bytes(16,'little') for i in "
      "range(1," +
      std::to_string(blocks + 1) + ")))\" > '" + (tmp / "ctr") + "'");
  // The input is already whole blocks. Without -nopad openssl would append a padding block, giving
  // 4816 bytes instead of 4800, and the size check below would stop the test.
  akwtest::Run("openssl enc -aes-256-ecb -nopad -K " + keyHex + " -in '" + (tmp / "ctr") + "' -out '" +
               (tmp / "ks") + "'");
  const std::vector<uint8_t> ks = akwtest::ReadBytes(tmp / "ks");
  ASSERT_EQ(ks.size(), blocks * 16);
  const std::vector<uint8_t> key = Unhex(keyHex);
  TAes aes;
  ASSERT_TRUE(aes.SetKey(key.data(), 32));
  // Uneven pieces: a piece boundary inside a key-stream block continues the same block.
  for (size_t piece : {1u, 5u, 16u, 17u, 129u, 1000u}) {
    // Enciphering zeros leaves the bare key stream in the buffer, which can be compared with the
    // reference directly. Being 3 bytes short of 300 blocks, it also ends inside a block.
    std::vector<uint8_t> buf(blocks * 16 - 3, 0);
    TAesCtrLE ctr;
    ctr.Init(&aes);
    for (size_t off = 0; off < buf.size(); off += piece)
      ctr.Crypt(buf.data() + off, std::min(piece, buf.size() - off));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), ks.begin())) << "piece " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(CpuAndPortable, AesPrimitives, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "Cpu" : "Portable"; });

// ---- entries of real archives

struct LocalEntry {
  std::string name;
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  // For an AES entry packed also counts the salt, the 2-byte verifier and the 10-byte
  // authentication code, not just the enciphered data.
  uint64_t packed = 0, unpacked = 0;
  // Offset from the start of the archive to the first byte after the local header; for an AES
  // entry the salt begins here.
  int64_t dataPos = 0;
  TAesExtraField aes;
  bool hasAes = false;
};

// The entries of an archive from its central directory (sizes and CRC are there also for
// entries written with data descriptors), each with the position of its data.
std::vector<LocalEntry> LocalEntries(const std::vector<uint8_t>& z) {
  std::vector<LocalEntry> out;
  // The end record is 22 bytes long without a comment, so this is the last place it can start. The
  // search goes backwards from there because an archive comment pushes the record forward.
  size_t end = z.size() - 22;
  while (end > 0 && GetLE32(&z[end]) != 0x06054b50) --end;
  size_t p = GetLE32(&z[end + 16]);
  // No entry count is used: the walk ends at the first signature that is not a directory record,
  // normally the end record's. The bound is tested first so that the signature read stays inside
  // the buffer.
  while (p + 46 <= z.size() && GetLE32(&z[p]) == 0x02014b50) {
    LocalEntry e;
    e.flags = GetLE16(&z[p + 8]);
    e.method = GetLE16(&z[p + 10]);
    e.crc = GetLE32(&z[p + 16]);
    e.packed = GetLE32(&z[p + 20]);
    e.unpacked = GetLE32(&z[p + 24]);
    const size_t nl = GetLE16(&z[p + 28]), xl = GetLE16(&z[p + 30]), cl = GetLE16(&z[p + 32]);
    e.name.assign(reinterpret_cast<const char*>(&z[p + 46]), nl);
    // Each extra record is a 2-byte tag, a 2-byte size and the payload. The AES field, with its
    // 7-byte payload, moves x by 11, and a tail too short for a tag and size ends the loop.
    for (size_t x = p + 46 + nl; x + 4 <= p + 46 + nl + xl;) {
      const uint16_t tag = GetLE16(&z[x]), sz = GetLE16(&z[x + 2]);
      if (tag == kAesExtraTag) e.hasAes = ParseAesExtraField(&z[x + 4], sz, e.aes);
      x += 4 + sz;
    }
    // The name and extra lengths are read again from the local header, because its extra field may
    // differ in length from the directory's. With the header at 0, a 9-byte name and 11 extra
    // bytes, the data start at 30 + 9 + 11 = 50.
    const size_t lh = GetLE32(&z[p + 42]);
    e.dataPos = int64_t(lh + 30 + GetLE16(&z[lh + 26]) + GetLE16(&z[lh + 28]));
    out.push_back(e);
    p += 46 + nl + xl + cl;
  }
  return out;
}

std::vector<uint8_t> RawInflate(const std::vector<uint8_t>& in, size_t outSize) {
  // The spare byte lets a stream that inflates to more than outSize show up as a longer result,
  // instead of being cut to the expected size and passing.
  std::vector<uint8_t> out(outSize + 1);
  z_stream zs{};
  // A negative window size tells zlib that this is raw deflate data, without the zlib header and
  // checksum, which is how ZIP stores it.
  inflateInit2(&zs, -15);
  zs.next_in = const_cast<uint8_t*>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  inflate(&zs, Z_FINISH);
  // Shrinks to what was really produced, so a stream that breaks off early gives a short vector
  // and fails the caller's comparison.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// The entry object's one-pass decipher has a path more: its AES rounds on 256-bit registers.
enum class CpuPath { kPortable, kCpu, kCpuWide };

class WinZipAes : public ::testing::TestWithParam<CpuPath> {
 protected:
  void SetUp() override {
    // The skip comes before the switches are touched. GTEST_SKIP leaves SetUp and the test body
    // does not run, but TearDown still does.
    if (GetParam() == CpuPath::kCpuWide && !CpuHasWideAes())
      GTEST_SKIP() << "no 256-bit AES path on this CPU";
    // The two switches together select the path: portable sets both off, kCpu turns on the first
    // alone, and kCpuWide turns on both. Thus a kCpu run does not take the wide path even on a CPU
    // that has it.
    AkwUseCpuExtensions(GetParam() != CpuPath::kPortable);
    AkwUseWideAes(GetParam() == CpuPath::kCpuWide);
  }
  void TearDown() override {
    AkwUseCpuExtensions(true);
    AkwUseWideAes(true);
  }
};

// Deciphers one entry through TakwAES in pieces; returns the plain bytes and the verdict.
std::vector<uint8_t> DecipherEntry(TArcStream& s, const LocalEntry& e, const char* pw, bool& authOk,
                                   int64_t& counter, size_t piece = 4093) {
  TakwAES aes(&s);
  s.Seek(e.dataPos);
  authOk = false;
  // On success the stream stands behind the salt and the verifier, at the first enciphered byte.
  // On failure the result is empty and authOk stays false.
  if (!aes.CheckPassword(pw, std::strlen(pw), e.aes.Strength, counter)) return {};
  // What remains after the salt, the 2-byte verifier and the 10-byte code. With strength 3 and 28
  // packed bytes that is 28 - 16 - 2 - 10 = 0.
  const uint64_t n = e.packed - uint64_t(AesSaltBytes(e.aes.Strength)) - 2 - 10;
  std::vector<uint8_t> data(n);
  s.ReadFull(data.data(), int64_t(n));
  // The default piece of 4093 bytes is no multiple of 16 or 64, so the second call already starts
  // inside a cipher block.
  for (uint64_t off = 0; off < n; off += piece)
    aes.DecipherBlock(data.data() + off, size_t(std::min<uint64_t>(piece, n - off)));
  // Has to come last: the code covers all the enciphered data, and the stream reaches the stored
  // code only after ReadFull has consumed the data before it.
  authOk = aes.CheckAuthenticationCode();
  return data;
}

TEST_P(WinZipAes, SevenZipEntriesOfEveryStrengthDecipherAndAuthenticate) {
  const std::vector<uint8_t> big = akwtest::ReadBytes(Fixture("src/big.bin"));
  const std::vector<uint8_t> text = akwtest::ReadBytes(Fixture("src/text.txt"));
  for (int strength = 1; strength <= 3; ++strength) {
    // Strengths 1, 2 and 3 give the names aes128, aes192 and aes256.
    const std::string file = Fixture("aes" + std::to_string(64 * strength + 64) + ".zip");
    const std::vector<uint8_t> z = akwtest::ReadBytes(file);
    TMemoryStream s(z.data(), z.size());
    const auto entries = LocalEntries(z);
    ASSERT_EQ(entries.size(), 3u) << file;
    for (const LocalEntry& e : entries) {
      ASSERT_TRUE(e.hasAes) << e.name;
      EXPECT_EQ(e.aes.Strength, strength);
      bool ok = false;
      int64_t counter = -1;
      // 32768 bytes are whole 64-byte blocks, while pieces of 7 never contain one, so the large
      // and small entries exercise different paths.
      std::vector<uint8_t> plain =
          DecipherEntry(s, e, "Secret", ok, counter, e.name == "big.bin" ? 32768 : 7);
      EXPECT_TRUE(ok) << file << " " << e.name;
      // The counter receives the bytes an entry carries besides its data: 20, 24 or 28 for the
      // three strengths.
      EXPECT_EQ(counter, AesSaltBytes(strength) + 2 + 10);
      // The real compression method is in the AES extra field, since the method in the entry's
      // header only marks it as AES. Data are compressed before enciphering, so inflating comes
      // second.
      if (e.aes.Method == 8) plain = RawInflate(plain, e.unpacked);
      if (e.name == "big.bin") {
        EXPECT_EQ(plain, big);
      } else if (e.name == "text.txt") {
        EXPECT_EQ(plain, text);
      } else {
        EXPECT_EQ(std::string(plain.begin(), plain.end()), "hello, archive\n");
      }
    }
  }
}

TEST_P(WinZipAes, PiecesOnAndOffBlockBoundariesGiveTheSameBytes) {
  // Whole 64-byte blocks go through the one-pass path, the rest through hash and counter mode
  // apart; pieces that leave and regain the block boundary mix the two within one entry.
  const std::vector<uint8_t> big = akwtest::ReadBytes(Fixture("src/big.bin"));
  const std::vector<uint8_t> z = akwtest::ReadBytes(Fixture("aes256_stored.zip"));
  TMemoryStream s(z.data(), z.size());
  const LocalEntry e = LocalEntries(z).at(0);
  TakwAES aes(&s);
  s.Seek(e.dataPos);
  int64_t counter = 0;
  ASSERT_TRUE(aes.CheckPassword("Secret", 6, 3, counter));
  const uint64_t n = e.packed - 16 - 2 - 10;
  std::vector<uint8_t> data(n);
  ASSERT_EQ(s.ReadFull(data.data(), int64_t(n)), int64_t(n));
  // The running offsets are 128, 325, 384, 33152, 33153, 33216 and 37312. Only 325 and 33153 are
  // off a 64-byte boundary, and the next piece (59 or 63) returns to it, so each round of seven
  // starts aligned again.
  const size_t pieces[] = {128, 197, 59, 32768, 1, 63, 4096};
  size_t off = 0;
  for (int i = 0; off < n; ++i) {
    const size_t k = std::min<size_t>(pieces[i % 7], n - off);
    aes.DecipherBlock(data.data() + off, k);
    off += k;
  }
  EXPECT_TRUE(aes.CheckAuthenticationCode());
  EXPECT_EQ(data, big);
}

TEST_P(WinZipAes, WrongPasswordRewindsAndRightOneFollows) {
  const std::vector<uint8_t> z = akwtest::ReadBytes(Fixture("aes256.zip"));
  TMemoryStream s(z.data(), z.size());
  const LocalEntry e = LocalEntries(z).at(0);
  TakwAES aes(&s);
  s.Seek(e.dataPos);
  int64_t counter = -1;
  EXPECT_FALSE(aes.CheckPassword("secret", 6, 3, counter));
  // 16 bytes of salt and 2 of verifier are counted even though the stream is rewound.
  EXPECT_EQ(counter, 18);
  EXPECT_EQ(s.Position(), e.dataPos);
  // Longer than 128 bytes: nothing is derived, the check fails and the stream is rewound.
  const std::string longPw(129, 'S');
  EXPECT_FALSE(aes.CheckPassword(longPw.c_str(), longPw.size(), 3, counter));
  EXPECT_EQ(s.Position(), e.dataPos);
  // A strength outside 1..3 reads nothing.
  EXPECT_FALSE(aes.CheckPassword("Secret", 6, 255, counter));
  EXPECT_EQ(s.Position(), e.dataPos);
  // The same object is used after three refusals, so a failed check must leave nothing behind that
  // spoils the next one.
  EXPECT_TRUE(aes.CheckPassword("Secret", 6, 3, counter));
  EXPECT_EQ(counter, 28);
  // The counter now includes the 10-byte code, but the stream has moved only past salt and
  // verifier, because the code lies behind the data.
  EXPECT_EQ(s.Position(), e.dataPos + 18);
}

TEST_P(WinZipAes, DamagedDataOrCodeFailsAuthentication) {
  const std::vector<uint8_t> orig = akwtest::ReadBytes(Fixture("aes128.zip"));
  const LocalEntry e = LocalEntries(orig).at(0);
  // Strength 1 has an 8-byte salt, so with the 2-byte verifier the data begin 10 bytes in. The
  // flips below all lie after the verifier, so the password is still accepted and the failure has
  // to come from the authentication code.
  const int64_t dataStart = e.dataPos + 10, codeStart = int64_t(e.dataPos + e.packed - 10);
  // The first and last byte of the data, then the first and last byte of the code, so a comparison
  // of only part of the code would be noticed.
  for (int64_t pos : {dataStart, codeStart - 1, codeStart, codeStart + 9}) {
    std::vector<uint8_t> z = orig;
    z[size_t(pos)] ^= 0x01;
    TMemoryStream s(z.data(), z.size());
    bool ok = true;
    int64_t counter;
    DecipherEntry(s, e, "Secret", ok, counter);
    EXPECT_FALSE(ok) << "flipped byte at " << pos;
  }
  // The stream ends inside the code.
  std::vector<uint8_t> cut(orig.begin(), orig.begin() + codeStart + 5);
  TMemoryStream s(cut.data(), cut.size());
  bool ok = true;
  int64_t counter;
  DecipherEntry(s, e, "Secret", ok, counter);
  EXPECT_FALSE(ok);
}

TEST_P(WinZipAes, EmptyEntryAuthenticatesTheEmptyMessage) {
  const std::vector<uint8_t> z = akwtest::ReadBytes(Fixture("aes_empty.zip"));
  TMemoryStream s(z.data(), z.size());
  const LocalEntry e = LocalEntries(z).at(0);
  // 16 + 2 + 10 bytes, so no data lie between verifier and code and DecipherBlock is not called at
  // all.
  ASSERT_EQ(e.packed, 28u);
  bool ok = false;
  int64_t counter;
  // A refused password would return an empty vector too; only ok tells the two cases apart.
  EXPECT_TRUE(DecipherEntry(s, e, "Secret", ok, counter).empty());
  EXPECT_TRUE(ok);
}

// libarchive keeps the CRC of larger entries (AE-1); it is checked as well as the code.
TEST_P(WinZipAes, Ae1EntriesHaveTheirCrcChecked) {
  for (const char* name : {"bsd_aes128.zip", "bsd_aes256.zip"}) {
    const std::vector<uint8_t> z = akwtest::ReadBytes(Fixture(name));
    TMemoryStream s(z.data(), z.size());
    const LocalEntry e = LocalEntries(z).at(0);
    ASSERT_EQ(e.name, "text.txt");
    // These two checks make sure the fixture really holds an entry whose CRC counts; otherwise the
    // rest would prove nothing about it.
    ASSERT_EQ(e.aes.VendorVersion, 1);
    ASSERT_NE(e.crc, 0u);
    bool ok = false;
    int64_t counter;
    std::vector<uint8_t> plain = RawInflate(DecipherEntry(s, e, "Secret", ok, counter), e.unpacked);
    ASSERT_TRUE(ok);
    const uint32_t crc = uint32_t(crc32(0, plain.data(), uInt(plain.size())));
    EXPECT_EQ(AesEntryCrc(e.aes, ok, e.crc, crc), e.crc) << name;
    // The same data under a different stored CRC fails, although the code verified.
    const uint32_t r = AesEntryCrc(e.aes, ok, e.crc ^ 0x100, crc);
    // Both the value and its complement are ruled out, because the later CRC check accepts either
    // one as a match.
    EXPECT_NE(r, e.crc ^ 0x100);
    EXPECT_NE(r, ~(e.crc ^ 0x100));
  }
}

INSTANTIATE_TEST_SUITE_P(CpuAndPortable, WinZipAes,
                         ::testing::Values(CpuPath::kCpu, CpuPath::kCpuWide, CpuPath::kPortable),
                         [](const auto& i) {
                           return i.param == CpuPath::kPortable ? "Portable"
                                  : i.param == CpuPath::kCpu    ? "Cpu"
                                                                : "CpuWide";
                         });

TEST(WinZipAesField, OnlyTheWellFormedFieldIsAccepted) {
  // The seven bytes are a little-endian version, the letters "AE", one strength byte and a
  // little-endian method: 0200 4145 03 0800 reads as version 2, strength 3, method 8.
  struct Case {
    std::string hex;
    bool ok;
  } cases[] = {
      {"02004145030800", true},     // AE-2, strength 3, deflate
      {"01004145010000", true},     // AE-1, strength 1, stored
      {"02004145000800", false},    // strength 0
      {"02004145040800", false},    // strength 4
      {"02004145ff0800", false},    // strength 255 would ask for a 2048-byte key
      {"02004146030800", false},    // vendor "AF"
      {"0200414503080000", false},  // size 8
      {"020041450308", false},      // size 6
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> b = Unhex(c.hex);
    TAesExtraField f;
    EXPECT_EQ(ParseAesExtraField(b.data(), b.size(), f), c.ok) << c.hex;
  }
  TAesExtraField f;
  ASSERT_TRUE(ParseAesExtraField(Unhex("02004145030800").data(), 7, f));
  EXPECT_EQ(f.VendorVersion, 2);
  EXPECT_EQ(f.Strength, 3);
  EXPECT_EQ(f.Method, 8);
}

TEST(WinZipAesField, EntryCrcVerdicts) {
  TAesExtraField ae1, ae2;
  ae1.VendorVersion = 1;
  ae2.VendorVersion = 2;
  // 0 and 0xFFFFFFFF are complements, as are 1 and 0xFFFFFFFE. A fixed failure value such as 0
  // would count as a match for the first pair, so the failing result has to depend on the stored
  // CRC.
  for (uint32_t stored : {0u, 1u, 0x12345678u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    // The same rule as CheckCrc: a computed value passes if it equals the stored CRC or its
    // complement.
    auto accepted = [stored](uint32_t v) { return v == stored || v == ~stored; };
    EXPECT_TRUE(accepted(AesEntryCrc(ae2, true, stored, 0xDEAD)));  // AE-2: the code alone decides
    EXPECT_FALSE(accepted(AesEntryCrc(ae2, false, stored, stored)));
    EXPECT_TRUE(accepted(AesEntryCrc(ae1, true, stored, stored)));
    EXPECT_FALSE(accepted(AesEntryCrc(ae1, true, stored, stored ^ 4)));  // AE-1: the CRC too
    EXPECT_FALSE(accepted(AesEntryCrc(ae1, false, stored, stored)));
  }
}

}  // namespace

namespace {

// The traditional cipher on 7-Zip's ZipCrypto entry: the 12-byte header checks the password
// against the CRC's high byte (or the time's with a data descriptor), then the data follow.
TEST(TraditionalCipher, SevenZipEntryDeciphers) {
  const std::vector<uint8_t> z = akwtest::ReadBytes(Fixture("zipcrypto.zip"));
  const LocalEntry e = LocalEntries(z).at(0);
  ASSERT_EQ(e.flags & 1, 1);
  // The entry must be stored, since the deciphered bytes are compared with the text without
  // inflating them.
  ASSERT_EQ(e.method, 0);
  const size_t lh = size_t(e.dataPos) - 30 - GetLE16(&z[size_t(e.dataPos) - 30 + 26]) -
                    GetLE16(&z[size_t(e.dataPos) - 30 + 28]);
  const uint8_t check = (e.flags & 8) ? uint8_t(GetLE16(&z[lh + 10]) >> 8) : uint8_t(e.crc >> 24);
  for (const char* pw : {"Secret", "secret"}) {
    TZipCrypto k;
    k.InitKeys(pw);
    // A fresh copy for each password, because Decipher overwrites its buffer.
    std::vector<uint8_t> data(z.begin() + e.dataPos, z.begin() + e.dataPos + int64_t(e.packed));
    // The header must be deciphered even if its check byte were ignored: its 12 plain bytes
    // advance the keys to the state that the data were enciphered with.
    k.Decipher(data.data(), 12);
    const bool right = std::string(pw) == "Secret";
    if (right) {
      EXPECT_EQ(data[11], check);  // a wrong password passes this check once in 256
    }
    k.Decipher(data.data() + 12, data.size() - 12);
    EXPECT_EQ(std::string(data.begin() + 12, data.end()) == "hello, archive\n", right) << pw;
  }
}

}  // namespace
