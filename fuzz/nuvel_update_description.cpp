// The update description comes from the update server: its counts, names and versions are
// read, merged into a local description and saved, and whatever module name survives must be
// one plain name inside the update folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "nuvel/reader/update_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static const std::string dir = [] {
    char pattern[] = "/tmp/nuvel-update-fuzz-XXXXXX";
    return std::string(mkdtemp(pattern)) + "/";
  }();
  const std::string file = dir + "verupdtmp.ini";
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  TShakeHandConfig server, local;
  local.modules = {{"Nuvel", "1.9"}, {"Keelson.dll", "1.10"}};
  if (!server.LoadFromFile(file)) return 0;
  if (server.modules.size() > kMaxDescriptionEntries || server.pictures.size() > kMaxDescriptionEntries)
    __builtin_trap();
  MergeServerModules(local, server, nullptr);
  for (const TModuleEntry& m : local.modules) {
    if (!m.updateNeeded) continue;
    if (!IsPlainModuleName(m.ModuleName) || m.ModuleName.find_first_of("\\/:") != std::string::npos ||
        m.ModuleName == "..")
      __builtin_trap();
    // Every version taken compares with itself.
    if (CompareVersions(m.VerNo, m.VerNo) != 0) __builtin_trap();
  }
  local.SaveLocal(dir + "UpdVer10.ini");
  return 0;
}
