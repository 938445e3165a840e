// Extraction of a 100 MB update archive (Info-ZIP zip -6: folders, text, program-like and
// incompressible files) to a folder on tmpfs: TUnZip with the update applier's settings
// against `unzip -qq -o -d`. Also prints the peak resident memory of this process.
//   archive_extract [tmpfs folder, default /dev/shm]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "freshet/archive/akw_unzip.h"
#include "testing/command.h"
#include "testing/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void WriteFile(const fs::path& p, size_t n, int kind, std::mt19937& rng) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  static const char* words[] = {"update ", "reader ", "page ", "paper ", "the ", "and ", "\r\n", "<td>"};
  std::vector<uint8_t> b;
  size_t total = 0;
  while (total < n) {
    b.clear();
    for (int i = 0; i < 4096; ++i) {
      if (kind == 0) {
        const char* w = words[rng() % 8];
        b.insert(b.end(), w, w + strlen(w));
      } else if (kind == 1) {
        b.push_back(uint8_t((rng() % 16) * (i % 5 + 1)));
      } else {
        b.push_back(uint8_t(rng()));
      }
    }
    size_t k = std::min(b.size(), n - total);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(k));
    total += k;
  }
}

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  // In memory unless told otherwise, so that the disk does not weigh on either side; removed on
  // every way out.
  const morvex::test::TempFolder folder("akw_extract_bench",
                                        argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm"));
  const fs::path& base = folder.Root();
  std::mt19937 rng(3);
  size_t total = 0;
  for (int i = 0; total < (100u << 20); ++i) {
    size_t n = 200000 + rng() % 6000000;
    std::string rel =
        "src/pkg" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3) + "/file" + std::to_string(i);
    WriteFile(base / rel, n, i % 5 == 4 ? 2 : i % 2, rng);
    total += n;
  }
  std::string cmd = "cd '" + base.string() + "/src' && zip -q -r -6 ../update.zip .";
  if (morvex::test::RunShell(cmd).exitCode != 0) return 1;
  const std::string zip = (base / "update.zip").string();
  double ours = 1e9, theirs = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    fs::remove_all(base / "ours");
    auto t0 = Clock::now();
    akw::TUnZip z;
    z.SetArchiveFile(zip);
    z.SetExtractDir((base / "ours").string());
    z.UseStoredDirs = true;
    z.DateAttribute = akw::daFileDate;
    z.ConfirmOverwrites = false;
    z.OverwriteMode = akw::omOverwrite;
    z.RestoreFileAttr = false;
    z.CreateStoredDirs = true;
    z.TranslateOemChar = true;
    z.RecurseDirs = true;
    z.FileSpec = {"*.*"};
    int errors = 0;
    z.OnError = [&](akw::TZipCommon*, const std::string&, const std::string&, const std::string&, int) {
      ++errors;
    };
    int n = z.Extract();
    ours = std::min(ours, Seconds(t0));
    if (errors || n <= 0) {
      std::printf("extraction failed: %d errors, %d files\n", errors, n);
      return 1;
    }
    fs::remove_all(base / "ref");
    t0 = Clock::now();
    if (morvex::test::RunCommand({"unzip", "-qq", "-o", zip, "-d", (base / "ref").string()}).exitCode != 0)
      return 1;
    theirs = std::min(theirs, Seconds(t0));
  }
  if (morvex::test::RunCommand({"diff", "-r", "-q", (base / "ours").string(), (base / "ref").string()})
          .exitCode != 0) {
    std::printf("outputs differ\n");
    return 1;
  }
  std::printf("%zu bytes in the archive's files; ours %.0f MB/s, unzip %.0f MB/s\n", total,
              total / ours / 1e6, total / theirs / 1e6);
  std::printf("extract vs unzip: %.2f (peak RSS %.1f MiB)\n", theirs / ours, PeakRssKiB() / 1024.0);
  return 0;
}
