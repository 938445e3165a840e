#pragma once
// Two engines on one machine, each in the demo host (testing/accelerator) with a program folder
// of its own, both logged in to the rendezvous emulator; the emulator then sends the second a
// connect order to the first. Needs a network namespace of its own: the emulator takes port
// 8080 and an engine without a NAT tries port 80 first.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "hawser/tests/host_exports.h"
#include "hawser/tests/interop/lt_seed.h"
#include "hawser/tests/interop/opentracker.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"

namespace hawser::test {

// Where the engines find their rendezvous server.
constexpr const char* kPairServer = "127.0.0.1";

// The build's program folder: the caller's own (tests), or bin/ beside it (benchmarks).
inline std::string BuiltProgramFolder() {
  const std::string own = host_test::OwnFolder();
  return std::filesystem::exists(own + "accelerator_demo") ? own : own + "../bin/";
}

class EngineProcess {
 public:
  explicit EngineProcess(std::string folder) : folder_(std::move(folder)) {}
  // `args`: the host's own (a torrent and a folder, or --hash and a path, and options).
  bool Start(const std::vector<std::string>& args) {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(BuiltProgramFolder() + "libHawser.so", folder_ + "/libHawser.so",
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> argv{"/usr/bin/env", "MORVEX_PROGRAM_DIR=" + folder_,
                                  BuiltProgramFolder() + "accelerator_demo", "--rendezvous", kPairServer};
    argv.insert(argv.end(), args.begin(), args.end());
    return child_.Start(argv, Log());
  }
  void Stop() { child_.Stop(); }
  std::string Log() const { return folder_ + "/host.log"; }
  std::string Output() const { return morvex::test::ReadWholeFile(Log()); }
  bool Downloading() const { return Output().find(": downloading ") != std::string::npos; }
  bool Finished() const { return Output().find("\nfinished\n") != std::string::npos; }
  // The info-hash under which the engine shares the file whose path ends in `file` (a finished
  // download of another tracker is shared anew under a hash of its own), or empty.
  std::string SharedHash(const std::string& file) const {
    std::istringstream in(Output());
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string first, hash, path;
      // The path is the rest of the line: a folder's name may have blanks.
      if (!(words >> first >> hash) || !std::getline(words >> std::ws, path)) continue;
      if (first == "sharing" && path.size() >= file.size() &&
          path.compare(path.size() - file.size(), file.size(), file) == 0)
        return hash;
    }
    return "";
  }

