/*
 * Keeps one folder per script name and hash of the script's text, so an edited script gets a new
 * folder. A file lock per key makes parallel test processes wait for the one that runs the script.
 * The script fills a temporary folder, which is renamed into place only on success.
 */
#include "testing/fixture_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "testing/build_tree.h"
#include "testing/command.h"
#include "testing/temp_folder.h"

namespace morvex::test {

namespace fs = std::filesystem;

fs::path BuildCacheDir() {
  fs::path dir = BuildPath("test-cache");
  fs::create_directories(dir);
  return dir;
}

fs::path ScriptFixtures(const fs::path& script) {
  const std::string text = ReadWholeFile(script);
  if (text.empty()) throw std::runtime_error("fixture script missing: " + script.string());
  const fs::path base = BuildCacheDir();
  const std::string key = script.stem().string() + "-" + std::to_string(std::hash<std::string>{}(text));
  fs::path done = base / key;
  // Close-on-exec keeps bash from inheriting the descriptor, which would hold the lock beyond the
  // close below.
  int lock = ::open((base / (key + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    throw std::runtime_error("cannot lock the fixture cache in " + base.string());
  }
  std::string failure;
  // The script itself must write done.txt; without it the next call runs the script again.
  if (!fs::exists(done / "done.txt")) {
    const fs::path tmp = base / (key + ".tmp");
    fs::remove_all(tmp);
    const CommandResult made = RunCommand({"bash", script.string(), tmp.string()});
    if (made.exitCode == 0) {
      // A rename cannot replace a folder that has content.
      fs::remove_all(done);
      fs::rename(tmp, done);
    } else {
      fs::remove_all(tmp);
      // The script's output and its errors (already on the test's output) say which tool failed.
      failure = "fixture script failed: " + script.string() + "\n" + made.output;
    }
  }
  ::close(lock);
  if (!failure.empty()) throw std::runtime_error(failure);
  return done;
}

}  // namespace morvex::test
