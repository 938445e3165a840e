// Extraction of arbitrary bytes as an archive with the update applier's settings: nothing may
// be written outside the extraction folder, and no temporary file may stay behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "freshet/archive/akw_unzip.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path base = fs::temp_directory_path() / ("akw_fuzz_unzip_" + std::to_string(getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "out");
  const fs::path archive = base / "a.zip";
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  {
    akw::TUnZip z;
    z.SetArchiveFile(archive.string());
    z.SetExtractDir((base / "out").string());
    z.UseStoredDirs = true;
    z.CreateStoredDirs = true;
    z.RestoreFileAttr = false;
    z.FileSpec = {"*.*"};
    z.Passwords = {"pw"};
    z.Extract();
  }
  for (const auto& e : fs::directory_iterator(base))
    if (e.path() != archive && e.path() != base / "out") abort();
  for (const auto& e : fs::recursive_directory_iterator(base / "out"))
    if (e.path().string().find(akw::kPartialMarker) != std::string::npos) abort();
  fs::remove_all(base);
  return 0;
}
