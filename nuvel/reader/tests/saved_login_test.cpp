// Start-up's login with the saved credentials: decrypted by the core, logged in with them, and
// written back encrypted; nothing saved or refused means offline.
#include "nuvel/reader/saved_login.h"

#include <gtest/gtest.h>

#include <string>

#include "nuvel/reader/settings.h"
#include "nuvel/reader/tests/fake_core.h"
#include "testing/temp_folder.h"

namespace {

// The fake core's cipher: each byte as two upper-case hex digits.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The high nibble comes first, so 'a' (0x61) becomes "61". Walking the bytes as unsigned char
  // keeps the index within 0 to 15 for bytes above 0x7F as well.
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

TEST(SavedLogin, CredentialsFromTheSettingsFile) {
  struct Case {
    const char* what;
    std::string settings;
    bool loggedIn;
    // The last row expects two spaces, since the undecryptable password reaches Login as empty
    // text.
    std::string loginCall;  // empty: Login not called
  };
  const Case cases[] = {
      {"nothing saved", "[CFGSYSTEM]\r\nVersion=0\r\n", false, ""},
      {"saved and accepted",
       "[CFGSYSTEM]\r\nE164NAME=" + Hex("alice") + "\r\nPASSWORD=" + Hex("apw") + "\r\n", true,
       "Login alice apw 3"},
      {"saved and refused", "[CFGSYSTEM]\r\nE164NAME=" + Hex("alice") + "\r\nPASSWORD=" + Hex("bad") + "\r\n",
       false, "Login alice bad 3"},
      {"password not decryptable", "[CFGSYSTEM]\r\nE164NAME=" + Hex("alice") + "\r\nPASSWORD=zz\r\n", false,
       "Login alice  3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    morvex::test::TempFolder folder("saved-login");
    folder.WriteFile("Morvex.ini", c.settings);
    FakeCore fake;
    TCoreFunctions f = FakeCore::Functions();
    // The lambda captures nothing, so it finds the running case's fake through
    // FakeCore::Current().
    f.Login = [](const char* user, const char* password, int kind) {
      FakeCore::Current()->calls.push_back(std::string("Login ") + user + " " + password + " " +
                                           std::to_string(kind));
      // Only the password decides, and any value but "apw" is refused.
      return std::string(password) == "apw" ? 16385 : -1;
    };
    f.Encrypt = [](const char* data, int len, char* out, int* outLen) {
      const std::string h = Hex(std::string(data, len));
      // outLen carries the buffer's capacity in and the written length out; no terminator is
      // added.
      if (static_cast<int>(h.size()) > *outLen) return -1;
      h.copy(out, h.size());
      *outLen = static_cast<int>(h.size());
      return *outLen;
    };
    f.Decrypt = [](const char* hex, int len, unsigned char* out, int* outLen) {
      if (len % 2 || len / 2 > *outLen) return -1;
      for (int i = 0; i < len; i += 2) {
        const std::string pair(hex + i, 2);
        // Checking the digits first also keeps std::stoi from throwing on text such as "zz".
        if (pair.find_first_not_of("0123456789ABCDEF") != std::string::npos) return -1;
        out[i / 2] = static_cast<unsigned char>(std::stoi(pair, nullptr, 16));
      }
      *outLen = len / 2;
      return *outLen;
    };
    TCoreProxy core;
    core.BindFunctions(f);
    const std::string ini = folder.Path("Morvex.ini").string();
    EXPECT_EQ(LoginToServer(core, ini, 3), c.loggedIn);
    // Comparing with exactly 1 makes a repeated login fail too.
    const bool called = std::count(fake.calls.begin(), fake.calls.end(), c.loginCall) == 1;
    EXPECT_EQ(called, !c.loginCall.empty());
    // The file must still hold the hex form after the login, not the plain name and password.
    if (c.loggedIn) {
      EXPECT_EQ(ReadSettingsString(ini, "CFGSYSTEM", "E164NAME", ""), Hex("alice"));
      EXPECT_EQ(ReadSettingsString(ini, "CFGSYSTEM", "PASSWORD", ""), Hex("apw"));
    }
  }
}

}  // namespace
