#pragma once
// What a libtorrent leecher script of the benchmarks printed: "seconds <s>".
#include <cstdio>
#include <string>

#include "testing/command.h"

namespace morvex::bench {

// The leecher's seconds, or -1 (its output then goes to stderr) when it failed.
inline double LeecherSeconds(const morvex::test::CommandResult& r) {
  const size_t at = r.output.find("seconds ");
  if (r.exitCode != 0 || at == std::string::npos) {
    std::fprintf(stderr, "libtorrent leecher: %s\n", r.output.c_str());
    return -1;
  }
  return std::stod(r.output.substr(at + 8));
}

}  // namespace morvex::bench
