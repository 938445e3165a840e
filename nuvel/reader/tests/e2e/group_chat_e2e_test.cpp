// Two readers of one page, each the Nuvel program on an X display of its own, against the
// operator emulator and nginx in a network namespace: opening the same paper from the
// navigation window reports each to the tracker (the server's reader list has both on that
// page); in "互动" each finds the other, and a message to all goes from alice to bob and back,
// shown in the group window and in no one-to-one chat window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "nuvel/reader/tests/e2e/saved_credentials.h"
#include "testing/check_or.h"
#include "testing/command.h"
#include "testing/demo_paper_site.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/static_nginx.h"
#include "testing/test_files.h"
#include "testing/xvfb_display.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAccounts = R"({"alice": {"password": "apw", "id": 1001, "friends": []},
  "bob": {"password": "bpw", "id": 1002, "friends": []}})";
constexpr const char* kNavigationTitle = "内容导航";
constexpr const char* kMainTitle = "^Nuvel 3 Beta$";
constexpr const char* kGroupChatTitle = "网友聊天中";
// The demo catalogue's papers: the first newspaper listed is one of them.
constexpr int kPapers[] = {101, 102, 201};

using Geometry = morvex::test::WindowRect;

std::string Hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : text) h += {digits[c >> 4], digits[c & 15]};
  return h;
}

// One reader: its own display, program folder, registry and runtime folder (the program runs
// once per user and runtime folder), and the program itself.
class Reader {
 public:
  Reader(std::string user, const std::string& password) : user_(std::move(user)) {
    sandbox_.InstallProgramFile(KEELSON_LIBRARY, "libKeelson.so");
    sandbox_.InstallProgramFile(BEACONRY_LIBRARY, "libBeaconry.so");
    sandbox_.InstallProgramFile(DECODER_LIBRARY, "libdecoder.so");
    sandbox_.WriteFile("bin/Morvex.ini", "[CFGSYSTEM]\r\nVersion=0\r\nTRACELEVEL=0\r\nE164NAME=" +
                                             Encrypted(user_) + "\r\nPASSWORD=" + Encrypted(password) +
                                             "\r\n[IPConfig]\r\nServerIP=127.0.0.1\r\n"
                                             "[UserConfig]\r\nClosePrompt=0\r\n");
  }

  // Starts the program with this reader's display and folders.
  bool Start() {
    return display_.Running() && morvex::test::RunShell(NUVEL_REGISTER_FLASH).exitCode == 0 &&
           nuvel_.Start({NUVEL_PROGRAM}, sandbox_.Path("nuvel.log").string());
  }

  // A shell command on this reader's display.
  morvex::test::CommandResult Shell(const std::string& command) const {
    return morvex::test::RunShell("export DISPLAY=" + display_.Display() + "; " + command);
  }

  bool WindowGeometry(const std::string& title, Geometry* g) const {
    return morvex::test::WindowGeometry(title, g, display_.Display());
  }

  bool Shown(const std::string& title) const {
    Geometry g;
    return WindowGeometry(title, &g);
  }

