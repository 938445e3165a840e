#pragma once
// The real Kindler as a user without a desktop session starts it: a program folder with the
// program and its libraries from the build, a home of its own, no Qt platform or desktop named.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kindler/tests/test_env.h"
#include "testing/poll_until.h"
#include "testing/test_files.h"
#include "testing/test_support.h"

namespace kindler::test {

// Links Kindler and its libraries into `programDir` and points HOME at `home`, made here. The
// program's known leaks at exit are left out of the sanitizer's report.
inline void PrepareKindlerProgram(const std::filesystem::path& programDir,
                                  const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  for (const char* f : {"Kindler", "libHawser.so", "libPerchlight.so", "libPlatform.so"})
    fs::create_symlink(fs::path(KINDLER_BIN_DIR) / f, programDir / f);
  fs::create_directories(home);
  SetTestEnv("HOME", home.c_str());
  SetTestEnv("QT_QPA_PLATFORM", nullptr);
  SetTestEnv("XDG_CURRENT_DESKTOP", nullptr);
  SetTestEnv("DESKTOP_SESSION", nullptr);
  SetTestEnv("LSAN_OPTIONS", ("suppressions=" + std::string(KINDLER_LSAN_SUPP)).c_str());
}

// The first shown window whose title matches, once there is one; empty when none came.
inline std::string ShownWindow(const std::string& title, std::chrono::seconds limit) {
  std::string id;
  morvex::test::PollUntil(
      [&] {
        // An X error (a balloon going while xdotool walks the tree) only means looking again.
        const std::string out =
            morvex::test::RunCommand({"xdotool", "search", "--onlyvisible", "--name", title}).output;
        id = out.substr(0, out.find('\n'));
        return !id.empty();
      },
      limit, std::chrono::milliseconds(100));
  return id;
}

// The engine's log in the program folder, headed by its name; empty when the engine wrote none.
inline std::string EngineLog(const std::filesystem::path& programDir) {
  const std::filesystem::path log = programDir / "Data" / "hawser.log";
  if (!std::filesystem::exists(log)) return "";
  return log.string() + ":\n" + morvex::test::ReadWholeFile(log.string()) + "\n";
}

// Kindler registers itself with the desktop once its modules run, a moment after its tray window
// came: true once the desktop's list names it for rivlo: links (`configHome`: $XDG_CONFIG_HOME).
inline bool RegisteredForLinks(const std::filesystem::path& configHome) {
  return morvex::test::PollUntil(
      [&] {
        const std::filesystem::path list = configHome / "mimeapps.list";
        return std::filesystem::exists(list) &&
               morvex::test::ReadWholeFile(list.string()).find("x-scheme-handler/rivlo=kindler.desktop") !=
                   std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
}

// A folder apart from the sandbox, whose path has ASCII letters only, removed at the end: for what
// the peers of a case serve (nginx's settings cannot name a path with a blank), not for the
// program under test.
class PlainFolder {
 public:
  explicit PlainFolder(const std::string& what) {
    std::string name = "/tmp/kindler-" + what + "-XXXXXX";
    if (mkdtemp(name.data())) path_ = name;
  }
  ~PlainFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  PlainFolder(const PlainFolder&) = delete;
  PlainFolder& operator=(const PlainFolder&) = delete;
  // Empty when it could not be made.
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kindler::test
