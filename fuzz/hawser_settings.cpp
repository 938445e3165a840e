// "rivlo.cfg" as read at start-up: header, records, purge, and the rewrite.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hawser/engine_utils.h"
#include "hawser/settings_file.h"

// Writes the input to a scratch settings file and loads it, then purges, queries and rewrites the
// records. A second object reads the result, which must hold the same number of records and have
// exactly the size that number implies.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string dir = [] {
    std::string d =
        (std::filesystem::temp_directory_path() / ("hawser-fuzz-cfg-" + std::to_string(getpid()))).string() +
        "/";
    std::filesystem::create_directories(d + "Data");
    hawser::Engine().dataFolder = d + "Data/";
    return d;
  }();
  std::string path = dir + "rivlo.cfg";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  hawser::CSettingsFile cfg;
  if (!cfg.Open(path)) return 0;
  cfg.ReadHeader();
  cfg.ReadRecords();
  size_t held = cfg.RecordCount();
  // A 4359-byte input can hold at most (4359 - 77) / 2141 = 2 records. The size test comes first
  // because the unsigned subtraction would wrap below 77.
  if (size >= 77 && held > (size - 77) / 2141) abort();  // never more records than bytes
  cfg.Purge();
  std::vector<hawser::TaskConfigRecord*> list;
  cfg.CollectSeeds(&list, true);
  cfg.CollectByState(&list, 0);
  if (held) cfg.FindByHash("0000000000000000000000000000000000000000", 0);
  cfg.RequestWrite();
  cfg.Write();
  // Taken after the purge, so it describes the rewritten file.
  size_t kept = cfg.RecordCount();
  // The rewritten file reads back as exactly what was held.
  hawser::CSettingsFile again;
  again.Open(path);
  if (!again.ReadHeader()) abort();
  again.ReadRecords();
  if (again.RecordCount() != kept) abort();
  if (std::filesystem::file_size(path) != 77 + kept * 2141) abort();
  return 0;
}
