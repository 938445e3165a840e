#pragma once
// Reading what a running tunnel_peer (lanyard/tests/tunnel_peer.cpp) wrote to its log: where the
// server saw it and its closing RESULT line. A line counts only once it is complete.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/poll_until.h"
#include "testing/temp_folder.h"

namespace morvex::test {

// The fields of the "RESULT" line (name, peer, state, open, path, offset, sent, received,
// contacted); empty until the line is there.
inline std::map<std::string, std::string> TunnelPeerResult(const std::string& log) {
  std::map<std::string, std::string> out;
  const size_t at = log.rfind("RESULT ");
  if (at == std::string::npos || log.find('\n', at) == std::string::npos) return out;
  std::istringstream line(log.substr(at + 7, log.find('\n', at) - at - 7));
  std::string word;
  while (line >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

// Where the server saw the peer's server link ("seen as a.b.c.d:p"); empty until known.
inline std::string TunnelPeerSeenAs(const std::string& log) {
  const size_t at = log.find("seen as ");
  if (at == std::string::npos || log.find('\n', at) == std::string::npos) return {};
  return log.substr(at + 8, log.find('\n', at) - at - 8);
}

// The start of a command line that runs a tunnel_peer with `folder` (made here) as its program
// folder, where its layer keeps its server list: inside the test's own temporary folder, so that
// a peer the test ends leaves nothing behind.
inline std::vector<std::string> TunnelPeerFolderPrefix(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  return {"/usr/bin/env", "MORVEX_PROGRAM_DIR=" + folder.string()};
}

}  // namespace morvex::test
