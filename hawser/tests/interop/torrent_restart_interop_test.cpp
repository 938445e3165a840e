// Downloads of torrents across a restart of the engine, as a host meets them: the engine in
// processes of its own (engine_host), started again in the same program folder, with or without
// a rendezvous server to log in to; torrents by mktorrent announcing to opentracker, and a
// libtorrent seed for the content.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hawser/settings_file.h"
#include "hawser/tests/host_exports.h"
#include "hawser/tests/interop/lt_seed.h"
#include "hawser/tests/interop/opentracker.h"
#include "hawser/tests/interop/sample_content.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

constexpr const char* kServer = "198.51.100.40";   // the rendezvous server, in the namespace
constexpr const char* kTracker = "198.51.100.41";  // opentracker

int Fail(const std::string& what, const std::string& detail = "") {
  std::fprintf(stderr, "FAILED: %s\n%s\n", what.c_str(), detail.c_str());
  return 1;
}

// Lines of engine_host's output that begin with `word` and a space, without them.
std::vector<std::string> Said(const std::string& out, const std::string& word) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(word + " ", 0) == 0) lines.push_back(line.substr(word.size() + 1));
  return lines;
}

class TorrentRestartInterop : public ::testing::Test {
 protected:
  // Runs `body` in a network namespace with the rendezvous emulator and opentracker up; the
  // engine's program folder is `program`.
  template <typename F>
  void InNamespace(F&& body) {
    const int rc = morvex::test::RunInNetNamespace([&]() -> int {
      for (const char* address : {kServer, kTracker})
        if (std::system(("ip addr add " + std::string(address) + "/32 dev lo").c_str()) != 0)
          return Fail("no address", address);
      test::RendezvousEmulator rdv(kServer, 8081);
      if (!rdv.Start()) return Fail("no rendezvous emulator");
      test::Opentracker tracker;
      std::filesystem::create_directories(root_ + "/tracker");
      if (!tracker.Start(root_ + "/tracker", kTracker, {}, 6969)) return Fail("no tracker");
      std::filesystem::create_directories(program_ + "/Download");
      std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so", program_ + "/libHawser.so");
      return body();
    });
    EXPECT_EQ(rc, 0);
  }
  // A torrent of a folder "pack" of two files of random bytes (`seed` chooses them and their
  // names), saved as `torrent`.
  bool MakePack(const std::string& torrent, uint32_t seed) {
    const std::string top = root_ + "/src" + std::to_string(seed) + "/pack";
    std::filesystem::create_directories(top);
    std::filesystem::create_directories(std::filesystem::path(torrent).parent_path());
    std::mt19937 gen(seed);
    for (const char* name : {"a.bin", "b.bin"}) {
      std::string bytes(70000, '\0');
      for (char& c : bytes) c = static_cast<char>(gen());
      morvex::test::WriteWholeFile(top + "/" + std::to_string(seed) + name, bytes);
    }
    return morvex::test::RunCommand({"/usr/bin/mktorrent", "-l", "15", "-a",
                                     "http://" + std::string(kTracker) + ":6969/announce", "-o", torrent,
                                     top})
               .exitCode == 0;
  }
  // One run of the engine: adds `torrents` into the Download folder, logs in, and waits until
  // `listed` downloads are listed. Its output.
  std::string RunEngine(uint32_t listed, const std::vector<std::string>& torrents) {
    std::vector<std::string> argv = {host_test::OwnFolder() + "engine_host",
                                     program_,
                                     kServer,
                                     "torrents",
                                     program_ + "/Download/",
                                     std::to_string(listed)};
    argv.insert(argv.end(), torrents.begin(), torrents.end());
    return morvex::test::RunCommand(argv).output;
  }
  // The download records of the engine's settings file: path and copy name.
  std::vector<std::string> DownloadRecords() {
    CSettingsFile file;
    std::vector<std::string> out;
    if (!file.Open(program_ + "/rivlo.cfg") || !file.ReadHeader() || !file.ReadRecords()) return out;
    std::vector<TaskConfigRecord*> records;
    file.CollectByState(&records, 0);
    for (const TaskConfigRecord* r : records) out.push_back(r->Name());
    file.Close();
    return out;
  }

  morvex::test::TempFolder dir_{"torrent-restart"};
  std::string root_ = dir_.Root().string(), program_ = root_ + "/engine";
};

