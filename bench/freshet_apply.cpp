// Applying a 100 MB update (one Info-ZIP archive of many files in folders, plus plain files) to
// a program folder on tmpfs, as the update applier does once its pauses are over, against
// `unzip -o` of the same archive into a folder of the same contents plus `cp` of the plain files.
// Also prints the peak resident memory of this process.
//   freshet_apply_bench [tmpfs folder, default /dev/shm]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "freshet/UpdateList.h"
#include "testing/process_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A file of `n` bytes: numbered lines that compress well, or random bytes that do not.
void WriteFile(const fs::path& p, size_t n, bool compressible, std::mt19937& rng) {
  fs::create_directories(p.parent_path());
  std::string bytes;
  bytes.reserve(n);
  for (unsigned line = 0; bytes.size() < n; ++line) {
    if (compressible) {
      bytes += "module " + std::to_string(line % 977) + " page " + std::to_string(rng() % 64) + "\r\n";
    } else {
      for (int i = 0; i < 64; ++i) bytes.push_back(char(rng()));
    }
  }
  bytes.resize(n);
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(n));
}

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path base =
      fs::path(argc > 1 ? argv[1] : "/dev/shm") / ("freshet_apply_bench_" + std::to_string(getpid()));
  const fs::path store = base / "store";  // the pristine downloads
  std::mt19937 rng(7);
  size_t total = 0;
  // Many files in folders, about 80 MB, in one archive.
  for (int i = 0; total < (80u << 20); ++i) {
    const size_t n = 20000 + rng() % 800000;
    WriteFile(base / "src" / ("skin" + std::to_string(i % 5)) / ("part" + std::to_string(i % 3)) /
                  ("file" + std::to_string(i) + ".dat"),
              n, i % 5 != 4, rng);
    total += n;
  }
  fs::create_directories(store);
  if (!Run("cd " + Q(base / "src") + " && zip -q -r -6 " + Q(store / "skin.zip") + " .")) return 1;
  // Plain modules, about 20 MB.
  std::vector<std::string> plain;
  for (int i = 0; i < 10; ++i) {
    plain.push_back("Module" + std::to_string(i) + ".so");
    WriteFile(store / plain.back(), 2u << 20, i % 2 == 0, rng);
    total += 2u << 20;
  }

  double ours = 1e9, theirs = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    // Ours: the program folder with the downloads in updFileTmp and the list beside it.
    const fs::path prog = base / "ours";
    fs::remove_all(prog);
    fs::create_directories(prog / "updFileTmp");
    std::string list;
    for (const auto& entry : fs::directory_iterator(store)) {
      fs::copy_file(entry.path(), prog / "updFileTmp" / entry.path().filename());
      list += prog.string() + "/updFileTmp\\" + entry.path().filename().string() + "\r\n";
    }
    std::ofstream(prog / freshet::kUpdateListName, std::ios::binary) << list;
    setenv("MORVEX_PROGRAM_DIR", prog.string().c_str(), 1);
    auto t0 = Clock::now();
    if (freshet::ApplyUpdateList(prog.string() + "/") != freshet::TApplyResult::Applied) return 1;
    ours = std::min(ours, Seconds(t0));
    if (fs::exists(prog / "updFileTmp")) {
      std::printf("the update was not applied whole\n");
      return 1;
    }

    const fs::path ref = base / "ref";
    fs::remove_all(ref);
    fs::create_directories(ref);
    t0 = Clock::now();
    std::string cp = "cp";
    for (const auto& p : plain) cp += " " + Q(store / p);
    if (!Run("unzip -qq -o " + Q(store / "skin.zip") + " -d " + Q(ref) + " && " + cp + " " + Q(ref)))
      return 1;
    theirs = std::min(theirs, Seconds(t0));
  }
  if (!Run("diff -r -q " + Q(base / "ours") + " " + Q(base / "ref"))) {
    std::printf("outputs differ\n");
    return 1;
  }
  std::printf("%zu bytes of update; ours %.0f MB/s, unzip and cp %.0f MB/s\n", total, total / ours / 1e6,
              total / theirs / 1e6);
  fs::remove_all(base);
  std::printf("apply update vs unzip+cp: %.2f (peak RSS %.1f MiB)\n", theirs / ours,
              morvex::test::PeakResidentKiB() / 1024.0);
  return 0;
}
