// A window of another process, reached through the platform layer: FindWindow and then
// SendMessage of WM_COPYDATA (64 bytes) against a bare Unix socket request with a 13-byte reply
// from the same child process, measured in the same run. Both keep their connection: the
// platform's window requests reuse a pooled socket, so the bare socket's client connects once
// too. The last line is the ratio of the two.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/median_seconds.h"
#include "unix_socket_peer.h"

using namespace plat;

namespace {

using Clock = std::chrono::steady_clock;
// Requests alternate between the window and the Unix socket in short rounds, and the median of
// the rounds' ratios counts: a burst of another program's work on the same cores lands in a few
// rounds instead of in the whole run of one side.
constexpr int kRounds = 81, kRequestsPerRound = 100;
constexpr char kTitle[] = "BenchRemoteWindow";

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COPYDATA) {
    auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(static_cast<uintptr_t>(l));
    return static_cast<LRESULT>(cds->cbData);
  }
  return DefWindowProc(h, m, w, l);
}

// The child: a findable window pumped by its main thread, and a Unix socket server on another
// thread answering 13 bytes a request on each connection its clients keep.
int RunChild(const std::string& socketPath) {
  int s = bench::ListenUnix(socketPath);
  if (s < 0) return 1;
  std::thread([s] { bench::ServeKeptUnixConnections(s); }).detach();
  WNDCLASS wc;
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "BenchRemote";
  RegisterClass(&wc);
  if (!CreateWindowEx(0, "BenchRemote", kTitle, 0, 0, 0, 0, 0, HWND(), nullptr, nullptr, nullptr)) return 1;
  MSG msg;
  while (GetMessage(&msg, HWND(), 0, 0) > 0) DispatchMessage(&msg);
  return 0;
}

double Us(Clock::time_point t0, int n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

double FindWindowUs(int requests) {
  auto t0 = Clock::now();
  for (int i = 0; i < requests; ++i)
    if (!FindWindow(nullptr, kTitle)) return -1;
  return Us(t0, requests);
}

// Microseconds a request; -1 when one was not answered.
double CopyDataUs(int requests, bool find) {
  char payload[64];
  std::memset(payload, 'p', sizeof payload);
  HWND target = FindWindow(nullptr, kTitle);
  auto t0 = Clock::now();
  for (int i = 0; i < requests; ++i) {
    if (find) target = FindWindow(nullptr, kTitle);
    COPYDATASTRUCT cds;
    cds.dwData = 19;
    cds.cbData = sizeof payload;
    cds.lpData = payload;
    if (SendMessage(target, WM_COPYDATA, 0, static_cast<LPARAM>(reinterpret_cast<uintptr_t>(&cds))) != 64)
      return -1;
  }
  return Us(t0, requests);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return RunChild(argv[2]);
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("platform-window-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  setenv("MORVEX_RUNTIME_DIR", (dir / "run").c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
  std::string socketPath = (dir / "bench.sock").string();

  pid_t child = fork();
  if (child == 0) {
    execl("/proc/self/exe", argv[0], "--child", socketPath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while ((!FindWindow(nullptr, kTitle) || !fs::exists(socketPath)) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto failed = [&](const char* why) {
    std::fprintf(stderr, "the child's %s\n", why);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    fs::remove_all(dir);
    return 1;
  };
  // Both sides warm first and make their connections.
  bench::KeptUnixConnection unixSocket(socketPath);
  if (unixSocket.RequestsUs(kRequestsPerRound) < 0) return failed("socket server did not answer");
  if (CopyDataUs(kRequestsPerRound, true) < 0) return failed("window did not answer");
  std::vector<double> findRounds, sendRounds, bothRounds, socketRounds, ratios;
  for (int round = 0; round < kRounds; ++round) {
    const double find = FindWindowUs(kRequestsPerRound), send = CopyDataUs(kRequestsPerRound, false);
    // The compared two take turns at going first, one right after the other.
    double socketUs = round % 2 ? unixSocket.RequestsUs(kRequestsPerRound) : 0;
    const double both = CopyDataUs(kRequestsPerRound, true);
    if (find < 0 || send < 0 || both < 0) return failed("window went away");
    if (round % 2 == 0) socketUs = unixSocket.RequestsUs(kRequestsPerRound);
    if (socketUs < 0) return failed("socket server went away");
    findRounds.push_back(find);
    sendRounds.push_back(send);
    bothRounds.push_back(both);
    socketRounds.push_back(socketUs);
    ratios.push_back(both / socketUs);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  using morvex::test::Median;
  std::printf("FindWindow %.1f us, SendMessage WM_COPYDATA 64 bytes %.1f us, both %.1f us\n",
              Median(findRounds), Median(sendRounds), Median(bothRounds));
  std::printf(
      "Unix socket request and 13-byte reply, the connection kept: %.1f us (medians of %d rounds of %d)\n",
      Median(socketRounds), kRounds, kRequestsPerRound);
  // Each window round against the socket round beside it, under the same load.
  std::printf("window request vs unix socket: %.2f\n", Median(ratios));
  return 0;
}