// Two different torrents both called "pack.torrent", saved into one folder (each with files of
// its own): each keeps a record of its own, so that a restarted engine takes up both.
TEST_F(TorrentRestartInterop, TwoTorrentsSavedIntoOneFolderBothComeBack) {
  InNamespace([&]() -> int {
    const std::string one = root_ + "/mail/pack.torrent", two = root_ + "/web/pack.torrent";
    if (!MakePack(one, 1) || !MakePack(two, 2)) return Fail("mktorrent failed");
    const std::string first = RunEngine(2, {one, two});
    const auto tasks = Said(first, "task");
    if (tasks.size() != 2 || tasks[0] == "0" || tasks[1] == "0") return Fail("not both added", first);
    if (Said(first, "listed") != std::vector<std::string>{"2"}) return Fail("not both listed", first);
    if (DownloadRecords().size() != 2) return Fail("records after the adds", first);

    // Started again, it takes both up from its settings file, and tells the user of nothing.
    const std::string second = RunEngine(2, {});
    if (Said(second, "listed") != std::vector<std::string>{"2"}) return Fail("after the restart", second);
    if (!Said(second, "notice").empty()) return Fail("notices after the restart", second);
    const std::vector<std::string> names = DownloadRecords();
    if (names.size() != 2 || names[0] == names[1]) return Fail("records after the restart");
    return 0;
  });
}

// A torrent the host adds as the engine starts, before it has logged in: the engine's reload of
// its settings file at the login meets the download the host added, and the user hears nothing
// of a second one.
TEST_F(TorrentRestartInterop, ATorrentAddedBeforeTheLoginIsNotAddedAgain) {
  InNamespace([&]() -> int {
    const std::string torrent = root_ + "/mail/film.torrent";
    if (!MakePack(torrent, 3)) return Fail("mktorrent failed");
    const std::string out = RunEngine(1, {torrent});
    const auto tasks = Said(out, "task");
    if (tasks.size() != 1 || tasks[0] == "0") return Fail("not added", out);
    if (Said(out, "listed") != std::vector<std::string>{"1"}) return Fail("listed", out);
    if (!Said(out, "notice").empty()) return Fail("notices", out);
    return 0;
  });
}

