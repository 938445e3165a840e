/*
 * Builds and runs the accelerator's command line from a registry path and a page's link.
 * LaunchAccelerator takes its arguments from LaunchArguments, which checks the link with IsVodLink
 * before it looks at the program file, so no process is created unless both pass. The reconnect
 * backoff is independent of this.
 */
#include "wavelumen/accelerator_launch.h"

#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace wavelumen {

bool IsVodLink(std::string_view link) {
  const std::size_t bar = link.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar > 255) return false;
  for (std::size_t i = 0; i < bar; ++i) {
    const auto c = static_cast<unsigned char>(link[i]);
    if (c < 0x20 || c == 0x7F || c == '"') return false;
  }
  // The name ends at the first '|', so a second one falls into this part and fails the digit
  // check.
  const std::string_view hash = link.substr(bar + 1);
  if (hash.size() != 40) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string ReadInstallFile() {
  plat::HKEY key = nullptr;
  if (plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\rivlo\\install\\", 0, plat::KEY_QUERY_VALUE,
                         &key) != ERROR_SUCCESS)
    return {};
  std::string path;
  uint32_t type = 0;
  const plat::LONG err = plat::RegQueryValueEx(key, "installFile", &type, path);
  plat::RegCloseKey(key);
  if (err != ERROR_SUCCESS || type != plat::REG_SZ) return {};
  // Registry strings may be stored with their terminating NUL, which would otherwise stay in the
  // path.
  if (auto nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
  return path;
}

std::optional<std::vector<std::string>> LaunchArguments(const std::string& installFile,
                                                        const std::string& link, std::string& why) {
  if (!IsVodLink(link)) {
    why = "not a link of the form name|hash";
    return std::nullopt;
  }
  if (installFile.empty() || installFile.find('"') != std::string::npos || !plat::FileExists(installFile)) {
    why = "no accelerator program at \"" + installFile + "\"";
    return std::nullopt;
  }
  return std::vector<std::string>{installFile, "-weburl", link};
}

uint32_t LaunchAccelerator(const std::string& installFile, const std::string& link, std::string& why) {
  auto args = LaunchArguments(installFile, link, why);
  if (!args) return 0;
  std::string line;
  for (const auto& arg : *args) {
    if (!line.empty()) line += ' ';
    // Quotes are added without escaping, which relies on LaunchArguments having refused any '"' in
    // the path or link.
    line += '"' + arg + '"';
  }
  const uint32_t pid = plat::CreateProcess(installFile, line, "");
  if (!pid) why = "the accelerator did not start";
  return pid;
}

uint32_t CReconnectBackoff::NextDelayMs() {
  const uint32_t delay = next_;
  // Successive calls return 1000, 2000, 4000, 8000 and then 8000 until Reset.
  next_ = next_ >= kLastMs ? kLastMs : next_ * 2;
  return delay;
}

}  // namespace wavelumen
