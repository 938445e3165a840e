#pragma once
// The real Kindler as a user without a desktop session starts it: a program folder with the
// program and its libraries from the build, a home of its own, no Qt platform or desktop named.
#include <filesystem>
#include <string>

#include "kindler/tests/test_env.h"
#include "testing/test_files.h"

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

}  // namespace kindler::test
