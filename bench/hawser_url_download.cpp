// URL downloads onto tmpfs inside a network namespace: 64 MiB from nginx over one connection and
// over five (the URL and four mirrors the rendezvous emulator names), and from vsftpd over one,
// against curl and wget fetching the same files in the same run. A source connection reads at
// most 8192 bytes per dispatcher pass of 5 ms, so each run is measured against n times that
// pace, with the faster peer's rate beside it. Then 1 GiB over fifteen connections, with the
// resident memory sampled while it runs. The last line is the lowest rate per connection against
// the pacing limit.
//
//   hawser_url_download_bench [MiB, default 64] [MiB of the memory run, default 1024]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hawser/tests/interop/url_servers.h"
#include "hawser/tests/rendezvous_emulator_client.h"
#include "testing/netns.h"
#include "testing/process_memory.h"

using namespace hawser;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// One read of 8192 bytes per 5 ms pass.
constexpr double kPaceBytesPerSecond = 8192.0 / 0.005;
constexpr const char* kRendezvous = "198.51.100.60";

void WriteRandomFile(const std::string& path, size_t mib, uint32_t seed) {
  std::mt19937 gen(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint32_t> block(1 << 18);
  for (size_t i = 0; i < mib; ++i) {
    for (uint32_t& w : block) w = gen();
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 4));
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds a command takes; negative when it fails.
double TimeCommand(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return Seconds(start);
}

// The faster of curl and wget for `url`, in bytes per second; 0 when neither fetched it whole.
double PeerRate(const std::string& url, const std::string& out, const std::string& source, double bytes) {
  double best = 0;
  for (const std::string& cmd :
       {"curl -s -o '" + out + "' '" + url + "'", "wget -q -O '" + out + "' '" + url + "'"}) {
    std::filesystem::remove(out);
    const double s = TimeCommand(cmd);
    if (s > 0 && SameFile(out, source)) best = std::max(best, bytes / s);
    std::filesystem::remove(out);
  }
  return best;
}

// The engine's rate for `url` into `target`, in bytes per second; 0 on failure. `peakKiB` gets the
// most resident memory seen while it ran.
double EngineRate(const std::string& url, const std::string& target, const std::string& source, double bytes,
                  long* peakKiB = nullptr) {
  const auto start = Clock::now();
  auto task = test::Engine1::Add(url, target);
  if (!task) return 0;
  long peak = 0;
  const bool done = test::Engine1::Drive(
      [&] {
        peak = std::max(peak, morvex::test::ResidentKiB());
        return std::filesystem::exists(target);
      },
      600);
  const double s = Seconds(start);
  if (peakKiB) *peakKiB = peak;
  CTaskMgr::Instance().RetireTask(task);
  const bool same = done && SameFile(target, source);
  std::filesystem::remove(target);
  return same ? bytes / s : 0;
}

std::vector<std::string> Addresses(int first, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("198.51.100." + std::to_string(first + i));
  return out;
}

int Run(size_t mib, size_t memoryMib) {
  char folder[] = "/dev/shm/url-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string dir = folder;
  std::filesystem::create_directories(dir + "/www/files");
  std::filesystem::create_directories(dir + "/ftp/pub");
  const std::string source = dir + "/www/files/data.zip", big = dir + "/www/files/big.zip";
  WriteRandomFile(source, mib, 5);
  std::filesystem::copy_file(source, dir + "/ftp/pub/data.zip");
  const std::vector<std::string> mirrors = Addresses(11, 14);
  test::Nginx nginx(dir, mirrors);
  test::Vsftpd ftp(dir);
  if (!nginx.Start() || !ftp.Start()) {
    std::fprintf(stderr, "nginx or vsftpd did not start\n");
    return 1;
  }
  if (std::system((std::string("ip addr add ") + kRendezvous + "/32 dev lo").c_str()) != 0) return 1;
  test::RendezvousEmulator rdv(kRendezvous, 8081);
  if (!rdv.Start()) return 1;
  test::Engine1 engine(dir);
  Engine().trackerAddress = inet_addr(kRendezvous);
  Engine().trackerPort = htons(8080);
  const double bytes = double(mib) * kMiB;
  const std::string http = std::string("http://") + test::kServer + "/files/data.zip";
  const std::string ftpUrl = std::string("ftp://") + test::kServer + "/pub/data.zip";
  const std::string out = dir + "/peer.out", target = dir + "/Download/data.zip";

  struct Row {
    const char* what;
    std::string url;
    int connections;
    double engine, peer;
  } rows[] = {{"http, 1 connection", http, 1, 0, 0},
              {"http, 5 connections", http, 5, 0, 0},
              {"ftp, 1 connection", ftpUrl, 1, 0, 0}};
  for (Row& r : rows) {
    r.peer = PeerRate(r.url, out, source, bytes);
    std::string list = "mirrors 255";
    for (int i = 1; i < r.connections; ++i) list += " http://" + mirrors[size_t(i - 1)] + "/files/data.zip";
    rdv.Command(list);
    Engine().loginFlag = r.connections > 1 ? 1 : 0;
    r.engine = EngineRate(r.url, target, source, bytes);
  }
  double worst = 1e9, worstPeer = 1e9;
  for (const Row& r : rows) {
    const double limit = r.connections * kPaceBytesPerSecond;
    const double ratio = r.engine / limit;
    worst = std::min(worst, ratio);
    worstPeer = std::min(worstPeer, r.peer / limit);
    std::printf("%-20s engine %7.1f MiB/s  curl/wget %7.1f MiB/s  pace limit %6.1f MiB/s  ratio %.2f\n",
                r.what, r.engine / kMiB, r.peer / kMiB, r.connections * kPaceBytesPerSecond / kMiB, ratio);
  }

  // Memory: fifteen connections (the URL and fourteen mirrors) over a large file.
  std::filesystem::remove(dir + "/ftp/pub/data.zip");
  WriteRandomFile(big, memoryMib, 9);
  std::string list = "mirrors 255";
  for (const std::string& m : mirrors) list += " http://" + m + "/files/big.zip";
  rdv.Command(list);
  Engine().loginFlag = 1;
  long peakKiB = 0;
  const long before = morvex::test::ResidentKiB();
  const double rate = EngineRate(std::string("http://") + test::kServer + "/files/big.zip", target, big,
                                 double(memoryMib) * kMiB, &peakKiB);
  Engine().loginFlag = 0;
  std::printf("%zu MiB over 15 connections: %.1f MiB/s, resident %.1f MiB at most (%.1f MiB before)\n",
              memoryMib, rate / kMiB, peakKiB / 1024.0, before / 1024.0);
  std::filesystem::remove_all(dir);
  std::printf("download rate per connection vs pacing limit: %.2f (curl/wget %.1f times the limit)\n", worst,
              worstPeer);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 64;
  const size_t memoryMib = argc > 2 ? size_t(std::atol(argv[2])) : 1024;
  return morvex::test::RunInNetNamespace([&] { return Run(mib, memoryMib); });
}
