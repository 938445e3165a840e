// A 64 MiB HTTP PUT to nginx with WebDAV by the uploader (pause after each block switched off)
// against `curl -T` of the same file to the same server in the same run; then the pacing with
// the pause on, and the peak resident memory of this process while it uploads 1 GiB (to the
// scripted answerer, which reads and discards the body). Runs in its own network namespace, so
// it needs root, as the tests do.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "hoistway/CommTask.h"
#include "hoistway/Hoistway.h"
#include "hoistway/Task.h"
#include "hoistway/tests/upload_fixture.h"
#include "testing/netns.h"
#include "testing/process_memory.h"
#include "testing/proxy_servers.h"

bool SparseFile(const std::string& path, uint64_t size);

namespace {

using Clock = std::chrono::steady_clock;
using hoistway_test::NotifyWindow;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Uploads one file with the library and waits for its end; seconds, or a negative value when it
// did not succeed.
double Upload(NotifyWindow& window, const std::string& file, const std::string& url) {
  const auto start = Clock::now();
  const int id = AddUploadTask(file.c_str(), url.c_str(), nullptr, nullptr);
  for (;;) {
    const int state = window.LastState(static_cast<uint32_t>(id));
    if (state == hoistway::kTaskDone) return Seconds(start, Clock::now());
    if (state == hoistway::kTaskFailed) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

double CurlPut(const std::string& curl, const std::string& file, const std::string& url) {
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(curl.c_str(), "curl", "-s", "-o", "/dev/null", "--noproxy", "*", "-T", file.c_str(), url.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Seconds(start, Clock::now()) : -1;
}

int PeakMemory() {
  morvex::test::Sandbox sandbox;
  hoistway_test::HttpAnswerer answerer;
  if (!answerer.Start(sandbox.Root(), {"status", "201"})) return 2;
  const auto file = sandbox.Path("local/1g.bin");
  std::filesystem::create_directories(file.parent_path());
  // Sparse: reading it costs no disk, and the page cache is not this process's memory.
  if (!SparseFile(file.string(), 1ull << 30)) return 3;
  NotifyWindow window;
  hoistway::SetBlockPauseMs(0);
  InitUploader(window.Window());
  const double s = Upload(window, file.string(), "http://127.0.0.1/sink/1g.bin");
  UnInitUploader();
  if (s < 0) return 4;
  std::printf("1 GiB PUT: %.2f s, peak resident memory %.1f MiB (limit 32 MiB)\n", s,
              morvex::test::PeakResidentKiB() / 1024.0);
  return 0;
}

int Pacing() {
  morvex::test::Sandbox sandbox;
  hoistway_test::Nginx nginx;
  if (!nginx.Start(sandbox.Root())) return 2;
  constexpr uint64_t kBlocks = 30;
  const auto file = hoistway_test::MakeFile(sandbox.Path("local/paced.bin"), kBlocks * 4096);
  NotifyWindow window;
  hoistway::SetBlockPauseMs(100);
  InitUploader(window.Window());
  const double s = Upload(window, file.string(), "http://127.0.0.1/dav/paced.bin");
  UnInitUploader();
  if (s < 0) return 3;
  std::printf("paced PUT of %llu blocks: %.3f s, %.3f of blocks x 100 ms\n",
              static_cast<unsigned long long>(kBlocks), s, s / (kBlocks * 0.1));
  return 0;
}

int Throughput() {
  morvex::test::Sandbox sandbox;
  hoistway_test::Nginx nginx;
  if (!nginx.Start(sandbox.Root())) return 2;
  const std::string curl = morvex::test::FindProgram("curl");
  if (curl.empty()) {
    std::printf("curl is not installed\n");
    return 3;
  }
  const auto file = hoistway_test::MakeFile(sandbox.Path("local/64m.bin"), 64ull << 20).string();
  NotifyWindow window;
  hoistway::SetBlockPauseMs(0);
  InitUploader(window.Window());
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double a = Upload(window, file, "http://127.0.0.1/dav/ours.bin");
    const double b = CurlPut(curl, file, "http://127.0.0.1/dav/theirs.bin");
    if (a < 0 || b < 0) {
      UnInitUploader();
      std::printf("upload failed\n");
      return 4;
    }
    ours = std::min(ours, a);
    theirs = std::min(theirs, b);
  }
  UnInitUploader();
  if (hoistway_test::Sha256OfFile(nginx.Root() / "dav/ours.bin") != hoistway_test::Sha256OfFile(file)) {
    std::printf("uploaded bytes differ\n");
    return 5;
  }
  std::printf("hoistway PUT 64 MiB: %.0f MiB/s\n", 64 / ours);
  std::printf("curl -T 64 MiB: %.0f MiB/s\n", 64 / theirs);
  std::printf("put vs curl: %.2f\n", theirs / ours);
  return 0;
}

}  // namespace

bool SparseFile(const std::string& path, uint64_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = ftruncate(fileno(f), static_cast<off_t>(size)) == 0;
  std::fclose(f);
  return ok;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Each part in a namespace of its own; the memory part first, in a fresh process. A part's
  // name as the argument runs that part alone (for profiling).
  const std::pair<const char*, int (*)()> parts[] = {
      {"memory", PeakMemory}, {"pacing", Pacing}, {"throughput", Throughput}};
  for (const auto& [name, part] : parts) {
    if (argc > 1 && std::string(argv[1]) != name) continue;
    const int rc = morvex::test::RunInNetNamespace(part);
    if (rc != 0) {
      std::printf("benchmark part failed (%d)\n", rc);
      return 1;
    }
  }
  return 0;
}
