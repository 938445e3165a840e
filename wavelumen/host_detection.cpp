/*
 * Finds the host program's path and looks in it for known browser names. HostProgramPath gives the
 * path its ".exe" ending, without which the names searched for by IsBrowserHostPath could not
 * match.
 */
#include "wavelumen/host_detection.h"

#include <cstdlib>

#include "platform/module.h"

namespace wavelumen {

bool IsBrowserHostPath(std::string_view programPath) {
  std::string lower(programPath);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  // The desktop shell hosts web views too; "explore.exe" alone misses its "explorer.exe".
  for (const char* name : {"explore.exe", "explorer.exe", "maxthon.exe", "myie.exe", "max.exe",
                           "ttraveler.exe", "firefox.exe"}) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

std::string HostProgramPath() {
  const char* overridden = std::getenv("MORVEX_HOST_PROGRAM");
  // A variable set to an empty string counts as unset.
  std::string path = overridden && *overridden ? overridden : plat::GetModuleFileName(nullptr);
  // Compares the tail without regard to case: "FIREFOX.EXE" stays as it is, "firefox" becomes
  // "firefox.exe".
  auto ends = [&](std::string_view tail) {
    if (path.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      char c = path[path.size() - tail.size() + i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != tail[i]) return false;
    }
    return true;
  };
  if (!path.empty() && !ends(".exe")) path += ".exe";
  return path;
}

}  // namespace wavelumen
