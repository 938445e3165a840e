#pragma once
// A fresh folder per test, removed afterwards; also the engine's folders pointed into it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "hawser/engine_utils.h"
#include "platform/files.h"
#include "testing/command.h"
#include "testing/poll_until.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"
#include "testing/virtual_clock.h"

namespace hawser::test {

// The engine's form of a native path: its texts are GBK, the file system's names UTF-8 (a test
// folder's parent has Chinese letters).
inline std::string StoredPath(const std::string& native) {
  std::string gbk;
  if (!plat::FromNativePath(native, gbk)) std::abort();
  return gbk;
}

class TestFolder {
 public:
  TestFolder() {
    std::filesystem::create_directories(folder_.Path("Data"));
    std::filesystem::create_directories(folder_.Path("Download"));
  }
  std::string Dir() const { return folder_.Dir(); }
  std::string Path(const std::string& rel) const { return folder_.Path(rel).string(); }
  // The same paths as the engine is handed them.
  std::string StoredDir() const { return StoredPath(Dir()); }
  std::string Stored(const std::string& rel) const { return StoredPath(Path(rel)); }
  // Points the engine's folders here.
  void UseAsEngineFolder() const {
    Engine().libraryFolder = StoredDir();
    Engine().dataFolder = StoredDir() + "Data/";
    Engine().downloadFolder = StoredDir() + "Download/";
  }
  void Write(const std::string& rel, const std::string& bytes) const { folder_.WriteFile(rel, bytes); }
  std::string Read(const std::string& rel) const { return morvex::test::ReadWholeFile(folder_.Path(rel)); }

 private:
  morvex::test::TempFolder folder_{"hawser"};
};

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

// The fixture script that writes and reads settings files from their layout.
inline std::string CfgScript() { return std::string(HAWSER_TEST_DIR) + "/rivlo_cfg.py"; }

inline void MakeCfg(const TestFolder& dir, const std::string& name, const std::string& specJson) {
  dir.Write(name + ".json", specJson);
  if (morvex::test::RunCommand(
          {"/usr/bin/python3", CfgScript(), "make", dir.Path(name), dir.Path(name + ".json")})
          .exitCode != 0)
    std::abort();
}

inline std::string DumpCfg(const TestFolder& dir, const std::string& name) {
  return morvex::test::RunCommand({"/usr/bin/python3", CfgScript(), "dump", dir.Path(name)}).output;
}

}  // namespace hawser::test