  void Click(int x, int y, int count = 1) const {
    Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
          (count > 1 ? "--repeat 2 --delay 80 " : "") + "1");
  }

  // From the navigation window: the newspapers, then the first row opened (double clicks until
  // the window goes).
  bool OpenFirstPaper() const {
    Geometry nav;
    if (!morvex::test::PollUntil([&] { return WindowGeometry(kNavigationTitle, &nav); },
                                 std::chrono::seconds(150), std::chrono::milliseconds(100)))
      return false;
    Click(nav.x + 56, nav.y + 55);
    return morvex::test::PollUntil(
        [&] {
          Click(nav.x + 45 + 200, nav.y + 92 + 10, 2);
          return morvex::test::PollUntil([&] { return !Shown(kNavigationTitle); }, std::chrono::seconds(10),
                                         std::chrono::milliseconds(100));
        },
        std::chrono::seconds(90), std::chrono::milliseconds(100));
  }

  // "互动" on the main window's bar (its twelfth button) until the group chat shows.
  bool OpenGroupChat(Geometry* chat) const {
    return morvex::test::PollUntil(
        [&] {
          Geometry main;
          if (!WindowGeometry(kMainTitle, &main)) return false;
          int x = main.x + 84;
          for (int i = 0; i < 11; ++i) x += (i == 1 || i == 2 ? 46 : 38) + 1;
          Click(x + 19, main.y + main.h - 15);
          return morvex::test::PollUntil([&] { return WindowGeometry(kGroupChatTitle, chat); },
                                         std::chrono::seconds(5), std::chrono::milliseconds(100));
        },
        std::chrono::seconds(120), std::chrono::milliseconds(100));
  }

  // In the group chat at `chat`: "发送给所有人" ticked, the text typed into the send box and sent.
  bool SendToAll(const Geometry& chat, const std::string& text) const {
    const int boxX = chat.x + 60, boxY = chat.y + chat.h - 60;
    const int tickX = chat.x + chat.w - 126 + 8, tickY = chat.y + chat.h - 35 + 12;
    return Shell("w=$(xdotool search --onlyvisible --name '" + std::string(kGroupChatTitle) +
                 "' | head -1) && xdotool windowfocus --sync $w && xdotool mousemove " +
                 std::to_string(tickX) + " " + std::to_string(tickY) + " click 1 mousemove " +
                 std::to_string(boxX) + " " + std::to_string(boxY) + " click 1 && xdotool type --delay 20 '" +
                 text + "' && xdotool key ctrl+Return")
               .exitCode == 0;
  }

  // A digest of what the display shows in `r`: it changes when anything there is drawn anew.
  std::string RegionDigest(const Geometry& r) const {
    return Shell("import -window root -crop " + std::to_string(r.w) + "x" + std::to_string(r.h) + "+" +
                 std::to_string(r.x) + "+" + std::to_string(r.y) + " rgb:- | md5sum")
        .output;
  }

  void Screenshot(const std::string& file) const {
    morvex::test::RunCommand({"/usr/bin/import", "-display", display_.Display(), "-window", "root", file});
  }

  void PrintLog() const {
    const std::string trace =
        fs::exists(sandbox_.Path("bin/traceclient.txt")) ? sandbox_.ReadFile("bin/traceclient.txt") : "";
    const size_t keep = 16 * 1024;
    std::fprintf(stderr, "--- %s:\n%s\n--- the trace's end:\n%s\n", user_.c_str(),
                 sandbox_.ReadFile("nuvel.log").c_str(),
                 trace.substr(trace.size() > keep ? trace.size() - keep : 0).c_str());
  }

  const std::string& User() const { return user_; }

 private:
  std::string user_;
  // In this order: the display and the sandbox point the environment at themselves, and the
  // program takes it over when it starts.
  morvex::test::XvfbDisplay display_;
  morvex::test::Sandbox sandbox_;
  morvex::test::ChildProcess nuvel_;
};

// Relays of a message that the server sent on to `name`.
int Relayed(morvex::test::Emulator& em, const std::string& name, const std::string& text) {
  return em.CountFrames({"\"code\": 104,", "[104, \"" + Hex(name) + "\"]", Hex(text)});
}