 private:
  std::string folder_;
  morvex::test::ChildProcess child_;
};

// "ID@IP:PORT" of each engine that logged in to the emulator, in order of first login.
inline std::vector<std::string> LoggedIn(RendezvousEmulator& emulator) {
  std::istringstream in(emulator.Command("engines"));
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Whether the engine `id` has announced the content `hashHex` to the emulator.
inline bool Published(RendezvousEmulator& emulator, std::string hashHex, const std::string& id) {
  for (char& c : hashHex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string all = emulator.Command("published");
  const size_t at = all.find("\"" + hashHex + "\": [");
  if (at == std::string::npos) return false;
  const size_t end = all.find(']', at);
  return all.substr(at, end - at).find("\"" + id + "\"") != std::string::npos;
}

// Once both engines logged in (the first before the second) and the second has its download
// (a connect order for a task the engine does not have yet is ignored), orders the second to
// dial the first for `hashHex`. The first engine's listen port, or empty with `why` set.
inline std::string OrderSecondToFirst(RendezvousEmulator& emulator, const EngineProcess& second,
                                      const std::string& hashHex, std::string* why) {
  std::vector<std::string> engines;
  if (!morvex::test::PollUntil(
          [&] { return (engines = LoggedIn(emulator)).size() == 2 && second.Downloading(); },
          std::chrono::seconds(30))) {
    *why = "logged in: " + emulator.Command("engines") + "\nsecond engine:\n" + second.Output();
    return "";
  }
  const std::string firstId = engines[0].substr(0, engines[0].find('@'));
  const std::string firstAt = engines[0].substr(engines[0].find('@') + 1);
  const std::string secondAt = engines[1].substr(engines[1].find('@') + 1);
  // The channel shares the listen port's number: the first engine takes TCP there too.
  std::string listen = firstAt.substr(firstAt.find(':') + 1);
  const std::string reply = emulator.Command("order " + hashHex + " " + firstId + " 0 " + kPairServer + " " +
                                             listen + " " + listen + " " + secondAt);
  if (reply != "ok") {
    *why = "the order was refused: " + reply;
    return "";
  }
  return listen;
}

// The whole set-up: a libtorrent seed of `content` found through opentracker, the emulator, the
// first engine downloading from the seed and staying up to share what it got, then the second
// sent to it for one of those shares.
class EnginePair {
 public:
  // `torrent`: the torrent file's name. A single file downloads under it without ".torrent" (so
  // "content.torrent" gives a file "content", which no share takes: it has no extension).
  explicit EnginePair(std::string dir, std::string torrent = "content.torrent")
      : dir_(std::move(dir)), torrent_(std::move(torrent)), first_(dir_ + "/one"), second_(dir_ + "/two") {}

  // Until the first engine has finished its download; false with `why` set.
  bool StartFirst(const std::string& content, uint32_t pieceLength, const std::vector<std::string>& options,
                  std::string* why) {
    const uint16_t port = morvex::test::FreeLoopbackPort();
    const std::string url = "http://127.0.0.30:" + std::to_string(port) + "/announce";
    std::filesystem::create_directories(dir_ + "/tracker");
    if (!seed_.Start(dir_, content, "127.0.0.31", pieceLength, Torrent(), url)) {
      *why = "the libtorrent seed did not come up:\n" + seed_.Log();
      return false;
    }
    if (!tracker_.Start(dir_ + "/tracker", "127.0.0.30", {seed_.HashHex()}, port)) {
      *why = "opentracker did not come up:\n" + tracker_.Log();
      return false;
    }
    if (!emulator_.Start()) {
      *why = "the rendezvous emulator did not come up";
      return false;
    }
    std::vector<std::string> args{"--serve"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {Torrent(), dir_ + "/got1/"});
    if (!first_.Start(args) ||
        !morvex::test::PollUntil([&] { return first_.Finished(); }, std::chrono::seconds(90))) {
      *why = "the first engine did not finish:\n" + first_.Output() + "\nseed:\n" + seed_.Log();
      return false;
    }
    return true;
  }
  // Once the first engine shares the downloaded file whose path ends in `file`, starts the second
  // engine's download of that share by its info-hash into the file path `target` and sends it to
  // the first: the first engine's listen port, or empty with `why` set.
  std::string SendSecond(const std::string& file, const std::vector<std::string>& options,
                         const std::string& target, std::string* why) {
    std::string hash;
    if (!morvex::test::PollUntil([&] { return !(hash = first_.SharedHash(file)).empty(); },
                                 std::chrono::seconds(60))) {
      *why = "the first engine does not share " + file + ":\n" + first_.Output();
      return "";
    }
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--hash", hash, target});
    if (!second_.Start(args)) {
      *why = "the second engine did not start";
      return "";
    }
    return OrderSecondToFirst(emulator_, second_, hash, why);
  }

  std::string Torrent() const { return dir_ + "/" + torrent_; }
  LibtorrentSeed& Seed() { return seed_; }
  EngineProcess& First() { return first_; }
  EngineProcess& Second() { return second_; }
  RendezvousEmulator& Emulator() { return emulator_; }

 private:
  std::string dir_, torrent_;
  Opentracker tracker_;
  LibtorrentSeed seed_;
  RendezvousEmulator emulator_{kPairServer, 8081};
  EngineProcess first_, second_;
};

}  // namespace hawser::test
