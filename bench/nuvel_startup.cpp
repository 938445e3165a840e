// The reader program from its launch to its first paint, with the core library, the advert
// library and the page renderer in its program folder, against an empty Qt program with an
// 800x600 main window, launched the same way in the same run (both on the offscreen platform).
// The rounds alternate and the medians are compared. Inside a network namespace of its own with
// only loopback, since the reader with its core library logs in and checks for updates at start.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/median_seconds.h"
#include "testing/netns.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr int kLimitMs = 60000;

struct Launch {
  double ms = -1;  // to the first paint; negative on failure
  long residentKiB = 0;
};

// Launches `program` with its own runtime folder and waits, up to the limit, for its first paint.
Launch TimeFirstPaint(const std::string& program, const fs::path& runtime) {
  Launch result;
  fs::remove_all(runtime);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  int fds[2];
  if (pipe(fds) != 0) return result;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // NOLINTBEGIN(concurrency-mt-unsafe): the forked child of a single-threaded launcher
    setenv("MORVEX_FIRST_PAINT_FD", std::to_string(fds[1]).c_str(), 1);
    setenv("MORVEX_RUNTIME_DIR", runtime.c_str(), 1);
    // NOLINTEND(concurrency-mt-unsafe)
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char text[32] = {};
  if (pid > 0 && poll(&p, 1, kLimitMs) == 1 && read(fds[0], text, sizeof text - 1) > 0) {
    result.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    result.residentKiB = std::atol(text);
  }
  close(fds[0]);
  if (pid > 0) {
    if (result.ms < 0) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return result;
}

int Run() {
  const morvex::test::Sandbox sandbox;
  sandbox.InstallProgramFile(KEELSON_LIBRARY, "libKeelson.so");
  sandbox.InstallProgramFile(HANDBILL_LIBRARY, "libHandbill.so");
  sandbox.InstallProgramFile(DECODER_LIBRARY, "libdecoder.so");
  sandbox.InstallProgramFile(READER_SETTINGS, "Morvex.ini");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);  // NOLINT(concurrency-mt-unsafe): no thread
  const fs::path own = fs::canonical("/proc/self/exe").parent_path();
  const std::string reader = (own / "nuvel_startup_reader").string();
  const std::string empty = (own / "nuvel_startup_empty").string();

  // One launch of each first, so that both find the libraries and fonts in the page cache.
  TimeFirstPaint(empty, sandbox.RuntimeDir());
  TimeFirstPaint(reader, sandbox.RuntimeDir());
  std::vector<double> readerMs, emptyMs;
  long resident = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Launch e = TimeFirstPaint(empty, sandbox.RuntimeDir());
    const Launch r = TimeFirstPaint(reader, sandbox.RuntimeDir());
    if (e.ms < 0 || r.ms < 0) {
      std::fprintf(stderr, "no first paint within %d ms (reader %.1f, empty program %.1f)\n", kLimitMs, r.ms,
                   e.ms);
      return 1;
    }
    readerMs.push_back(r.ms);
    emptyMs.push_back(e.ms);
    resident = std::max(resident, r.residentKiB);
  }
  const double a = morvex::test::Median(readerMs), b = morvex::test::Median(emptyMs);
  std::printf(
      "%d launches each, median: reader program %.1f ms, empty Qt program %.1f ms to the first paint\n",
      kRounds, a, b);
  std::printf("reader resident at its first paint: %ld KiB\n", resident);
  std::printf("reader program start to first paint vs empty Qt program: %.2f\n", a / b);
  return 0;
}

}  // namespace

int main() { return morvex::test::RunInNetNamespace(Run); }
