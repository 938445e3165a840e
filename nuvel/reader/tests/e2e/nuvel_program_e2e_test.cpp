// The Nuvel program itself on an X display of its own, in a network namespace with the
// operator emulator on port 16000: it logs in with the credentials its settings file keeps
// and lists the papers, its page download thread waiting in the core library meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "IMCommon/des.h"
#include "testing/check_or.h"
#include "testing/command.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/source_tree.h"
#include "testing/xvfb_display.h"

namespace {

constexpr const char* kAccounts = R"({"alice": {"password": "apw", "id": 1001, "friends": []}})";

// The settings file's form of a credential: upper-case hexadecimal of the DES cipher text the
// core library makes with its key.
std::string Encrypted(const std::string& text) {
  CDesCipher::SetKey(kDesKeyString);
  uint8_t out[256] = {};
  const int n = CDesCipher::Encrypt(reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<int>(text.size()), out, sizeof out);
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (int i = 0; i < n; ++i) hex += {digits[out[i] >> 4], digits[out[i] & 15]};
  return hex;
}

int LogsInAndLists() {
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  morvex::test::Sandbox sandbox;
  sandbox.InstallProgramFile(KEELSON_LIBRARY, "libKeelson.so");
  sandbox.InstallProgramFile(DECODER_LIBRARY, "libdecoder.so");
  const std::string user = Encrypted("alice"), password = Encrypted("apw");
  CHECK_OR(!user.empty() && !password.empty(), 3);
  sandbox.WriteFile("bin/Morvex.ini",
                    "[CFGSYSTEM]\r\nVersion=0\r\nE164NAME=" + user + "\r\nPASSWORD=" + password +
                        "\r\n[IPConfig]\r\nServerIP=127.0.0.1\r\n[UserConfig]\r\nClosePrompt=0\r\n");
  sandbox.WriteFile("accounts.json", kAccounts);
  CHECK_OR(morvex::test::RunShell(NUVEL_REGISTER_FLASH).exitCode == 0, 4);
  morvex::test::Emulator em;
  CHECK_OR(em.Start({"--tcp-port", "16000", "--accounts", sandbox.Path("accounts.json").string(), "--papers",
                     "demo"},
                    16091, sandbox.Path("emulator.log").string()),
           5);
  morvex::test::ChildProcess nuvel;
  CHECK_OR(nuvel.Start({NUVEL_PROGRAM}, sandbox.Path("nuvel.log").string()), 6);
  const bool listed =
      morvex::test::PollUntil([&] { return em.CountFrames({"\"code\": 1302,"}) > 0; },
                              // Generous: start-up under the sanitizers on a loaded machine, then a login.
                              std::chrono::seconds(150), std::chrono::milliseconds(50));
  if (!listed)
    std::fprintf(stderr, "%s\n%s\n", sandbox.ReadFile("nuvel.log").c_str(),
                 sandbox.ReadFile("emulator.log").c_str());
  CHECK_OR(listed, 7);
  // The server has the account online.
  CHECK_OR(em.Command("im-online").find("\"alice\"") != std::string::npos, 8);
  return 0;
}

}  // namespace

TEST(NuvelProgramE2E, LogsInWithSavedCredentialsAndListsThePapers) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(LogsInAndLists), 0);
}
