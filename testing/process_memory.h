#pragma once
// This process's memory, for benchmarks that print it beside their ratio.
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace morvex::test {

// Resident memory now, in KiB; -1 when /proc cannot say.
inline long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The most resident memory so far, in KiB.
inline long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace morvex::test