int TwoReadersOfOnePage() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  morvex::test::Sandbox shared;
  shared.WriteFile("accounts.json", kAccounts);
  CHECK_OR(morvex::test::MakeDemoPaperSite(shared.Path("www")), 2);
  morvex::test::StaticNginx nginx;
  CHECK_OR(nginx.Start(shared.Path("www"), "", 80), 3);
  morvex::test::Emulator em;
  CHECK_OR(em.Start({"--tcp-port", "16000", "--accounts", shared.Path("accounts.json").string(), "--papers",
                     "demo"},
                    16091, shared.Path("emulator.log").string()),
           4);
  // Each reader's display and folders are its own; bob's go first at the end.
  auto alice = std::make_unique<Reader>("alice", "apw");
  CHECK_OR(alice->Start(), 5);
  auto bob = std::make_unique<Reader>("bob", "bpw");
  CHECK_OR(bob->Start(), 6);
  auto logs = [&] {
    alice->PrintLog();
    bob->PrintLog();
    std::fprintf(stderr, "emulator:\n%s\nreaders: %s\n", shared.ReadFile("emulator.log").c_str(),
                 em.Command("tracker-readers").c_str());
  };

  // Both open the same paper: its first page shows and is reported to the tracker.
  for (Reader* r : {alice.get(), bob.get()}) {
    const bool opened = r->OpenFirstPaper();
    if (!opened) logs();
    CHECK_OR(opened, 10);
  }
  std::string readers;
  int paper = -1;
  const bool reported = morvex::test::PollUntil(
      [&] {
        readers = em.Command("tracker-readers");
        for (int p : kPapers) {
          // The paper's own entry: from its key to the next paper's.
          const size_t at = readers.find("\"" + std::to_string(p) + "\": {");
          if (at == std::string::npos) continue;
          const std::string entry = readers.substr(at, readers.find("}}", at) - at);
          if (entry.find("\"alice\"") != std::string::npos && entry.find("\"bob\"") != std::string::npos)
            paper = p;
        }
        return paper != -1;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  if (!reported) logs();
  CHECK_OR(reported, 11);
  // Page 1 of the paper, no paper read before it: for both.
  const std::string values = "\"values\": [4294967295, " + std::to_string(paper) + ", 1]";
  CHECK_OR(readers.find(values) != std::string::npos && readers.find(values) != readers.rfind(values), 12);
  std::printf("the server lists both readers on paper %d: %s\n", paper, readers.c_str());

  // alice's "互动" lists bob: her message to all reaches him.
  Geometry aliceChat;
  bool ok = alice->OpenGroupChat(&aliceChat);
  if (!ok) logs();
  CHECK_OR(ok, 20);
  em.Command("clear");
  CHECK_OR(alice->SendToAll(aliceChat, "hello from alice"), 21);
  ok = morvex::test::PollUntil([&] { return Relayed(em, "bob", "hello from alice") == 1; },
                               std::chrono::seconds(60), std::chrono::milliseconds(100));
  alice->Screenshot((fs::current_path() / "nuvel_group_chat_alice_sent.png").string());
  if (!ok) logs();
  CHECK_OR(ok, 22);
  CHECK_OR(Relayed(em, "alice", "hello from alice") == 0, 23);
  std::printf("alice's message to all went to bob\n");

  // bob's "互动" shows it (it came while his window was closed) and lists alice: his answer to
  // all reaches her.
  Geometry bobChat;
  ok = bob->OpenGroupChat(&bobChat);
  if (!ok) logs();
  CHECK_OR(ok, 30);
  bob->Screenshot((fs::current_path() / "nuvel_group_chat_bob_received.png").string());
  // The top of alice's history, away from the send box's caret: it changes when a line comes.
  const Geometry aliceHistory{aliceChat.x + 10, aliceChat.y + 82, aliceChat.w - 160, 150};
  const std::string before = alice->RegionDigest(aliceHistory);
  CHECK_OR(!before.empty(), 33);
  CHECK_OR(bob->SendToAll(bobChat, "hello from bob"), 31);
  ok = morvex::test::PollUntil([&] { return Relayed(em, "alice", "hello from bob") == 1; },
                               std::chrono::seconds(60), std::chrono::milliseconds(100));
  if (!ok) logs();
  CHECK_OR(ok, 32);
  // It shows in her group window, and it is the group's alone: no window of a chat with bob
  // (which would show the font prefix as text). Both handlers take a message in one go, so a
  // window of its own would stand before the group window draws the line.
  ok = morvex::test::PollUntil([&] { return alice->RegionDigest(aliceHistory) != before; },
                               std::chrono::seconds(60), std::chrono::milliseconds(200));
  alice->Screenshot((fs::current_path() / "nuvel_group_chat_alice_answered.png").string());
  if (!ok) logs();
  CHECK_OR(ok, 34);
  CHECK_OR(!alice->Shown("与 bob 聊天中"), 35);
  std::printf("bob's answer reached alice in the group window only\n");
  bob.reset();
  alice.reset();
  return 0;
}

}  // namespace

TEST(GroupChatE2E, TwoReadersOfOnePageFindEachOtherAndTalk) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] {
              try {
                return TwoReadersOfOnePage();
              } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 99;
              }
            }),
            0);
}
