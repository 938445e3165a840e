// The tray's two ways in. Engine reports: PutResponse against a copy appended to a deque under a
// mutex, and the delivery latency at 1,000 reports a second. Requests of other processes:
// WM_COPYDATA (code 19, 64 bytes) to a real tray window in a child process against a bare Unix
// socket request with a 13-byte reply, measured in the same run. Both keep their connection: the
// platform's window requests reuse a pooled socket and a found window, so the bare socket's
// client connects once too. The last line is the ratio of the two requests.
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_records.h"
#include "perchlight/response_queue.h"
#include "platform/message.h"
#include "testing/build_tree.h"
#include "testing/median_seconds.h"
#include "testing/netns.h"
#include "unix_socket_peer.h"

extern "C" {
int init(intptr_t value);
int run(void);
int terminal(void);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReports = 200000, kReportRounds = 15;
// Requests alternate between the tray and the Unix socket in short rounds, and the median of the
// rounds' ratios counts: a burst of another program's work on the same cores lands in a few
// rounds instead of in the whole run of one side.
constexpr int kRequestRounds = 81, kRequestsPerRound = 100;

std::vector<uint8_t> StatusReport() {
  std::vector<uint8_t> r(1017, 0x11);
  plat::PutLE32(r.data(), 1017);
  plat::PutLE32(r.data() + 4, 7);  // a type the handler ignores
  return r;
}

double PutResponseNs() {
  auto r = StatusReport();
  perchlight::ResponseQueue q([](perchlight::RecordView) {});
  // The tray's queue lives as long as the program: its buffers have their room before the count.
  for (int i = 0; i < kReports; ++i) q.Put(r.data());
  const auto drained = Clock::now() + std::chrono::seconds(10);
  while (q.Pending() != 0) {
    if (Clock::now() > drained) {
      std::printf("the report queue did not drain within 10 s\n");
      return -1;
    }
    std::this_thread::yield();
  }
  auto t0 = Clock::now();
  for (int i = 0; i < kReports; ++i) q.Put(r.data());
  auto t1 = Clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kReports;
}

double DequeNs() {
  auto r = StatusReport();
  std::mutex m;
  std::deque<std::vector<uint8_t>> d;
  auto t0 = Clock::now();
  for (int i = 0; i < kReports; ++i) {
    std::vector<uint8_t> copy(r.data(), r.data() + plat::GetLE32(r.data()));
    std::lock_guard<std::mutex> g(m);
    d.push_back(std::move(copy));
    if (d.size() > 4096) d.clear();  // a consumer keeps it short
  }
  auto t1 = Clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kReports;
}

double DispatchP99Us() {
  std::vector<double> latencies;
  std::mutex m;
  perchlight::ResponseQueue q([&](perchlight::RecordView rec) {
    int64_t sent;
    std::memcpy(&sent, rec.data() + 16, sizeof sent);
    double us =
        std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count() - sent / 1000.0;
    std::lock_guard<std::mutex> g(m);
    latencies.push_back(us);
  });
  auto r = StatusReport();
  for (int i = 0; i < 2000; ++i) {  // two seconds at 1,000 a second
    int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::memcpy(r.data() + 16, &now, sizeof now);
    q.Put(r.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  q.Stop();
  std::sort(latencies.begin(), latencies.end());
  return latencies.empty() ? -1 : latencies[latencies.size() * 99 / 100];
}

// The child: a real tray window, and a Unix socket server answering 13 bytes a request on each
// connection its clients keep.
int RunTrayChild(const std::string& socketPath) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
  init(0);
  run();
  int s = bench::ListenUnix(socketPath);
  if (s < 0) return 1;
  bench::ServeKeptUnixConnections(s);
}

double FindWindowUs() {
  auto t0 = Clock::now();
  for (int i = 0; i < 200; ++i)
    if (plat::FindWindow("rvmorvex", "rvmorvex") == nullptr) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 200;
}

double CopyDataUs(int requests) {
  char payload[64];
  std::memset(payload, 'p', sizeof payload);
  auto t0 = Clock::now();
  for (int i = 0; i < requests; ++i) {
    plat::HWND tray = plat::FindWindow("rvmorvex", "rvmorvex");
    if (tray == nullptr) return -1;  // a run that reached nobody measures nothing
    plat::COPYDATASTRUCT cds;
    cds.dwData = 19;
    cds.cbData = sizeof payload;
    cds.lpData = payload;
    plat::SendMessage(tray, plat::WM_COPYDATA, 0, reinterpret_cast<plat::LPARAM>(&cds));
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / requests;
}

// Resident memory of an idle Kindler (engine and tray, no task), in KiB; -1 when it did not come up.
long IdleKindlerKiB(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::path bin = morvex::test::BuildPath("bin");
  fs::path program = dir / "program";
  fs::create_directories(program);
  for (const char* f : {"Kindler", "libHawser.so", "libPerchlight.so", "libPlatform.so"})
    fs::create_symlink(bin / f, program / f);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // NOLINTBEGIN(concurrency-mt-unsafe): the forked child has one thread
    setenv("MORVEX_PROGRAM_DIR", program.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // NOLINTEND(concurrency-mt-unsafe)
    freopen("/dev/null", "w", stderr);
    execl((program / "Kindler").c_str(), "Kindler", static_cast<char*>(nullptr));
    _exit(127);
  }
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!plat::FindWindow("rvmorvex", "rvmorvex") && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(4));  // past the first status tick
  long kib = -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) kib = std::atol(line.c_str() + 6);
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  return kib;
}

int Run(const char* self) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("perchlight-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  // NOLINTBEGIN(concurrency-mt-unsafe): no thread yet
  setenv("MORVEX_RUNTIME_DIR", (dir / "run").c_str(), 1);
  setenv("MORVEX_REGISTRY_DIR", (dir / "registry").c_str(), 1);
  // NOLINTEND(concurrency-mt-unsafe)
  std::string socketPath = (dir / "bench.sock").string();

  // The heap keeps what is freed: glibc's trim and mmap thresholds move with what was freed before,
  // so a side could meet a heap that had just given its top back and fault its way through a round
  // (the deque at 1.4-1.8 us a report after the queue's rounds, 70-90 ns otherwise).
  // NOLINTBEGIN(concurrency-mt-unsafe): no thread yet
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // NOLINTEND(concurrency-mt-unsafe)
  // Rounds of both, taking turns at going first, and the median of the rounds' ratios.
  std::vector<double> putRounds, dequeRounds, putRatios;
  for (int round = 0; round < kReportRounds; ++round) {
    double ns = 0, dequeNs = 0;
    if (round % 2) dequeNs = DequeNs();
    ns = PutResponseNs();
    if (ns < 0) return 1;
    if (round % 2 == 0) dequeNs = DequeNs();
    putRounds.push_back(ns);
    dequeRounds.push_back(dequeNs);
    putRatios.push_back(ns / dequeNs);
  }
  std::printf(
      "PutResponse %.0f ns, deque under a mutex %.0f ns per 1017-byte report: %.2f (medians of %d rounds)\n",
      morvex::test::Median(putRounds), morvex::test::Median(dequeRounds), morvex::test::Median(putRatios),
      kReportRounds);
  std::printf("delivery latency p99 at 1,000 reports/s: %.1f us\n", DispatchP99Us());

  long idle = IdleKindlerKiB(dir);
  std::printf("idle Kindler (engine and tray, no task): %.1f MiB resident\n", idle / 1024.0);

  pid_t child = fork();
  if (child == 0) {
    execl("/proc/self/exe", self, "--tray-child", socketPath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while ((!plat::FindWindow("rvmorvex", "rvmorvex") || !fs::exists(socketPath)) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto failed = [&](const char* why) {
    std::fprintf(stderr, "the tray child's %s\n", why);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 1;
  };
  const double findUs = FindWindowUs();
  if (findUs < 0) return failed("window was not found");
  std::printf("FindWindow of another process's window: %.1f us\n", findUs);
  // Both sides warm first and make their connections.
  bench::KeptUnixConnection unixSocket(socketPath);
  if (unixSocket.RequestsUs(kRequestsPerRound) < 0) return failed("socket server did not answer");
  if (CopyDataUs(kRequestsPerRound) < 0) return failed("window went away");
  std::vector<double> copyDataRounds, unixSocketRounds, ratios;
  for (int round = 0; round < kRequestRounds; ++round) {
    // The two take turns at going first.
    double socketUs = round % 2 ? unixSocket.RequestsUs(kRequestsPerRound) : 0;
    const double us = CopyDataUs(kRequestsPerRound);
    if (us < 0) return failed("window went away");
    if (round % 2 == 0) socketUs = unixSocket.RequestsUs(kRequestsPerRound);
    if (socketUs < 0) return failed("socket server went away");
    copyDataRounds.push_back(us);
    unixSocketRounds.push_back(socketUs);
    ratios.push_back(us / socketUs);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  const double copyData = morvex::test::Median(copyDataRounds),
               socketMedian = morvex::test::Median(unixSocketRounds);
  std::printf(
      "WM_COPYDATA code 19, 64 bytes: %.1f us; Unix socket request and 13-byte reply, the connection kept: "
      "%.1f us (medians of %d rounds of %d)\n",
      copyData, socketMedian, kRequestRounds, kRequestsPerRound);
  // Each tray round against the socket round beside it, under the same load.
  std::printf("tray request vs unix socket: %.2f\n", morvex::test::Median(ratios));
  return 0;
}

}  // namespace

// Kindler and the tray child start the engine: everything runs in a network namespace of its own
// with only loopback.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--tray-child") return RunTrayChild(argv[2]);
  return morvex::test::RunInNetNamespace([&] { return Run(argv[0]); });
}
