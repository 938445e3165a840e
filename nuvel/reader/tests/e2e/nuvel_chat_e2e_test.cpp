// Two users chatting through the operator emulator, in a network namespace: the Nuvel program on
// an X display of its own as alice, and bob as the login and chat classes over the real core
// library in a program of their own. bob's message opens alice's chat window; both links drop
// and both log in again once; alice's answer, typed into her window with xdotool, reaches bob in
// alice's font; the server's kick ends bob's session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "nuvel/reader/tests/e2e/saved_credentials.h"
#include "testing/check_or.h"
#include "testing/command.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"
#include "testing/xvfb_display.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAccounts = R"({"alice": {"password": "apw", "id": 1001, "friends": ["bob"]},
  "bob": {"password": "bpw", "id": 1002, "friends": ["alice"]}})";

std::string Settings(const std::string& user, const std::string& password) {
  return "[CFGSYSTEM]\r\nVersion=0\r\nE164NAME=" + Encrypted(user) + "\r\nPASSWORD=" + Encrypted(password) +
         "\r\n[IPConfig]\r\nServerIP=127.0.0.1\r\n[UserConfig]\r\nClosePrompt=0\r\n";
}

// A file's text; empty while it does not exist.
std::string TextOf(const morvex::test::Sandbox& sandbox, const char* name) {
  return fs::exists(sandbox.Path(name)) ? sandbox.ReadFile(name) : std::string();
}

bool Online(morvex::test::Emulator& em, const std::string& user) {
  return em.Command("im-online").find("\"" + user + "\"") != std::string::npos;
}

