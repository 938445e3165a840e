// Readers against the operator emulator's IM node, in a network namespace, alice and bob each a
// program of its own with the friend list over the real core library: alice asks bob, bob
// accepts, both lists show it; bob's presence reaches alice with a notice; bob removes alice.
// Readers of one page and their group chat are the reader program's own (group_chat_e2e_test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/check_or.h"
#include "testing/command.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

// Both start without friends, so whatever the lists show later comes from this run.
// FriendsAndPresence repeats the passwords.
constexpr const char* kAccounts = R"({"alice": {"password": "apw", "id": 1001, "friends": []},
  "bob": {"password": "bpw", "id": 1002, "friends": []}})";

// A file that does not exist yet reads as empty, so polling may start before the peer has created
// its events file.
std::string TextOf(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test's handle on one peer process. They talk through files in its folder: lines appended to
// "commands" go in, and "events" is read whole on each look.
struct Reader {
  std::string name;
  fs::path dir;
  morvex::test::ChildProcess process;
  fs::path Events() const { return dir / "events"; }
  void Command(const std::string& line) const {
    // The stream is a temporary, closed at the end of the statement, so the line is written out
    // when this returns.
    std::ofstream(dir / "commands", std::ios::app) << line << "\n";
  }
  // Searches from the start of the file, so an event from an earlier step counts too: wait for a
  // text that has not occurred before.
  bool Saw(const std::string& text, int seconds = 60) const {
    return morvex::test::PollUntil([&] { return TextOf(Events()).find(text) != std::string::npos; },
                                   std::chrono::seconds(seconds), std::chrono::milliseconds(50));
  }
  // Runs a command and waits for it to be done (the n-th time it is done).
  bool Run(const std::string& line) const {
    const std::string cmd = line.substr(0, line.find(' '));
    // Counted before the command goes out; a quick peer's "done" would otherwise be part of the
    // old count and the wait would run out. With one "done status" there already, it waits for the
    // second.
    const std::string before = TextOf(Events());
    size_t done = 0;
    for (size_t p = before.find("done " + cmd + "\n"); p != std::string::npos;
         p = before.find("done " + cmd + "\n", p + 1))
      ++done;
    Command(line);
    return morvex::test::PollUntil(
        [&] {
          const std::string now = TextOf(Events());
          size_t n = 0;
          for (size_t p = now.find("done " + cmd + "\n"); p != std::string::npos;
               p = now.find("done " + cmd + "\n", p + 1))
            ++n;
          return n > done;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
  }
  // The last tree shown.
  std::string Nodes() const {
    // The peer writes such a line only when the tree changes, so the last one is current. "nodes
    // bob(x)/2" gives "bob(x)/2", the text and the picture's number. An empty tree and no line at
    // all both give an empty string.
    const std::string e = TextOf(Events());
    const size_t at = e.rfind("nodes ");
    return at == std::string::npos ? std::string() : e.substr(at + 6, e.find('\n', at) - at - 6);
  }
};

int FriendsAndPresence() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  morvex::test::Sandbox sandbox;
  sandbox.WriteFile("accounts.json", kAccounts);
  morvex::test::Emulator em;
  CHECK_OR(em.Start({"--tcp-port", "16000", "--accounts", sandbox.Path("accounts.json").string()}, 16091,
                    sandbox.Path("emulator.log").string()),
           2);
  // Declared after the sandbox and the emulator, so the process objects are destroyed before them.
  Reader readers[2] = {{"alice", sandbox.Path("alice"), {}}, {"bob", sandbox.Path("bob"), {}}};
  Reader &alice = readers[0], &bob = readers[1];
  const char* passwords[2] = {"apw", "bpw"};
  auto logs = [&] {
    for (Reader& r : readers)
      std::fprintf(stderr, "%s events:\n%s\n%s log:\n%s\ntrace:\n%s\n", r.name.c_str(),
                   TextOf(r.Events()).c_str(), r.name.c_str(), TextOf(r.dir / "log").c_str(),
                   TextOf(r.dir / "traceclient.txt").c_str());
    std::fprintf(stderr, "emulator:\n%s\nframes 368 %d, 370 %d, 310 %d, 104 %d\naccounts %s\n",
                 TextOf(sandbox.Path("emulator.log")).c_str(), em.CountFrames({"\"code\": 368,"}),
                 em.CountFrames({"\"code\": 370,"}), em.CountFrames({"\"code\": 310,"}),
                 em.CountFrames({"\"code\": 104,"}), em.Command("im-accounts").c_str());
  };
  for (int i = 0; i < 2; ++i) {
    Reader& r = readers[i];
    fs::create_directories(r.dir);
    fs::copy_file(KEELSON_LIBRARY, r.dir / "libKeelson.so");
    std::ofstream(r.dir / "Morvex.ini")
        << "[IPConfig]\r\nServerIP=127.0.0.1\r\n[CFGSYSTEM]\r\nTRACELEVEL=0\r\n";
    std::ofstream(r.dir / "commands").flush();
    CHECK_OR(r.process.Start({FRIENDS_PEER, r.dir.string() + "/", r.name, passwords[i],
                              (r.dir / "commands").string(), r.Events().string()},
                             (r.dir / "log").string()),
             3);
  }
  // Both were started before the first wait, so their start-ups overlap. "ready" comes after a
  // peer's login and the loading of its friends.
  for (Reader& r : readers) {
    const bool ready = r.Saw("ready\n", 150);
    if (!ready) logs();
    CHECK_OR(ready, 4);
  }
  std::printf("alice and bob logged in\n");

  // alice asks bob; bob accepts; alice's answer dialog adds him.
  CHECK_OR(alice.Run("request bob"), 10);
  // The order matters: the peer reports "done accept" even when no dialog is open to click, so the
  // request has to be seen first, and likewise the answer before "answer-ok". The chain stops at
  // the first step that fails.
  bool ok = bob.Saw("request alice") && bob.Run("accept") && alice.Saw("answer bob 1") &&
            alice.Run("answer-ok") &&
            morvex::test::PollUntil(
                [&] { return alice.Nodes().rfind("bob(", 0) == 0 && bob.Nodes().rfind("alice(", 0) == 0; },
                std::chrono::seconds(60), std::chrono::milliseconds(50));
  if (!ok) logs();
  CHECK_OR(ok, 11);
  std::printf("alice and bob are friends: %s / %s\n", alice.Nodes().c_str(), bob.Nodes().c_str());

  // bob turns busy: alice's node shows it, with a notice.
  ok = bob.Run("status 1") && alice.Saw(("notice bob " + std::string("忙碌")).c_str()) &&
       morvex::test::PollUntil([&] { return alice.Nodes().find("/2") != std::string::npos; },
                               std::chrono::seconds(60), std::chrono::milliseconds(50));
  if (!ok) logs();
  CHECK_OR(ok, 12);
  // Only a picture to look at; the result is not checked.
  alice.Run("shot " + (fs::current_path() / "nuvel_friends_e2e_list.png").string());

  // bob removes alice: his list is empty, the server's friend lists too.
  ok = bob.Run("remove alice") && bob.Saw("box ") &&
       morvex::test::PollUntil([&] { return bob.Nodes().empty(); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(50));
  if (!ok) logs();
  CHECK_OR(ok, 13);
  // Each list can hold just the other's name here, so a friendship left on the server would show
  // as one of these two texts.
  const std::string accounts = em.Command("im-accounts");
  CHECK_OR(accounts.find("\"friends\": [\"bob\"]") == std::string::npos &&
               accounts.find("\"friends\": [\"alice\"]") == std::string::npos,
           14);
  std::printf("bob removed alice\n");

  // Both are told before either is waited for, so they end side by side. "done quit" is written
  // before the peer logs out, so it does not mean that the process has ended.
  for (Reader& r : readers) r.Command("quit");
  for (Reader& r : readers) CHECK_OR(r.Saw("done quit"), 40);
  return 0;
}

}  // namespace

// In a network namespace the fixed ports 16000 and 16091 do not clash with those in use outside.
// An exception, such as a failed file copy, becomes 99, which no step uses.
TEST(FriendsE2E, FriendsAndPresence) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] {
              try {
                return FriendsAndPresence();
              } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 99;
              }
            }),
            0);
}
