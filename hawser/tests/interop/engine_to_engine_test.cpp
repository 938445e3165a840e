// Two engines, each in a host process of its own: the first downloads a torrent from a
// libtorrent seed and stays up; being of another tracker, the finished download leaves its task
// list and each of its files is shared anew under an info-hash of the engine's own. The second,
// sent to it by a connect order from the rendezvous server, fetches one of those files knowing
// only its share's info-hash (the metainfo comes from the first engine), served at the first
// engine's paced upload rate. A libtorrent client that asks the finished engine for the torrent
// is never unchoked and gets nothing. The second engine's finished download, of our own tracker,
// seeds itself and announces so to the server. Everything runs in a network namespace of its own (port 8080
// for the server, port 80 for the first engine).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hawser/tests/files_fixture.h"
#include "hawser/tests/interop/engine_pair.h"
#include "hawser/tests/interop/sample_content.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;

using test::EngineProcess;
using test::kPairServer;

constexpr uint32_t kPieceLength = 32768;

// One line of lt_watch_peer.py: a libtorrent client on `address` dialling `peer` and watching
// it for `seconds` from the moment it wants the peer's pieces.
std::string WatchPeer(const std::string& dir, const std::string& torrent, const std::string& address,
                      const std::string& peer, const char* seconds) {
  const auto r = morvex::test::RunCommand({"/usr/bin/python3",
                                           morvex::test::SourcePath("hawser/tests/lt_watch_peer.py").string(),
                                           torrent, dir + "/watch-" + address, address, peer, seconds});
  return r.output;
}

// Returns 0, or the step that failed (its cause on standard error).
int SecondEngineFetchesFromTheFirst(const std::string& dir) {
  const std::map<std::string, std::string> files = test::MakeContent(dir + "/content");
  test::EnginePair engines(dir);
  std::string why;
  if (!engines.StartFirst(dir + "/content", kPieceLength, {}, &why)) {
    fprintf(stderr, "%s\n", why.c_str());
    return 10;
  }
  const std::string listen = engines.SendSecond("/a.dat", {"--serve"}, dir + "/got2/a.dat", &why);
  if (listen.empty()) {
    fprintf(stderr, "%s\n", why.c_str());
    return 11;
  }
  const EngineProcess& first = engines.First();
  const EngineProcess& second = engines.Second();
  const std::string torrent = engines.Torrent();
  if (!PollUntil([&] { return second.Finished(); }, std::chrono::seconds(120))) {
    fprintf(stderr, "second engine:\n%s\nfirst engine:\n%s\n", second.Output().c_str(),
            first.Output().c_str());
    return 12;
  }
  if (!PollUntil([&] { return ReadWholeFile(dir + "/got2/a.dat") == files.at("a.dat"); },
                 std::chrono::seconds(10))) {
    fprintf(stderr, "the second engine's a.dat differs from the content\n");
    return 13;
  }

  // The second engine's download names our own tracker: once finished it seeds itself and
  // announces so to the server.
  const std::vector<std::string> ids = test::LoggedIn(engines.Emulator());
  const std::string secondId = ids.size() == 2 ? ids[1].substr(0, ids[1].find('@')) : "";
  const std::string shareHash = first.SharedHash("/a.dat");
  if (!PollUntil([&] { return test::Published(engines.Emulator(), shareHash, secondId); },
                 std::chrono::seconds(30))) {
    fprintf(stderr, "the second engine did not announce %s: %s\nsecond engine:\n%s\n", shareHash.c_str(),
            engines.Emulator().Command("published").c_str(), second.Output().c_str());
    return 15;
  }

  // A standard peer at the finished engine, asking for the torrent the engine downloaded: it is
  // never unchoked and gets nothing (the engine no longer holds that torrent, so it may not even
  // be let in; the shares' own info-hashes are no standard torrent's).
  const std::string atEngine =
      WatchPeer(dir, torrent, "127.0.0.33", std::string(kPairServer) + ":" + listen, "6");
  if (atEngine.find("unchoked 0 payload 0") == std::string::npos) {
    fprintf(stderr, "libtorrent at the engine: %s\n", atEngine.c_str());
    return 14;
  }
  return 0;
}

TEST(EngineToEngineTest, ASecondEngineFetchesByInfoHashFromAFinishedOneAndLibtorrentStaysChoked) {
  test::TempDir dir;
  EXPECT_EQ(morvex::test::RunInNetNamespace([&] { return SecondEngineFetchesFromTheFirst(dir.path()); }), 0);
}

// A single-file torrent of another tracker: the finished file, named after the torrent file,
// leaves the task list and is shared anew; the second engine fetches it by that share's hash.
int SingleFileIsSharedAnew(const std::string& dir) {
  std::string content(300000, '\0');
  uint32_t x = 7;
  for (char& c : content) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  morvex::test::WriteWholeFile(dir + "/served.dat", content);
  test::EnginePair engines(dir, "served.dat.torrent");
  std::string why;
  if (!engines.StartFirst(dir + "/served.dat", kPieceLength, {}, &why)) {
    fprintf(stderr, "%s\n", why.c_str());
    return 10;
  }
  if (!PollUntil([&] { return ReadWholeFile(dir + "/got1/served.dat") == content; },
                 std::chrono::seconds(10))) {
    fprintf(stderr, "the first engine's download differs from the content\n");
    return 11;
  }
  if (engines.SendSecond("/got1/served.dat", {}, dir + "/got2/served.dat", &why).empty()) {
    fprintf(stderr, "%s\n", why.c_str());
    return 12;
  }
  if (!PollUntil([&] { return engines.Second().Finished(); }, std::chrono::seconds(120)) ||
      !PollUntil([&] { return ReadWholeFile(dir + "/got2/served.dat") == content; },
                 std::chrono::seconds(10))) {
    fprintf(stderr, "second engine:\n%s\nfirst engine:\n%s\n", engines.Second().Output().c_str(),
            engines.First().Output().c_str());
    return 13;
  }
  return 0;
}

TEST(EngineToEngineTest, AFinishedSingleFileIsSharedAnewAndFetchedByItsShare) {
  test::TempDir dir;
  EXPECT_EQ(morvex::test::RunInNetNamespace([&] { return SingleFileIsSharedAnew(dir.path()); }), 0);
}

}  // namespace
}  // namespace hawser
