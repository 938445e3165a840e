// 64 MiB over loopback onto tmpfs from one and from four libtorrent seeds: the engine's download
// task against a libtorrent leecher that fetches the same torrent from the same seeds in the
// same run. The engine asks each peer for one 16 KiB block at a time, so its rate follows the
// number of seeds; libtorrent keeps many requests in flight. The goal is the pacing limit: one
// 16 KiB block per seed per 5 ms dispatcher pass. The last line is the engine's rate per seed
// against that limit, the lower of the two runs, with libtorrent's rate beside it. The content is
// compared on disk, never held in memory, so that the peak resident is the engine's.
//
//   hawser_p2p_download_bench [tmpfs folder, default /dev/shm] [MiB, default 64]
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/leecher_seconds.h"
#include "hawser/engine_utils.h"
#include "hawser/network_parts.h"
#include "hawser/p2p_task.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/interop/lt_seed.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/proxy_servers.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"

using namespace hawser;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kPieceLength = 256 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
// One 16 KiB block per seed per 5 ms dispatcher pass.
constexpr double kPaceBytesPerSecondPerSeed = 16384.0 / 0.005;

// The content, made piece by piece so that the test never holds a copy of it.
void WriteContent(const std::string& path, uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::vector<char> chunk(1 << 20);
  uint32_t x = 7;
  for (uint64_t done = 0; done < size; done += chunk.size()) {
    for (char& c : chunk) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    std::fwrite(chunk.data(), 1, size_t(std::min<uint64_t>(chunk.size(), size - done)), f);
  }
  std::fclose(f);
}

bool SameFile(const std::string& a, const std::string& b) {
  return morvex::test::RunCommand({"cmp", "-s", a, b}).exitCode == 0;
}

double PeakResidentMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The engine's threads only: the process less the main thread, which just polls for the end.
double EngineCpuSeconds() { return CpuSeconds(RUSAGE_SELF) - CpuSeconds(RUSAGE_THREAD); }

// Seconds the engine takes for the torrent from the first `n` seeds; negative on failure.
double EngineDownload(const std::string& root, const std::string& torrent,
                      std::vector<test::LibtorrentSeed>& seeds, size_t n, const std::string& expected,
                      uint64_t size, double* cpu) {
  const std::string key = "e" + std::to_string(n), folder = root + "/" + key + "/";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(torrent, Engine().dataFolder + key + ".get");
  auto task = std::make_shared<CP2PTask>(key, folder);
  if (task->Start() != 0) return -1;
  const auto start = Clock::now();
  const double cpuBefore = EngineCpuSeconds();
  for (size_t i = 0; i < n; ++i) {
    const std::string address = "127.0.0." + std::to_string(71 + i);
    auto conn = CTaskMgr::Instance().CreateConnection(
        kKindPeer,
        std::make_unique<CPeerRecord>(inet_addr(address.c_str()), htons(seeds[i].Port()), 0, nullptr),
        task.get());
    if (conn) task->AddLiveConnection(conn);
  }
  // A standard single-file torrent lands under the task's key; complete once renamed.
  const std::string file = folder + key;
  const bool done = morvex::test::PollUntil(
      [&] { return task->completionFlag.load() != 0 && std::filesystem::exists(file); },
      std::chrono::minutes(5), std::chrono::microseconds(200));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *cpu = EngineCpuSeconds() - cpuBefore;
  // Above 1.001 (the piece headers) blocks came more than once: a seed's pacing spent on nothing.
  std::printf("%zu seed(s): piece bytes received per content byte %.4f\n", n,
              double(task->BytesReceivedInPieces()) / double(size));
  task->Stop();
  morvex::test::PollUntil([&] { return task->useCount.load() == 0; });
  if (!done) return -1;
  const bool same = SameFile(file, expected);
  std::filesystem::remove_all(folder);
  return same ? seconds : -1;
}

