#pragma once
// A process's memory, for benchmarks that print it beside their ratio.
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace morvex::test {

// A memory line of /proc/<pid>/status ("VmRSS", "RssFile", "RssAnon"...) in KiB; -1 when /proc
// cannot say.
inline long StatusKiB(const std::string& pid, const std::string& field) {
  std::ifstream f("/proc/" + pid + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(f, line);)
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

inline long ResidentKiBOf(pid_t pid, const std::string& field = "VmRSS") {
  return StatusKiB(std::to_string(pid), field);
}

// Resident memory of this process now, in KiB; -1 when /proc cannot say.
inline long ResidentKiB() { return StatusKiB("self", "VmRSS"); }

// The most resident memory so far, in KiB.
inline long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace morvex::test
