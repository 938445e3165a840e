// The storage quota's walk of a page folder of 50,000 pages in 500 paper folders against
// `du -sb`, and (built with SWEEP) its sweep of those folders against `rm -rf`. Both peers are
// whole programs, so each side is timed as a whole run including what the side must start.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "nuvel/reader/storage_quota.h"
#include "testing/command.h"
#include "testing/median_seconds.h"
#include "testing/process_memory.h"
#include "testing/temp_folder.h"

namespace fs = std::filesystem;
using morvex::test::MedianSeconds;

namespace {

constexpr int kFolders = 500;
constexpr int kPagesPerFolder = 100;

void MakePages(const fs::path& root) {
  const std::string page(2048, 'p');
  for (int f = 1; f <= kFolders; ++f) {
    const fs::path folder = root / std::to_string(f);
    fs::create_directories(folder);
    for (int p = 1; p <= kPagesPerFolder; ++p) std::ofstream(folder / (std::to_string(p) + ".pdf")) << page;
  }
}

}  // namespace

int main() {
  morvex::test::TempFolder tmp("quota-bench", "/dev/shm");
  const fs::path pages = tmp.Path("pdf");
  long sum = 0;
#ifndef SWEEP
  MakePages(pages);
  const long before = morvex::test::ResidentKiB();
  const double walk = MedianSeconds(
      9, [&] { return static_cast<long>(WalkFolderBytes(pages.string())); }, sum);
  const long grown = morvex::test::ResidentKiB() - before;
  const double du = MedianSeconds(
      9,
      [&] {
        return static_cast<long>(morvex::test::RunCommand({"du", "-sb", pages.string()}).output.size());
      },
      sum);
  std::printf("walk of %d pages in %d folders: %.2f ms, du -sb: %.2f ms, memory grown %ld KiB (check %ld)\n",
              kFolders * kPagesPerFolder, kFolders, walk * 1e3, du * 1e3, grown, sum);
  std::printf("walk vs du -sb: %.2f\n", walk / du);
#else
  double sweep = 0, rm = 0;
  const int rounds = 5;
  for (int r = 0; r < rounds; ++r) {
    MakePages(pages);
    auto start = std::chrono::steady_clock::now();
    for (int f = 1; f <= kFolders; ++f) SweepPaperFolder((pages / std::to_string(f)).string(), nullptr);
    sweep += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    MakePages(pages);
    start = std::chrono::steady_clock::now();
    sum += morvex::test::RunCommand({"rm", "-rf", pages.string()}).exitCode;
    rm += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::printf("sweep of %d pages in %d folders: %.2f ms, rm -rf: %.2f ms (check %ld)\n",
              kFolders * kPagesPerFolder, kFolders, sweep / rounds * 1e3, rm / rounds * 1e3, sum);
  std::printf("sweep vs rm -rf: %.2f\n", sweep / rm);
#endif
  return 0;
}
