#pragma once
// A CPU load beside a benchmark, as on a desktop that compiles or plays video: one stress-ng
// worker per core the benchmark may run on, pinned to those cores, so that every thread of the
// benchmark competes for the core it gets.
#include <string>

#include "testing/command.h"

namespace morvex::test {

class CpuLoad {
 public:
  CpuLoad();
  // Starts the workers and waits until they run; false when stress-ng or taskset is missing or
  // the workers did not come up.
  bool Start();
  // Ends stress-ng by its process id, its workers with it.
  void Stop() { process_.Stop(); }
  // The cores the calling process may run on, as taskset writes them ("6,7"), and their count.
  const std::string& Cores() const { return cores_; }
  int CoreCount() const { return count_; }

 private:
  std::string cores_;
  int count_ = 0;
  ChildProcess process_;
};

}  // namespace morvex::test
