// A page download of 256 MiB from nginx on loopback through the reader's download control:
// StartDown on a worker thread, its progress notices handled by a GUI thread that pumps, as the
// page threads run. The peer is `curl -s -o` of the same file in the same run. The last line
// is curl's time over ours (above 1: we are faster).
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/download_peers.h"
#include "nuvel/reader/fast_down.h"
#include "testing/command.h"
#include "testing/gui_thread.h"
#include "testing/median_seconds.h"
#include "testing/static_nginx.h"
#include "testing/temp_folder.h"

namespace {

constexpr int kRounds = 5;
constexpr uint64_t kFileBytes = 256ull << 20;

}  // namespace

int main() {
  namespace fs = std::filesystem;
  morvex::test::TempFolder folder("page-download-bench", "/dev/shm");
  fs::create_directories(folder.Path("www"));
  {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 31 + 7);
    FILE* f = std::fopen(folder.Path("www/page.pdf").c_str(), "wb");
    for (uint64_t i = 0; i < kFileBytes / block.size(); ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  morvex::test::StaticNginx nginx;
  std::string curl;
  if (!StartDownloadPeers(folder.Path("www"), nginx, &curl)) return 1;
  const std::string url = nginx.Url("/page.pdf");
  const std::string ours = folder.Path("ours.pdf").string();
  const std::string theirs = folder.Path("theirs.pdf").string();

  morvex::test::GuiThread gui;
  std::atomic<uint64_t> notices{0};
  auto control = gui.Call([&] {
    auto c = std::make_unique<TFastDown>(true);
    c->InitDownloader();
    c->SetOnProgress([&](int, int64_t, int64_t) { ++notices; });
    c->SetDownloadURL(url);
    c->SetTargetFile(ours);
    return c;
  });
  uint64_t ok = 0;
  const double ourSeconds = morvex::test::MedianSeconds(
      kRounds,
      [&] {
        bool done = false;
        std::thread worker([&] { done = control->StartDownload(); });
        worker.join();
        const bool whole = done && fs::file_size(ours) == kFileBytes;
        fs::remove(ours);
        return uint64_t(whole);
      },
      ok);
  uint64_t peerOk = 0;
  const double curlSeconds = morvex::test::MedianSeconds(
      kRounds,
      [&] {
        auto r = morvex::test::RunCommand({curl, "-s", "-o", theirs, url});
        const bool whole = r.exitCode == 0 && fs::file_size(theirs) == kFileBytes;
        fs::remove(theirs);
        return uint64_t(whole);
      },
      peerOk);
  gui.Run([&] { control.reset(); });
  if (ok != kRounds || peerOk != kRounds) {
    std::printf("a download failed (ours %llu, curl %llu of %d)\n", (unsigned long long)ok,
                (unsigned long long)peerOk, kRounds);
    return 1;
  }
  const double mib = double(kFileBytes >> 20);
  std::printf("%.0f MiB: StartDown %.0f ms (%.0f MiB/s, %llu notices), curl %.0f ms (%.0f MiB/s)\n", mib,
              ourSeconds * 1000, mib / ourSeconds, (unsigned long long)(notices / kRounds),
              curlSeconds * 1000, mib / curlSeconds);
  std::printf("StartDown vs curl -s -o (speed): %.2f\n", curlSeconds / ourSeconds);
  return 0;
}
