// Trace lines per second through the log, rotation included, against fprintf and fflush of
// the same lines to a plain file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "scrivener/TraceManager.h"
#include "testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLines = 200000;  // about 20 MiB: some twenty rotations

double TraceRun(const fs::path& dir) {
  CTraceManager* trace = CTraceManager::Instance();
  trace->Open(morvex::test::GbkPath(dir / "traceclient.txt").c_str(), 0x010000);
  trace->SetTrace(1);
  trace->SetTraceLevel(0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i)
    trace->Trace(2, "request %d sent to %s, state %d of %d", i, "10.0.0.1:16000", i % 7, 5);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  CTraceManager::Destroy();
  return kLines / s;
}

double PlainRun(const fs::path& dir) {
  FILE* f = fopen((dir / "plain.txt").c_str(), "a");
  if (f == nullptr) return 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    fprintf(f, "[2026-01-01 00:00:00] request %d sent to %s, state %d of %d\r\n", i, "10.0.0.1:16000", i % 7,
            5);
    fflush(f);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fclose(f);
  return kLines / s;
}

}  // namespace

int main() {
  const morvex::test::TempFolder folder("scrivener-bench");
  const fs::path& dir = folder.Root();

  // The log echoes every line to standard output; keep that out of the way while measuring.
  fflush(stdout);
  const int console = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);

  double trace = 0, plain = 0;
  for (int pass = 0; pass < 2; ++pass) {
    trace = std::max(trace, TraceRun(dir));
    plain = std::max(plain, PlainRun(dir));
  }

  fflush(stdout);
  dup2(console, STDOUT_FILENO);
  close(console);

  printf("trace log:        %.0f lines/s\n", trace);
  printf("fprintf + fflush: %.0f lines/s\n", plain);
  printf("trace lines/s vs fprintf+fflush: %.2f\n", trace / plain);
  return 0;
}
