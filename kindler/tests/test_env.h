#pragma once
// The environment the programs and tools under test read (HOME, the desktop, the display). Tests
// change it before they start threads or programs of their own; null removes a variable.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kindler::test {

inline void SetTestEnv(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe): no thread of the test reads it meanwhile
  else
    unsetenv(name);  // NOLINT(concurrency-mt-unsafe): as above
}

// xdg-utils (xdg-open, xdg-mime) split their lists of folders at blanks: a desktop whose data and
// config folders lie under a name with a blank finds no handler there. For as long as it lives,
// the sandbox's "data" and "config" are named to the desktop through a link without a blank; the
// program folder keeps its own name.
class DesktopFoldersWithoutBlanks {
 public:
  explicit DesktopFoldersWithoutBlanks(const std::filesystem::path& sandboxRoot) {
    static std::atomic<int> count{0};
    alias_ = std::filesystem::path("/tmp") /
             ("kindler-xdg-" + std::to_string(getpid()) + "-" + std::to_string(count.fetch_add(1)));
    std::error_code ec;
    std::filesystem::remove(alias_, ec);
    std::filesystem::create_directory_symlink(sandboxRoot, alias_);
    SetTestEnv("XDG_DATA_HOME", (alias_ / "data").c_str());
    SetTestEnv("XDG_CONFIG_HOME", (alias_ / "config").c_str());
  }
  ~DesktopFoldersWithoutBlanks() {
    std::error_code ec;
    std::filesystem::remove(alias_, ec);
  }
  DesktopFoldersWithoutBlanks(const DesktopFoldersWithoutBlanks&) = delete;
  DesktopFoldersWithoutBlanks& operator=(const DesktopFoldersWithoutBlanks&) = delete;

 private:
  std::filesystem::path alias_;
};

}  // namespace kindler::test
