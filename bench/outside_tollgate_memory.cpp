// Memory of a 1 GiB download through the download library: how much this process's resident
// memory grows from before the transfer to its peak. The peer is the peak resident memory of
// `curl -s -o` fetching the same file. The last line is our growth over curl's peak.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/download_peers.h"
#include "outside/tollgate/tollgate.h"
#include "testing/command.h"
#include "testing/gui_thread.h"
#include "testing/process_memory.h"
#include "testing/static_nginx.h"
#include "testing/temp_folder.h"

namespace {

constexpr uint64_t kFileBytes = 1ull << 30;

// A file of `bytes` zeros that takes no room on the disk.
void SparseFile(const std::filesystem::path& path, uint64_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f) std::fclose(f);
  std::filesystem::resize_file(path, bytes);
}

long ChildrenPeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  morvex::test::TempFolder folder("tollgate-memory-bench");
  fs::create_directories(folder.Path("www"));
  SparseFile(folder.Path("www/big.bin"), kFileBytes);
  morvex::test::StaticNginx nginx;
  std::string curl;
  if (!StartDownloadPeers(folder.Path("www"), nginx, &curl)) return 1;
  const std::string url = nginx.Url("/big.bin");
  const std::string target = folder.Path("out.bin").string();
  morvex::test::GuiThread gui;
  InitializeDown(gui.Window(), gui.Window(), 0, -1);
  // A first small transfer loads what the library loads once (libcurl's own set-up).
  SparseFile(folder.Path("www/warm.bin"), 4096);
  std::thread([&] { StartDown(gui.Window(), nginx.Url("/warm.bin").c_str(), target.c_str()); }).join();
  fs::remove(target);
  const long before = morvex::test::ResidentKiB();
  long peak = before;
  std::atomic<bool> running{true};
  int32_t result = 0;
  std::thread worker([&] {
    result = StartDown(gui.Window(), url.c_str(), target.c_str());
    running = false;
  });
  while (running) {
    peak = std::max(peak, morvex::test::ResidentKiB());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  const bool whole = result > 0 && fs::file_size(target) == kFileBytes;
  fs::remove(target);
  FreeDowner(gui.Window());
  auto r = morvex::test::RunCommand({curl, "-s", "-o", target, url});
  const long curlPeak = ChildrenPeakKiB();
  if (!whole || r.exitCode != 0) {
    std::printf("a download failed\n");
    return 1;
  }
  const double growthMiB = double(peak - before) / 1024;
  std::printf(
      "1 GiB: resident %ld KiB before, %ld KiB at most (growth %.1f MiB, limit 16); curl peak %ld KiB\n",
      before, peak, growthMiB, curlPeak);
  std::printf("Tollgate growth vs curl peak resident: %.2f\n", double(peak - before) / double(curlPeak));
  return 0;
}
