#pragma once
// A fresh folder per test, removed afterwards; also the engine's folders pointed into it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hawser/engine_utils.h"
#include "testing/virtual_clock.h"

namespace hawser::test {

class TestFolder {
 public:
  TestFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hawser-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "Data");
    std::filesystem::create_directories(root_ / "Download");
  }
  ~TestFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Dir() const { return root_.string() + "/"; }
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }
  // Points the engine's folders here.
  void UseAsEngineFolder() const {
    Engine().libraryFolder = Dir();
    Engine().dataFolder = Dir() + "Data/";
    Engine().downloadFolder = Dir() + "Download/";
  }
  void Write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream f(root_ / rel, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path root_;
};

// Waits in real time, with a generous bound, for something another thread does.
template <typename F>
bool Eventually(F&& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Moves the clock in steps, but only while every thread that waits has a deadline still ahead:
// a thread whose time has come runs first, so time never races past it.
template <typename F>
bool AdvanceWhileWaiting(morvex::test::VirtualClockGuard& clock, F&& done, uint64_t stepMs,
                         uint64_t limitMs) {
  uint64_t start = clock.Now();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (clock.Now() - start >= limitMs || std::chrono::steady_clock::now() > until) return done();
    uint64_t next = 0;
    if (plat::VirtualClock::NextDeadline(&next) && next > clock.Now())
      clock.Advance(std::min<uint64_t>(stepMs, next - clock.Now()));
    else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Runs a command and returns what it printed.
inline std::string RunAndRead(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The fixture script that writes and reads settings files from their layout.
inline std::string CfgScript() { return std::string(HAWSER_TEST_DIR) + "/rivlo_cfg.py"; }

inline void MakeCfg(const TestFolder& dir, const std::string& name, const std::string& specJson) {
  dir.Write(name + ".json", specJson);
  std::string cmd =
      "/usr/bin/python3 " + CfgScript() + " make " + dir.Path(name) + " " + dir.Path(name + ".json");
  if (std::system(cmd.c_str()) != 0) std::abort();
}

inline std::string DumpCfg(const TestFolder& dir, const std::string& name) {
  return RunAndRead("/usr/bin/python3 " + CfgScript() + " dump " + dir.Path(name));
}

}  // namespace hawser::test