// A download that was half done when the engine ended, as a user meets it after starting the
// engine again in the same program folder, the host adding nothing: the engine takes it up from
// its settings file whether or not its own server answers (most users reach none), and finishes
// it byte for byte; one the user had paused comes back paused, fetches nothing until resumed,
// then finishes too.
TEST(TorrentRestartHalfDone, TheDownloadComesBackAndFinishes) {
  struct Case {
    const char* name;
    bool login;  // the rendezvous emulator answers; else every name leads where nobody answers
    bool pause;  // paused by the user, the engine then ended; else the engine killed
  };
  const Case cases[] = {
      {"killed, no server", false, false},
      {"killed, logged in again", true, false},
      {"paused, no server", false, true},
  };
  for (const Case& c : cases) {
    // Each case in a namespace of its own: no tracker or seed remembers the engines of another.
    morvex::test::TempFolder dir("torrent-half-done");
    const std::string root = dir.Root().string();
    const int rc = morvex::test::RunInNetNamespace([&]() -> int {
      if (c.login && std::system(("ip addr add " + std::string(kServer) + "/32 dev lo").c_str()) != 0)
        return Fail("no address", kServer);
      std::unique_ptr<test::RendezvousEmulator> rdv;
      if (c.login) {
        rdv = std::make_unique<test::RendezvousEmulator>(kServer, 8081);
        if (!rdv->Start()) return Fail("no rendezvous emulator");
      }
      const std::string server = c.login ? kServer : "127.0.0.99";
      const std::string content = root + "/content";
      std::map<std::string, std::string> files = test::MakeContent(content);
      files["a.dat"] = test::SampleBytes(1500000, 5);
      morvex::test::WriteWholeFile(content + "/a.dat", files["a.dat"]);
      // The seed sends slowly enough for the engine to end half way.
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the forked child has no other thread yet
      setenv("LT_SEED_UPLOAD_LIMIT", "400000", 1);
      const std::string made = root + "/content.torrent";
      const std::string trackerAddress = "127.0.0.30";
      const uint16_t port = morvex::test::FreeLoopbackPort();
      const std::string url = "http://" + trackerAddress + ":" + std::to_string(port) + "/announce";
      // A fresh seed for each engine: one that found an engine gone waits a minute before it
      // dials that address again.
      auto seed = std::make_unique<test::LibtorrentSeed>();
      const auto startSeed = [&] {
        seed = nullptr;
        seed = std::make_unique<test::LibtorrentSeed>();
        return seed->Start(root, content, "127.0.0.31", 32768, made, url);
      };
      if (!startSeed()) return Fail("no seed", seed->Log());
      test::Opentracker tracker;
      std::filesystem::create_directories(root + "/tracker");
      if (!tracker.Start(root + "/tracker", trackerAddress.c_str(), {seed->HashHex()}, port))
        return Fail("no tracker");
      const std::string host = host_test::OwnFolder() + "engine_host";
      const std::string program = root + "/engine", target = program + "/got/";
      std::filesystem::create_directories(target);
      std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so", program + "/libHawser.so");
      const auto out = [&](const char* name) { return morvex::test::ReadWholeFile(program + "/" + name); };

      morvex::test::ChildProcess first;
      if (c.pause) {
        if (!first.Start({host, program, server, "pause", made, target, "600000"}, program + "/first.out"))
          return Fail("no engine", c.name);
        if (!morvex::test::PollUntil([&] { return first.Exited(); }, std::chrono::seconds(120)) ||
            Said(out("first.out"), "paused").empty())
          return Fail("not paused", out("first.out") + seed->Log());
      } else {
        if (!first.Start({host, program, server, "torrent", made, target}, program + "/first.out"))
          return Fail("no engine", c.name);
        if (!morvex::test::PollUntil(
                [&] {
                  const auto done = Said(out("first.out"), "done");
                  return !done.empty() && std::stoull(done.back()) >= 600000;
                },
                std::chrono::seconds(60)))
          return Fail("no progress", out("first.out") + seed->Log());
        ::kill(first.Pid(), SIGKILL);
        first.Stop();
      }
      const auto firstDone = Said(out("first.out"), c.pause ? "paused" : "done");
      if (firstDone.empty() || std::stoull(firstDone.back()) >= 1500000)
        return Fail("not half way", out("first.out"));

      // A paused download fetches nothing until resumed: its seed may as well be up first.
      if (c.pause && !startSeed()) return Fail("no second seed", c.name);
      morvex::test::ChildProcess second;
      if (!second.Start({host, program, server, "taken", target}, program + "/second.out"))
        return Fail("no second engine", c.name);
      if (!morvex::test::PollUntil([&] { return !Said(out("second.out"), "task").empty(); },
                                   std::chrono::seconds(70)) ||
          Said(out("second.out"), "task") !=
              std::vector<std::string>{Said(out("second.out"), "task").front()} ||
          Said(out("second.out"), "task").front() == "0")
        return Fail(std::string(c.name) + ": the download did not come back", out("second.out"));
      if (!c.pause && !startSeed()) return Fail("no second seed", c.name);
      std::string why = "nothing yet";
      const bool arrived = morvex::test::PollUntil(
          [&] {
            try {
              for (const auto& [name, bytes] : test::FilesUnder(target))
                if (name.find(".rivlo") != std::string::npos) return false;
              return test::ArrivedWhole(files, target, &why, "content");
            } catch (const std::exception&) {
              return false;  // a file renamed under the walk
            }
          },
          std::chrono::seconds(90));
      second.Stop();
      const std::string said = out("second.out");
      if (!arrived) return Fail(std::string(c.name) + ": " + why, said);
      const auto state = Said(said, "state");
      if (state != std::vector<std::string>{c.pause ? "paused" : "running"}) return Fail("run state", said);
      if (c.pause) {
        // While paused it fetched nothing: every "done" line up to the resume tells one figure.
        if (said.find("resumed") == std::string::npos) return Fail("never resumed", said);
        const auto whilePaused = Said(said.substr(0, said.find("resumed")), "done");
        for (const std::string& done : whilePaused)
          if (done != whilePaused.front()) return Fail("fetched while paused", said);
      }
      return 0;
    });
    EXPECT_EQ(rc, 0) << c.name;
  }
}

}  // namespace
}  // namespace hawser
