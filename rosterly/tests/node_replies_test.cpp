// The client's reply handlers on replies the emulator does not make: statuses and answers that
// reach the caller, and values that do not fit their field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IMCommon/des.h"
#include "lanyard/CommLayProxy.h"
#include "rosterly/Rosterly.h"

namespace {

struct Attr {
  uint16_t type;
  std::string value;
};

// The high byte goes first, so U32(7) is the bytes 0, 0, 0, 7; the brace list keeps the zero bytes
// that a C string would end at.
std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// Eight spare bytes leave room for the padding, and the length that Encrypt returns cuts off the
// rest: 33 characters become 40 bytes, the five blocks one case below needs.
std::string Encrypted(const std::string& plain) {
  std::vector<uint8_t> out(plain.size() + 8);
  const int n = CDesCipher::Encrypt(reinterpret_cast<const uint8_t*>(plain.data()),
                                    static_cast<int>(plain.size()), out.data(), static_cast<int>(out.size()));
  return std::string(out.begin(), out.begin() + n);
}

TEST(NodeReplies, ResultsAndAnswersOfTheAccountReplies) {
  CNodeClient client;
  client.Init(CCommLayProxy::instance());
  struct Case {
    const char* what;
    uint16_t code;
    std::vector<Attr> attrs;
    int result;
    int answer;  // what the handler wrote for the waiting caller (-99: untouched)
  };
  const std::string status0 = U32(0);
  // Result and answer are independent: a taken name returns -1 and still hands over the 7 from
  // attribute 115, and a user check without attribute 235 returns -1 with 104.
  const std::vector<Case> cases = {
      {"register: no status", 303, {{115, U32(7)}}, -1, -99},
      {"register: status of two bytes counts as none", 303, {{100, std::string(2, '\0')}}, -1, -99},
      {"register: taken, with a code", 303, {{100, U32(4)}, {115, U32(7)}, {102, "taken"}}, -1, 7},
      {"register: cancelled", 303, {{100, U32(5)}}, -3, -99},
      {"user check: exists", 367, {{100, status0}, {235, std::string(1, '\1')}}, 1, 2},
      {"user check: unknown", 367, {{100, status0}, {235, std::string(1, '\0')}}, 1, 1},
      {"user check: no flag", 367, {{100, status0}}, -1, 104},
      {"user check: cancelled", 367, {{100, U32(5)}, {235, std::string(1, '\1')}}, -3, -99},
      {"reset: new password", 362, {{100, status0}, {234, Encrypted("fresh")}}, 1, -1},
      {"reset: no password", 362, {{100, status0}}, -1, -99},
      {"reset: five blocks are more than a password field",
       362,
       {{100, status0}, {234, Encrypted(std::string(33, 'p'))}},
       -1,
       -99},
      {"reset: not whole blocks", 362, {{100, status0}, {234, std::string(12, 'x')}}, -1, -99},
      {"reset: refused", 362, {{100, U32(1)}, {234, Encrypted("fresh")}}, -1, -99},
      {"friendship answer: no record", 371, {{100, status0}, {235, std::string(1, '\1')}}, -1, -99},
      {"friendship answer: no state", 371, {{100, status0}}, -1, -99},
      {"password: refused", 358, {{100, U32(2)}}, -1, -99},
      {"unknown reply", 999, {{100, status0}}, -1, -99},
  };
  for (const Case& c : cases) {
    // Request and reply share serial 5, and the request code is one below the reply's: 302 for
    // 303.
    CCommFrame request(static_cast<uint16_t>(c.code - 1), 5);
    CCommFrame reply(c.code, 5);
    for (const Attr& a : c.attrs)
      reply.AddAttribute(a.type, a.value.data(), static_cast<uint32_t>(a.value.size()));
    // The handler gets a bare address and writes an int or a text there, depending on the code, so
    // the union has room for both.
    union {
      int answer;
      char password[32];
    } waiter;
    std::memset(&waiter, 0, sizeof waiter);
    // This must follow the memset, because the answer shares its bytes with the password.
    waiter.answer = -99;
    EXPECT_EQ(client.HandleRsp(&request, &reply, reinterpret_cast<unsigned long>(&waiter)), c.result)
        << c.what;
    // For a successful reset the text is compared instead, so the answer column of that case is
    // not read.
    if (c.code == 362 && c.result == 1) {
      EXPECT_STREQ(waiter.password, "fresh") << c.what;
    } else {
      EXPECT_EQ(waiter.answer, c.answer) << c.what;
    }
  }
  EXPECT_TRUE(client.friends().empty());
}

}  // namespace
