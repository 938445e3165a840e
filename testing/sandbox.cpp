/*
 * Builds a private folder tree for a test and points the process environment into it. Each
 * variable's earlier state is saved as it is replaced, and the destructor puts them back before
 * the folder_ member removes the tree.
 */
#include "testing/sandbox.h"

#include <stdlib.h>

namespace morvex::test {

Sandbox::Sandbox(const std::filesystem::path& under) : folder_("morvex-sandbox", under) {
  for (const auto& dir :
       {ProgramDir(), RegistryDir(), RuntimeDir(), TempDir(), Path("config"), Path("data"), Path("desktop")})
    std::filesystem::create_directories(dir);
  // Replaces the mode outright, so the runtime folder is 0700 whatever the umask left.
  std::filesystem::permissions(RuntimeDir(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  SetEnv("MORVEX_PROGRAM_DIR", ProgramDir().string());
  SetEnv("MORVEX_REGISTRY_DIR", RegistryDir().string());
  SetEnv("MORVEX_RUNTIME_DIR", RuntimeDir().string());
  SetEnv("TMPDIR", TempDir().string());
  SetEnv("XDG_CONFIG_HOME", Path("config").string());
  SetEnv("XDG_DATA_HOME", Path("data").string());
  SetEnv("XDG_DESKTOP_DIR", Path("desktop").string());
}

Sandbox::~Sandbox() {
  // Newest first, so a name set twice ends with its earliest value.
  for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
    if (it->second.first)
      setenv(it->first.c_str(), it->second.second.c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
}

void Sandbox::SetEnv(const char* name, const std::string& value) {
  const char* old = getenv(name);
  // Copied before setenv, which may invalidate `old`; the flag tells an unset variable from an
  // empty one.
  savedEnv_.push_back({name, {old != nullptr, old ? old : ""}});
  setenv(name, value.c_str(), 1);
}

void Sandbox::InstallProgramFile(const std::filesystem::path& source, std::string_view name) const {
  std::filesystem::copy_file(source, ProgramDir() / name, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace morvex::test
