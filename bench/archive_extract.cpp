// Extraction to a folder on tmpfs, TUnZip with the update applier's settings against
// `unzip -qq -o -d` in the same run, on two archives (Info-ZIP zip -6): 100 MB of folders with
// text, program-like and incompressible files, and 10,000 small files in one folder (where the
// cost of finding names without case shows). Also prints the peak resident memory of this
// process. Last line: the lower of the two speed ratios, then both.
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

#include "freshet/archive/akw_tree_extraction.h"
#include "freshet/archive/akw_unzip.h"
#include "testing/command.h"
#include "testing/process_memory.h"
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

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

struct Timing {
  double ours = 1e9, unzip = 1e9;
  double Ratio() const { return unzip / ours; }
};

// Best of three extractions of each kind; false when one fails or the outputs differ.
bool Measure(const fs::path& base, const std::string& zip, Timing& t) {
  for (int rep = 0; rep < 3; ++rep) {
    fs::remove_all(base / "ours");
    auto t0 = Clock::now();
    akw::TUnZip z;
    z.SetArchiveFile(zip);
    akw::SetWholeTreeExtraction(z, (base / "ours").string());
    int errors = 0;
    z.OnError = [&](akw::TZipCommon*, const std::string&, const std::string&, const std::string&, int) {
      ++errors;
    };
    int n = z.Extract();
    t.ours = std::min(t.ours, Seconds(t0));
    if (errors || n <= 0) {
      std::printf("extraction failed: %d errors, %d files\n", errors, n);
      return false;
    }
    fs::remove_all(base / "ref");
    t0 = Clock::now();
    if (morvex::test::RunCommand({"unzip", "-qq", "-o", zip, "-d", (base / "ref").string()}).exitCode != 0)
      return false;
    t.unzip = std::min(t.unzip, Seconds(t0));
  }
  if (morvex::test::RunCommand({"diff", "-r", "-q", (base / "ours").string(), (base / "ref").string()})
          .exitCode != 0) {
    std::printf("outputs differ\n");
    return false;
  }
  return true;
}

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
  constexpr int kSmall = 10000;
  size_t smallTotal = 0;
  for (int i = 0; i < kSmall; ++i) {
    size_t n = 100 + rng() % 4000;
    WriteFile(base / "small" / "folder" / ("Page" + std::to_string(i) + ".htm"), n, i % 2, rng);
    smallTotal += n;
  }
  if (morvex::test::RunShell("cd '" + base.string() + "/src' && zip -q -r -6 ../update.zip .").exitCode !=
          0 ||
      morvex::test::RunShell("cd '" + base.string() + "/small' && zip -q -r -6 ../small.zip .").exitCode != 0)
    return 1;
  Timing big, small;
  if (!Measure(base, (base / "update.zip").string(), big) ||
      !Measure(base, (base / "small.zip").string(), small))
    return 1;
  std::printf("100 MB archive, %zu bytes in its files: ours %.3f s (%.0f MB/s), unzip %.3f s (%.0f MB/s)\n",
              total, big.ours, total / big.ours / 1e6, big.unzip, total / big.unzip / 1e6);
  std::printf("%d small files (%zu bytes) in one folder: ours %.3f s, unzip %.3f s\n", kSmall, smallTotal,
              small.ours, small.unzip);
  std::printf("extract vs unzip: %.2f (100 MB archive %.2f, %d small files %.2f; peak RSS %.1f MiB)\n",
              std::min(big.Ratio(), small.Ratio()), big.Ratio(), kSmall, small.Ratio(),
              morvex::test::PeakResidentKiB() / 1024.0);
  return 0;
}