// Seconds a libtorrent leecher takes for the same; negative on failure.
double LibtorrentDownload(const std::string& root, const std::string& torrent,
                          std::vector<test::LibtorrentSeed>& seeds, size_t n, double* cpu) {
  const std::string folder = root + "/l" + std::to_string(n);
  std::filesystem::create_directories(folder);
  std::vector<std::string> argv{"/usr/bin/python3", morvex::test::SourcePath("bench/lt_leech.py").string(),
                                torrent, folder, "127.0.0.80"};
  for (size_t i = 0; i < n; ++i)
    argv.push_back("127.0.0." + std::to_string(71 + i) + ":" + std::to_string(seeds[i].Port()));
  // The seeds are children still running: only the leecher, once reaped, adds to this.
  const double cpuBefore = CpuSeconds(RUSAGE_CHILDREN);
  const morvex::test::CommandResult r = morvex::test::RunCommand(argv);
  *cpu = CpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
  std::filesystem::remove_all(folder);
  return morvex::bench::LeecherSeconds(r);
}

int Run(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/dev/shm";
  const uint64_t size = uint64_t(argc > 2 ? std::atoi(argv[2]) : 64) << 20;
  std::string tmpl = base + "/hawser-p2p-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/seed");
  const std::string content = root + "/seed/content";
  WriteContent(content, size);

  // Four seeds of one torrent (the same file and piece size give the same info-hash).
  const std::string announce =
      "http://127.0.0.1:" + std::to_string(morvex::test::FreeLoopbackPort()) + "/announce";
  std::vector<test::LibtorrentSeed> seeds(4);
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::string address = "127.0.0." + std::to_string(71 + i);
    if (!seeds[i].Start(root, root + "/seed/content", address.c_str(), kPieceLength,
                        root + "/t" + std::to_string(i) + ".torrent", announce)) {
      std::fprintf(stderr, "seed %zu did not come up: %s\n", i, seeds[i].Log().c_str());
      return 1;
    }
  }
  const std::string torrent = root + "/t0.torrent";

  Engine().dataFolder = root + "/Data/";
  std::filesystem::create_directories(Engine().dataFolder);
  Engine().peerId = "RiV0222-000000000099";
  CSettingsFile::Instance().Open(root + "/rivlo.cfg");
  InstallNetworkParts();
  CTaskMgr::Instance().StartDispatchers();

  double worstPerSeed = 1e18, ltWorstPerSeed = 1e18;
  for (size_t n : {size_t(1), size_t(4)}) {
    double engineCpu = 0, ltCpu = 0;
    const double e = EngineDownload(root, torrent, seeds, n, content, size, &engineCpu);
    const double l = LibtorrentDownload(root, torrent, seeds, n, &ltCpu);
    if (e <= 0 || l <= 0) {
      std::fprintf(stderr, "download from %zu seed(s) failed (engine %.2f s, libtorrent %.2f s)\n", n, e, l);
      CTaskMgr::Instance().StopDispatchers();
      std::filesystem::remove_all(root);
      return 1;
    }
    const double mib = double(size) / kMiB;
    std::printf(
        "%zu seed(s): engine %.1f MiB/s (%.0f B/s per seed, pacing limit %.0f), libtorrent %.1f MiB/s\n", n,
        mib / e, double(size) / e / double(n), kPaceBytesPerSecondPerSeed, mib / l);
    // The leecher's figure includes starting Python and polling its status every 5 ms.
    std::printf("%zu seed(s): CPU per MiB: engine %.2f ms, libtorrent leecher %.2f ms, ratio %.2f\n", n,
                1000.0 * engineCpu / mib, 1000.0 * ltCpu / mib, ltCpu > 0 ? engineCpu / ltCpu : 0.0);
    worstPerSeed = std::min(worstPerSeed, double(size) / e / double(n));
    ltWorstPerSeed = std::min(ltWorstPerSeed, double(size) / l / double(n));
  }
  std::printf("peak resident of the engine's process (no copy of the content): %.1f MiB\n",
              PeakResidentMiB());
  CTaskMgr::Instance().StopDispatchers();
  std::filesystem::remove_all(root);
  std::printf(
      "download rate per seed vs pacing limit: %.2f (libtorrent %.1f MiB/s per seed, %.2f of the limit)\n",
      worstPerSeed / kPaceBytesPerSecondPerSeed, ltWorstPerSeed / kMiB,
      ltWorstPerSeed / kPaceBytesPerSecondPerSeed);
  return 0;
}

}  // namespace

// Everything, engine and peers, in a network namespace of its own with only loopback.
int main(int argc, char** argv) {
  return morvex::test::RunInNetNamespace([&] { return Run(argc, argv); });
}
