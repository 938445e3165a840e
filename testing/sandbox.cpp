#include "testing/sandbox.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace morvex::test {

Sandbox::Sandbox() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string tmpl = (base / "morvex-sandbox-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("sandbox: mkdtemp failed");
  root_ = buf.data();
  for (const auto& dir :
       {ProgramDir(), RegistryDir(), RuntimeDir(), TempDir(), Path("config"), Path("data"), Path("desktop")})
    std::filesystem::create_directories(dir);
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
  for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
    if (it->second.first)
      setenv(it->first.c_str(), it->second.second.c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void Sandbox::SetEnv(const char* name, const std::string& value) {
  const char* old = getenv(name);
  savedEnv_.push_back({name, {old != nullptr, old ? old : ""}});
  setenv(name, value.c_str(), 1);
}

void Sandbox::WriteFile(std::string_view relative, std::string_view bytes) const {
  std::filesystem::path p = Path(relative);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("sandbox: cannot write " + p.string());
}

std::string Sandbox::ReadFile(std::string_view relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  if (!in) throw std::runtime_error("sandbox: cannot read " + Path(relative).string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Sandbox::InstallProgramFile(const std::filesystem::path& source, std::string_view name) const {
  std::filesystem::copy_file(source, ProgramDir() / name, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace morvex::test
