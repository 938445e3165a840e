#pragma once
// A libtorrent seed (hawser/tests/lt_seed.py) on its own loopback address.
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace hawser::test {

class LibtorrentSeed {
 public:
  // Seeds `path` (a file, or a folder for a multi-file torrent) on `address`, writing its
  // torrent to `torrent`; with `announce`, through that tracker. False when it did not come up.
  bool Start(const std::string& dir, const std::string& path, const char* address, uint32_t pieceLength,
             const std::string& torrent, const std::string& announce = "") {
    log_ = dir + "/seed-" + address + ".log";
    std::vector<std::string> argv{"/usr/bin/python3",
                                  morvex::test::SourcePath("hawser/tests/lt_seed.py").string(),
                                  path,
                                  torrent,
                                  address,
                                  std::to_string(pieceLength)};
    if (!announce.empty()) argv.push_back(announce);
    if (!child_.Start(argv, log_)) return false;
    return morvex::test::PollUntil([&] { return Parse(); }, std::chrono::seconds(60));
  }
  uint16_t Port() const { return port_; }
  const uint8_t* Hash() const { return hash_; }
  std::string HashHex() const { return hex_; }
  std::string Log() const { return morvex::test::ReadWholeFile(log_); }

 private:
  bool Parse() {
    const std::string out = morvex::test::ReadWholeFile(log_);
    const size_t p = out.find("port "), h = out.find("hash ");
    if (p == std::string::npos || h == std::string::npos || out.size() < h + 45) return false;
    port_ = static_cast<uint16_t>(std::stoi(out.substr(p + 5)));
    hex_ = out.substr(h + 5, 40);
    for (int i = 0; i < 20; ++i)
      hash_[i] = static_cast<uint8_t>(std::stoi(hex_.substr(2 * i, 2), nullptr, 16));
    return port_ != 0;
  }
  morvex::test::ChildProcess child_;
  std::string log_, hex_;
  uint16_t port_ = 0;
  uint8_t hash_[20] = {};
};

}  // namespace hawser::test
