#pragma once
// A throw-away folder for one test: program folder, registry folder, runtime folder and temporary
// folder all inside it, and the environment pointed at them (MORVEX_PROGRAM_DIR,
// MORVEX_REGISTRY_DIR, MORVEX_RUNTIME_DIR, TMPDIR, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_DESKTOP_DIR) for as long as the object lives; the earlier environment comes back and the
// folder is removed at the end. A test that needs only a folder takes a TempFolder.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/temp_folder.h"

namespace morvex::test {

class Sandbox {
 public:
  Sandbox() : Sandbox(std::filesystem::path()) {}
  // Made in `under` (the temporary folder when empty).
  explicit Sandbox(const std::filesystem::path& under);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& Root() const { return folder_.Root(); }
  std::filesystem::path ProgramDir() const { return Root() / "bin"; }
  std::filesystem::path RegistryDir() const { return Root() / "registry"; }
  std::filesystem::path RuntimeDir() const { return Root() / "run"; }
  std::filesystem::path TempDir() const { return Root() / "tmp"; }
  // A path inside the sandbox ('/'-separated relative text).
  std::filesystem::path Path(std::string_view relative) const { return folder_.Path(relative); }

  // Writes a file (creating its folders) and reads one back; paths relative to the root.
  void WriteFile(std::string_view relative, std::string_view bytes) const {
    folder_.WriteFile(relative, bytes);
  }
  std::string ReadFile(std::string_view relative) const { return folder_.ReadFile(relative); }
  // Copies a file (a built library, a sample) into the program folder under a new name.
  void InstallProgramFile(const std::filesystem::path& source, std::string_view name) const;

 private:
  void SetEnv(const char* name, const std::string& value);

  TempFolder folder_;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> savedEnv_;
};

}  // namespace morvex::test
