// Encrypt and Decrypt against libcrypto's DES-ECB, the adapter address of a veth of known
// address, and the log line of WriteLog.
#include <gtest/gtest.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <net/if.h>
#include <openssl/des.h>

#include <cstring>
#include <string>

#include "IMCommon/des.h"
#include "keelson/Keelson.h"
#include "scrivener/TraceManager.h"
#include "testing/netns.h"
#include "testing/temp_folder.h"

namespace {

// Upper-case hex of DES-ECB under the key's first 8 bytes, the input padded with zeros.
std::string Reference(const std::string& data) {
  DES_cblock key;
  std::memcpy(key, kDesKeyString, 8);
  DES_key_schedule schedule;
  // The unchecked form takes the key bytes as they are, without testing parity or weak keys.
  DES_set_key_unchecked(&key, &schedule);
  std::string padded = data;
  // Rounds up to whole blocks of 8: 5 bytes become 8, 8 stay 8, and empty input stays empty and
  // yields no hex.
  padded.resize((data.size() + 7) / 8 * 8, '\0');
  std::string hex;
  for (size_t i = 0; i < padded.size(); i += 8) {
    DES_cblock in, out;
    std::memcpy(in, padded.data() + i, 8);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    char pair[3];
    for (unsigned char b : out) {
      std::snprintf(pair, sizeof pair, "%02X", b);
      hex += pair;
    }
  }
  return hex;
}

}  // namespace

TEST(KeelsonCipher, EncryptAndDecryptAgreeWithLibcrypto) {
  CDesCipher::SetKey(kDesKeyString);
  // The lengths 0, 5, 8 and 16 cover no block, a padded one, an exact one and two; the last text
  // also has bytes above 0x7F.
  for (const std::string& data : {std::string(""), std::string("abcde"), std::string("exactly8"),
                                  std::string("\x01\xFF\x80 pass word \xB0\xA1", 16)}) {
    char out[64];
    std::memset(out, '#', sizeof out);
    const int padded = static_cast<int>((data.size() + 7) / 8 * 8);
    // "abcde" pads to 8 bytes and gives 16 digits, so 16 is refused and 17 is enough. Even empty
    // input needs one byte.
    int outLen = 2 * padded;  // one short: no room for the terminator
    EXPECT_EQ(Encrypt(data.data(), static_cast<int>(data.size()), out, &outLen), -1);
    outLen = 2 * padded + 1;
    ASSERT_EQ(Encrypt(data.data(), static_cast<int>(data.size()), out, &outLen), 2 * padded);
    EXPECT_EQ(std::string(out), Reference(data));
    // The byte behind the terminator still has its fill, so nothing was written past the announced
    // size.
    EXPECT_EQ(out[2 * padded + 1], '#');

    unsigned char back[64];
    std::memset(back, '#', sizeof back);
    int backLen = padded;  // the terminator needs one more
    EXPECT_EQ(Decrypt(out, 2 * padded, back, &backLen), -1);
    EXPECT_EQ(backLen, -1);
    // The refused call has overwritten the length with -1, so it must be set again before the next
    // one.
    backLen = padded + 1;
    ASSERT_EQ(Decrypt(out, 2 * padded, back, &backLen), padded);
    // Decrypt returns the padded length, 8 for "abcde", and does not tell padding from data; the
    // comparison therefore stops at the original size.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), data.size()), data);
    EXPECT_EQ(back[padded], 0);
    EXPECT_EQ(back[padded + 1], '#');
  }
}

TEST(KeelsonCipher, DecryptRefusals) {
  CDesCipher::SetKey(kDesKeyString);
  unsigned char out[32];
  int len = sizeof out;
  EXPECT_EQ(Decrypt("0a", 2, out, &len), -1);  // lower case
  EXPECT_EQ(Decrypt("ABC", 3, out, &len), -1);
  EXPECT_EQ(Decrypt("00", -2, out, &len), -1);
  EXPECT_EQ(Decrypt(nullptr, 2, out, &len), -1);
  EXPECT_EQ(Decrypt("00", 2, nullptr, &len), -1);
  EXPECT_EQ(Decrypt("00", 2, out, nullptr), -1);
  EXPECT_EQ(Decrypt("00000000000000", 14, out, &len), -1);  // 7 bytes
  EXPECT_EQ(len, -1);
  int outLen = 64;
  EXPECT_EQ(Encrypt("x", 1, nullptr, &outLen), -1);
  EXPECT_EQ(Encrypt("x", -1, reinterpret_cast<char*>(out), &outLen), -1);
}

TEST(KeelsonAdapter, AddressOfAVethInIndexOrder) {
  // Each failing step returns its own number, so the status compared at the end names the step.
  const int status = morvex::test::RunInNetNamespace([] {
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    if (GetMac_One(buf, 0) != 0 || buf[0] != '#') return 10;  // only loopback so far
    if (std::system("ip link add kv0 address 02:11:22:33:44:55 type veth peer name kv1 address "
                    "02:AA:BB:CC:DD:EE") != 0)
      return 11;
    // One command creates both ends, so the test asks for their indexes instead of assuming which
    // end comes first.
    const bool kv0First = if_nametoindex("kv0") < if_nametoindex("kv1");
    // The literals are split after \xAD because a hex escape takes in all hex digits that follow,
    // and the next group begins with some.
    const char* first = kv0First ? "0211\xA3\xAD"
                                   "2233\xA3\xAD"
                                   "4455\n"
                                 : "02AA\xA3\xAD"
                                   "BBCC\xA3\xAD"
                                   "DDEE\n";
    // Three groups of 4 digits, two separators of 2 bytes and the newline make 17 characters. The
    // terminator is at buf[17], so buf[18] must be untouched.
    if (GetMacAddr(buf) != 1 || std::strcmp(buf, first) != 0 || buf[18] != '#') return 12;
    if (GetMac_One(buf, 1) != 1) return 13;
    std::memset(buf, '#', sizeof buf);
    // The two ends have the positions 0 and 1; position 2 finds none and leaves the buffer alone.
    if (GetMac_One(buf, 2) != 0 || buf[0] != '#') return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(KeelsonLog, WriteLogKeepsPercentSigns) {
  morvex::test::TempFolder folder("keelson-log");
  CTraceManager* log = CTraceManager::Instance();
  log->Open(morvex::test::GbkPath(folder.Path("trace.txt")).c_str(), 0);
  log->SetTrace(1);
  log->SetTraceLevel(1);
  // Used as a format string, this text would make %s and %d read arguments that were not passed.
  EXPECT_EQ(WriteLog("100% %s %d"), 1);
  log->Close();
  const std::string text = folder.ReadFile("trace.txt");
  EXPECT_NE(text.find("100% %s %d"), std::string::npos) << text;
}
