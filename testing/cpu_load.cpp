#include "testing/cpu_load.h"

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace morvex::test {

namespace {

// Processes of the group `leader` leads, the leader left out.
int GroupMembers(pid_t leader) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    // pid (comm) state ppid pgrp ...: the name may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == leader && std::stol(name) != leader) ++n;
  }
  return n;
}

}  // namespace

CpuLoad::CpuLoad() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (!cores_.empty()) cores_ += ',';
    cores_ += std::to_string(cpu);
    ++count_;
  }
}

bool CpuLoad::Start() {
  const std::string taskset = FindProgram("taskset"), stress = FindProgram("stress-ng");
  if (taskset.empty() || stress.empty() || count_ == 0) return false;
  // The time-out only ends a load whose benchmark died without stopping it.
  if (!process_.Start(
          {taskset, "-c", cores_, stress, "--cpu", std::to_string(count_), "--quiet", "--timeout", "600"},
          "/dev/null"))
    return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (GroupMembers(process_.Pid()) < count_) {
    if (process_.Exited() || std::chrono::steady_clock::now() > until) {
      process_.Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Each worker has had its first time slices: the cores are taken when the benchmark goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return true;
}

}  // namespace morvex::test