int TwoUsersChat() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  morvex::test::XvfbDisplay display;
  CHECK_OR(display.Running(), 2);
  morvex::test::Sandbox sandbox;
  sandbox.InstallProgramFile(KEELSON_LIBRARY, "libKeelson.so");
  sandbox.InstallProgramFile(DECODER_LIBRARY, "libdecoder.so");
  sandbox.WriteFile("bin/Morvex.ini", Settings("alice", "apw"));
  CHECK_OR(morvex::test::RunShell(NUVEL_REGISTER_FLASH).exitCode == 0, 3);
  // bob's program folder: the core library and his own saved credentials.
  sandbox.WriteFile("peer/Morvex.ini", Settings("bob", "bpw"));
  fs::copy_file(KEELSON_LIBRARY, sandbox.Path("peer/libKeelson.so"));
  sandbox.WriteFile("accounts.json", kAccounts);
  morvex::test::Emulator em;
  CHECK_OR(em.Start({"--tcp-port", "16000", "--accounts", sandbox.Path("accounts.json").string()}, 16091,
                    sandbox.Path("emulator.log").string()),
           4);
  auto logs = [&] {
    std::fprintf(stderr, "nuvel:\n%s\npeer:\n%s\nevents:\n%s\nemulator:\n%s\n",
                 TextOf(sandbox, "nuvel.log").c_str(), TextOf(sandbox, "peer.log").c_str(),
                 TextOf(sandbox, "peer.events").c_str(), TextOf(sandbox, "emulator.log").c_str());
  };
  morvex::test::ChildProcess nuvel;
  CHECK_OR(nuvel.Start({NUVEL_PROGRAM}, sandbox.Path("nuvel.log").string()), 5);
  const bool aliceOnline = morvex::test::PollUntil([&] { return Online(em, "alice"); },
                                                   std::chrono::seconds(150), std::chrono::milliseconds(50));
  if (!aliceOnline) logs();
  CHECK_OR(aliceOnline, 6);
  std::printf("Nuvel logged in as alice\n");

  morvex::test::ChildProcess peer;
  CHECK_OR(peer.Start({CHAT_PEER, sandbox.Path("peer").string() + "/", "alice", "hello from bob",
                       sandbox.Path("peer.events").string()},
                      sandbox.Path("peer.log").string()),
           7);
  const bool sent = morvex::test::PollUntil(
      [&] { return TextOf(sandbox, "peer.events").find("sent 1") != std::string::npos; },
      std::chrono::seconds(150), std::chrono::milliseconds(50));
  if (!sent) logs();
  CHECK_OR(sent, 8);
  std::printf("bob logged in and sent his message\n");

  // bob's message opened alice's window with him (its title names him).
  const std::string find = "w=$(xdotool search --onlyvisible --name 'bob' | head -1); test -n \"$w\"";
  const bool opened = morvex::test::PollUntil([&] { return morvex::test::RunShell(find).exitCode == 0; },
                                              std::chrono::seconds(60), std::chrono::milliseconds(200));
  if (!opened) {
    logs();
    std::fprintf(
        stderr, "messages at the server: %d, relayed %d %s; windows: %s\n",
        em.CountFrames({"\"code\": 310,"}), em.CountFrames({"\"code\": 104,"}),
        (em.Command("tunnelstats") + em.Command("im-online")).c_str(),
        morvex::test::RunShell("xdotool search --onlyvisible --name . getwindowname %@").output.c_str());
  }
  CHECK_OR(opened, 9);
  std::printf("alice's chat window with bob is open\n");

  // The server drops every link: each side is told (601), logs in again once and is back (0).
  CHECK_OR(em.Command("drop").rfind("ok", 0) == 0, 12);
  const bool back = morvex::test::PollUntil(
      [&] {
        const std::string e = TextOf(sandbox, "peer.events");
        const size_t down = e.find("status 0");
        return down != std::string::npos && e.find("status 1", down) != std::string::npos &&
               Online(em, "alice") && Online(em, "bob");
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100));
  if (!back) logs();
  CHECK_OR(back, 13);
  CHECK_OR(em.CountFrames({"\"code\": 304,"}) == 4, 14);
  CHECK_OR(TextOf(sandbox, "peer.events").find("session 0") == std::string::npos, 15);
  std::printf("after the link drop both logged in again once\n");

  // bob's message on alice's screen (painted by now).
  const std::string shot = (fs::current_path() / "nuvel_chat_e2e_received.png").string();
  morvex::test::RunCommand({"/usr/bin/import", "-display", display.Display(), "-window", "root", shot});
  std::printf("screenshot %s\n", shot.c_str());
  // alice answers: focus the window, click into the send box, type, Ctrl+Enter.
  CHECK_OR(morvex::test::RunShell(
               find + " && xdotool windowfocus --sync $w && xdotool mousemove --window $w 108 385 "
                      "click 1 && sleep 0.3 && xdotool type --delay 20 'answer from alice' && "
                      "xdotool key ctrl+Return")
                   .exitCode == 0,
           10);
  const bool answered = morvex::test::PollUntil(
      [&] {
        return TextOf(sandbox, "peer.events").find("alice: answer from alice 9pt") != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  const std::string after = (fs::current_path() / "nuvel_chat_e2e_answered.png").string();
  morvex::test::RunCommand({"/usr/bin/import", "-display", display.Display(), "-window", "root", after});
  if (!answered) logs();
  CHECK_OR(answered, 11);
  std::printf("bob got alice's answer in her font\n");

  // bob is logged in elsewhere (the server's kick): his session ends and his status is off.
  CHECK_OR(em.Command("im-push 348 to=bob 2013:01").rfind("ok", 0) == 0, 16);
  const bool kicked = morvex::test::PollUntil(
      [&] {
        const std::string e = TextOf(sandbox, "peer.events");
        const size_t answer = e.find("alice: answer");
        return answer != std::string::npos && e.find("status 0", answer) != std::string::npos &&
               e.find("session 0", answer) != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  if (!kicked) logs();
  CHECK_OR(kicked, 17);
  std::printf("bob's events:\n%s", TextOf(sandbox, "peer.events").c_str());
  return 0;
}
}  // namespace

TEST(NuvelChatE2E, TwoUsersChatThroughTheServer) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] {
              try {
                return TwoUsersChat();
              } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 99;
              }
            }),
            0);
}
