// A window of another process, reached through the platform layer: FindWindow and then
// SendMessage of WM_COPYDATA (64 bytes) against a bare Unix socket request with a 13-byte
// reply from the same child process, a connection each, measured in the same run. The last
// line is the ratio of the two.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "unix_socket_peer.h"

using namespace plat;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 2000;
constexpr char kTitle[] = "BenchRemoteWindow";

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COPYDATA) {
    auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(static_cast<uintptr_t>(l));
    return static_cast<LRESULT>(cds->cbData);
  }
  return DefWindowProc(h, m, w, l);
}

// The child: a findable window pumped by its main thread, and a Unix socket server that
// answers 13 bytes per connection on another thread.
int RunChild(const std::string& socketPath) {
  int s = bench::ListenUnix(socketPath);
  if (s < 0) return 1;
  std::thread([s] { bench::ServeUnixRequests(s); }).detach();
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

double FindWindowUs() {
  auto t0 = Clock::now();
  for (int i = 0; i < kRequests; ++i) FindWindow(nullptr, kTitle);
  return Us(t0, kRequests);
}

double CopyDataUs(bool find) {
  char payload[64];
  std::memset(payload, 'p', sizeof payload);
  HWND target = FindWindow(nullptr, kTitle);
  auto t0 = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    if (find) target = FindWindow(nullptr, kTitle);
    COPYDATASTRUCT cds;
    cds.dwData = 19;
    cds.cbData = sizeof payload;
    cds.lpData = payload;
    if (SendMessage(target, WM_COPYDATA, 0, static_cast<LPARAM>(reinterpret_cast<uintptr_t>(&cds))) != 64)
      std::printf("request failed\n");
  }
  return Us(t0, kRequests);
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
  double find = 1e18, send = 1e18, both = 1e18, unixSocket = 1e18;
  for (int round = 0; round < 3; ++round) {
    find = std::min(find, FindWindowUs());
    send = std::min(send, CopyDataUs(false));
    both = std::min(both, CopyDataUs(true));
    unixSocket = std::min(unixSocket, bench::UnixSocketUs(socketPath, kRequests));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  std::printf("FindWindow %.1f us, SendMessage WM_COPYDATA 64 bytes %.1f us, both %.1f us\n", find, send,
              both);
  std::printf("Unix socket request and 13-byte reply, a connection each: %.1f us\n", unixSocket);
  std::printf("window request vs unix socket: %.2f\n", both / unixSocket);
  return 0;
}
