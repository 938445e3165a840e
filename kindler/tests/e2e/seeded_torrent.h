#pragma once
// A torrent as a user downloads one: a libtorrent seed of the content, found through opentracker,
// each on a loopback address of its own inside the case's network namespace.
#include <chrono>
#include <filesystem>
#include <string>

#include "hawser/tests/interop/lt_seed.h"
#include "testing/command.h"
#include "testing/loopback.h"
#include "testing/poll_until.h"
#include "testing/test_files.h"

namespace kindler::test {

class SeededTorrent {
 public:
  static constexpr const char* kTrackerAddress = "127.0.0.50";
  static constexpr const char* kSeedAddress = "127.0.0.51";

  // Seeds `content` (a file, or a folder for several files) and writes its torrent to `torrent`;
  // the tracker's files go into `dir`. True once the tracker hands the seed to whoever asks.
  bool Start(const std::filesystem::path& dir, const std::filesystem::path& content,
             const std::filesystem::path& torrent) {
    dir_ = dir;
    std::filesystem::create_directories(dir);
    const uint16_t port = morvex::test::FreeLoopbackPort();
    const std::string announce =
        "http://" + std::string(kTrackerAddress) + ":" + std::to_string(port) + "/announce";
    return seed_.Start(dir.string(), content.string(), kSeedAddress, 32768, torrent.string(), announce) &&
           StartTracker(seed_.HashHex(), port);
  }

  std::string Log() const {
    return "seed:\n" + seed_.Log() + "\ntracker:\n" +
           morvex::test::ReadWholeFile((dir_ / "tracker.log").string());
  }

 private:
  // Opentracker serving `hash` on `port`, once it lists the seed.
  bool StartTracker(const std::string& hash, uint16_t port) {
    const std::filesystem::path dir = dir_ / "tracker";
    std::filesystem::create_directories(dir);
    morvex::test::WriteWholeFile(dir / "whitelist", hash + "\n");
    // It reads its list inside its chroot, after dropping to the unprivileged user.
    std::filesystem::permissions(dir,
                                 std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(dir / "whitelist", std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    if (!tracker_.Start({"/usr/bin/opentracker", "-i", kTrackerAddress, "-p", std::to_string(port), "-P",
                         std::to_string(port), "-d", dir.string(), "-w", "/whitelist"},
                        (dir_ / "tracker.log").string()))
      return false;
    std::string escaped;
    for (size_t i = 0; i < hash.size(); i += 2) escaped += "%" + hash.substr(i, 2);
    // An announce from port 1, where nobody listens, is answered with the seed once the tracker
    // has read its list and heard the seed.
    const std::string probe = "http://" + std::string(kTrackerAddress) + ":" + std::to_string(port) +
                              "/announce?info_hash=" + escaped +
                              "&peer_id=-PR0001-000000000000&port=1&uploaded=0&downloaded=0&left=1&compact=1";
    return morvex::test::PollUntil(
        [&] {
          const std::string reply = morvex::test::RunCommand({"curl", "-s", "--max-time", "2", probe}).output;
          return reply.find("5:peers") != std::string::npos && reply.find("5:peers0:") == std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200));
  }

  std::filesystem::path dir_;
  hawser::test::LibtorrentSeed seed_;
  morvex::test::ChildProcess tracker_;
};

}  // namespace kindler::test
