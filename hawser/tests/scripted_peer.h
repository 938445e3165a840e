#pragma once
// A scripted standard peer (hawser/tests/scripted_peer.py) that seeds one file on its own
// loopback address and logs every request it reads.
#include <arpa/inet.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "hawser/tests/connection_fixture.h"
#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

namespace hawser::test {

using morvex::test::PollUntil;
using morvex::test::ReadWholeFile;

struct Request {
  uint32_t piece, offset, length;
};

class ScriptedPeer {
 public:
  bool Start(const std::string& dir, const std::string& file, const std::string& acts, const char* address,
             uint32_t pieceLength) {
    log_ = dir + "/peer.log";
    torrent_ = dir + "/peer.torrent";
    if (!child_.Start({"/usr/bin/python3", morvex::test::SourcePath("hawser/tests/scripted_peer.py").string(),
                       file, std::to_string(pieceLength), address, torrent_,
                       "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/announce", acts},
                      log_))
      return false;
    address_ = address;
    return PollUntil([&] { return Parse(); });
  }
  uint16_t Port() const { return port_; }
  // The content's info-hash.
  const uint8_t* Hash() const { return hash_; }
  const std::string& Torrent() const { return torrent_; }
  uint32_t Address() const { return inet_addr(address_.c_str()); }
  std::string Log() const { return ReadWholeFile(log_); }
  // With the act "gated": the block asked for next (or now) waits until Release, and the peer
  // reads no request meanwhile.
  void Hold() {
    heldFrom_ = Log().size();
    morvex::test::WriteWholeFile(torrent_ + ".hold", "");
  }
  void Release() const { std::filesystem::remove(torrent_ + ".hold"); }
  // Whether a block waits since Hold.
  bool Holding() const { return Log().find("holding ", heldFrom_) != std::string::npos; }
  std::vector<Request> Requests() const {
    std::vector<Request> out;
    // Whole lines only: the peer may be writing the last one, and a line cut short would read
    // as a request of another piece.
    const std::string log = Log();
    std::istringstream in(log.substr(0, log.rfind('\n') + 1));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string word;
      Request r{};
      if (fields >> word && word == "request" && fields >> r.piece >> r.offset >> r.length) out.push_back(r);
    }
    return out;
  }

 private:
  bool Parse() {
    const std::string out = ReadWholeFile(log_);
    const size_t p = out.find("port "), h = out.find("hash ");
    if (p == std::string::npos || h == std::string::npos || out.size() < h + 45) return false;
    port_ = static_cast<uint16_t>(std::stoi(out.substr(p + 5)));
    for (int i = 0; i < 20; ++i)
      hash_[i] = static_cast<uint8_t>(std::stoi(out.substr(h + 5 + 2 * i, 2), nullptr, 16));
    return port_ != 0;
  }
  morvex::test::ChildProcess child_;
  std::string log_, torrent_, address_;
  uint16_t port_ = 0;
  uint8_t hash_[20] = {};
  size_t heldFrom_ = 0;
};

}  // namespace hawser::test
