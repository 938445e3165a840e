// Two engines, each in a host process of its own: the first downloads a torrent from a
// libtorrent seed and stays up; the second, sent to it by a connect order from the rendezvous
// server, fetches the same content knowing only its info-hash (the metainfo comes from the first
// engine), served at the first engine's paced upload rate. A libtorrent client at the finished
// engine is kept choked. Everything runs in a network namespace of its own (port 8080 for the
// server, port 80 for the first engine).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hawser/tests/files_fixture.h"
#include "hawser/tests/host_exports.h"
#include "hawser/tests/interop/lt_seed.h"
#include "hawser/tests/interop/opentracker.h"
#include "hawser/tests/interop/sample_content.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;

constexpr uint32_t kPieceLength = 32768;
constexpr const char* kServer = "127.0.0.1";
constexpr uint16_t kControlPort = 8081;

// The demo host (testing/accelerator) running one engine from a program folder of its own.
class EngineProcess {
 public:
  explicit EngineProcess(std::string folder) : folder_(std::move(folder)) {}
  bool Start(const std::vector<std::string>& args) {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(host_test::OwnFolder() + "libHawser.so", folder_ + "/libHawser.so",
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> argv{"/usr/bin/env", "MORVEX_PROGRAM_DIR=" + folder_,
                                  host_test::OwnFolder() + "accelerator_demo", "--rendezvous", kServer};
    argv.insert(argv.end(), args.begin(), args.end());
    return child_.Start(argv, Log());
  }
  std::string Log() const { return folder_ + "/host.log"; }
  std::string Output() const { return ReadWholeFile(Log()); }
  bool Downloading() const { return Output().find(": downloading ") != std::string::npos; }
  bool Finished() const { return Output().find("\nfinished\n") != std::string::npos; }

 private:
  std::string folder_;
  morvex::test::ChildProcess child_;
};

// "ID@IP:PORT" of each engine that logged in to the emulator, in order of first login.
std::vector<std::string> LoggedIn(test::RendezvousEmulator& emulator) {
  std::istringstream in(emulator.Command("engines"));
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One line of lt_watch_peer.py: a libtorrent client on `address` dialling `peer` for a while.
std::string WatchPeer(const std::string& dir, const std::string& torrent, const std::string& address,
                      const std::string& peer) {
  const auto r = morvex::test::RunCommand({"/usr/bin/python3",
                                           morvex::test::SourcePath("hawser/tests/lt_watch_peer.py").string(),
                                           torrent, dir + "/watch-" + address, address, peer, "6"});
  return r.output;
}

// Returns 0, or the step that failed (its cause on standard error).
int SecondEngineFetchesFromTheFirst(const std::string& dir) {
  const std::map<std::string, std::string> files = test::MakeContent(dir + "/content");
  const std::string torrent = dir + "/content.torrent";
  test::Opentracker tracker;
  test::LibtorrentSeed seed;
  const uint16_t port = morvex::test::FreeLoopbackPort();
  const std::string url = "http://127.0.0.30:" + std::to_string(port) + "/announce";
  if (!seed.Start(dir, dir + "/content", "127.0.0.31", kPieceLength, torrent, url)) return 10;
  std::filesystem::create_directories(dir + "/tracker");
  if (!tracker.Start(dir + "/tracker", "127.0.0.30", {seed.HashHex()}, port)) return 11;
  test::RendezvousEmulator emulator(kServer, kControlPort);
  if (!emulator.Start()) return 12;

  EngineProcess first(dir + "/one"), second(dir + "/two");
  if (!first.Start({"--serve", torrent, dir + "/got1/"})) return 13;
  if (!PollUntil([&] { return first.Finished(); }, std::chrono::seconds(90))) {
    fprintf(stderr, "first engine:\n%s\nseed:\n%s\n", first.Output().c_str(), seed.Log().c_str());
    return 14;
  }
  if (!second.Start({"--hash", seed.HashHex(), dir + "/got2/"})) return 15;
  // The first engine logged in first; the second once it started. A connect order for a task
  // the engine does not have yet is ignored.
  std::vector<std::string> engines;
  if (!PollUntil([&] { return (engines = LoggedIn(emulator)).size() == 2 && second.Downloading(); },
                 std::chrono::seconds(30))) {
    fprintf(stderr, "logged in: %s\n", emulator.Command("engines").c_str());
    return 16;
  }
  const std::string firstId = engines[0].substr(0, engines[0].find('@'));
  const std::string firstAt = engines[0].substr(engines[0].find('@') + 1);
  const std::string secondAt = engines[1].substr(engines[1].find('@') + 1);
  // The channel shares the listen port's number: the first engine takes TCP there too.
  const std::string listen = firstAt.substr(firstAt.find(':') + 1);
  if (emulator.Command("order " + seed.HashHex() + " " + firstId + " 0 " + kServer + " " + listen + " " +
                       listen + " " + secondAt) != "ok")
    return 17;
  if (!PollUntil([&] { return second.Finished(); }, std::chrono::seconds(120))) {
    fprintf(stderr, "second engine:\n%s\nfirst engine:\n%s\n", second.Output().c_str(),
            first.Output().c_str());
    return 18;
  }
  std::string why;
  if (!PollUntil([&] { return test::ArrivedWhole(files, dir + "/got2", &why); }, std::chrono::seconds(10))) {
    fprintf(stderr, "the second engine's files: %s\n", why.c_str());
    return 19;
  }

  // A standard peer at the finished engine: it wants what the engine has and gets nothing.
  const std::string atEngine = WatchPeer(dir, torrent, "127.0.0.33", std::string(kServer) + ":" + listen);
  if (atEngine.find("connected 1 interested 1 unchoked 0 payload 0") == std::string::npos) {
    fprintf(stderr, "libtorrent at the engine: %s\n", atEngine.c_str());
    return 20;
  }
  // The same client at the libtorrent seed is unchoked and served: the watch can see both.
  const std::string atSeed =
      WatchPeer(dir, torrent, "127.0.0.34", "127.0.0.31:" + std::to_string(seed.Port()));
  if (atSeed.find("unchoked 1 payload ") == std::string::npos ||
      atSeed.find("payload 0\n") != std::string::npos) {
    fprintf(stderr, "libtorrent at the seed: %s\n", atSeed.c_str());
    return 21;
  }
  return 0;
}

TEST(EngineToEngineTest, ASecondEngineFetchesByInfoHashFromAFinishedOneAndLibtorrentStaysChoked) {
  test::TempDir dir;
  EXPECT_EQ(morvex::test::RunInNetNamespace([&] { return SecondEngineFetchesFromTheFirst(dir.path()); }), 0);
}

}  // namespace
}  // namespace hawser
