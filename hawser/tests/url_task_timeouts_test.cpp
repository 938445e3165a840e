// A URL download's time limits on the virtual clock, with the engine's own socket threads and
// manager thread: a source that goes silent is dropped after 50 s without a byte and asked again
// at once; a source that closes before answering is asked again only by the task's check, every
// 10 s. The source is a socket of the test on a public-looking address in a network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "hawser/http_download_task.h"
#include "hawser/metainfo.h"
#include "hawser/network_parts.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/test_folder.h"
#include "platform/files.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "testing/netns.h"
#include "testing/temp_folder.h"
#include "testing/virtual_clock.h"

namespace hawser {
namespace {

constexpr const char* kSource = "198.51.100.10";

// The listening side of the source, polled without blocking.
class Source {
 public:
  bool Listen() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    inet_pton(AF_INET, kSource, &a.sin_addr);
    return fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A connection waiting to be taken, or -1.
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
};

// What arrived on `fd` without waiting; false once the peer has closed (or the socket failed).
bool ReadWhatCame(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, size_t(n));
  }
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// The engine's parts a URL download uses, on the virtual clock: the socket threads and the
// manager thread with its 5-second checks. The test thread runs the manager's queued jobs.
class ClockedEngine {
 public:
  explicit ClockedEngine(const std::string& dir) {
    std::filesystem::create_directories(dir + "/Data");
    std::filesystem::create_directories(dir + "/Download");
    Engine().dataFolder = test::Gbk(dir) + "/Data/";
    CSettingsFile::Instance().Open(test::Gbk(dir) + "/rivlo.cfg");
    InstallNetworkParts();
    RegisterUrlTaskFactory();
    CTaskMgr::Instance().StartDispatchers();
    manager_ = plat::CreateThread(
        [] {
          CTaskMgr::Instance().ManagerThread();
          return plat::DWORD(0);
        },
        0, &managerId_);
  }
  // Everything that waits on the clock stops beside the test thread, which moves it.
  bool Stop(morvex::test::VirtualClockGuard& clock) {
    for (auto& t : CTaskMgr::Instance().Tasks()) CTaskMgr::Instance().RetireTask(t);
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      plat::PostThreadMessage(managerId_, MsgQuitThread, 0, 0);
      plat::WaitForSingleObject(manager_, plat::INFINITE);
      plat::CloseHandle(manager_);
      CTaskMgr::Instance().StopDispatchers();
      done = true;
    });
    const bool stopped = clock.AdvanceUntil([&] { return done.load(); }, 100, 60000);
    stopper.join();
    CSettingsFile::Instance().Close();
    return stopped;
  }
  bool Running() const { return static_cast<bool>(manager_); }
  static std::shared_ptr<CTaskBase> Add(const std::string& url, const std::string& path) {
    UrlTaskArgs a;
    a.url = url;
    a.path = path;
    CTaskMgr::Instance().AddUrlTask(a, false);
    return CTaskMgr::Instance().FindTaskByPath(path, 0);
  }

 private:
  plat::HANDLE manager_{};
  plat::DWORD managerId_ = 0;
};

std::string Content(size_t n) {
  std::mt19937 gen(29);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

int Fail(int code, const std::string& what) {
  std::fprintf(stderr, "FAILED %d: %s\n", code, what.c_str());
  return code;
}

// Part of the body, then silence: the connection goes 50 s after the last byte, not before, and
// the source is asked again at once; the second answer completes the file.
int SilentSourceChecks(const std::string& dir) {
  if (std::system((std::string("ip addr add ") + kSource + "/32 dev lo").c_str()) != 0)
    return Fail(2, "address");
  Source source;
  if (!source.Listen()) return Fail(3, "listen");
  morvex::test::VirtualClockGuard clock;
  // What one step of the clock sets off (a check, a connect, a close) runs to its end before the
  // next step, also on a loaded machine: otherwise a restart could be seen a whole check late.
  clock.MoveOnlyWhenIdle();
  ClockedEngine engine(dir);
  if (!engine.Running()) return Fail(4, "manager thread");
  CTaskMgr& mgr = CTaskMgr::Instance();
  const std::string content = Content(300000), target = dir + "/Download/silent.bin";
  auto task = ClockedEngine::Add(std::string("http://") + kSource + "/files/silent.bin", test::Gbk(target));
  if (!task) return Fail(5, "no task");
  const auto until = [&](const std::function<bool()>& done, uint64_t stepMs, uint64_t limitMs) {
    return clock.AdvanceUntil(
        [&] {
          mgr.RunManagerJobs();
          return done();
        },
        stepMs, limitMs);
  };
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                             "\r\nContent-Type: application/octet-stream\r\n\r\n";

  int first = -1;
  std::string request;
  if (!until([&] { return first >= 0 || (first = source.Accept()) >= 0; }, 10, 5000))
    return Fail(10, "no connect");
  if (!until([&] { return !ReadWhatCame(first, request) || request.find("\r\n\r\n") != std::string::npos; },
             10, 5000))
    return Fail(11, "no request");
  if (request.compare(0, 22, "GET /files/silent.bin ") != 0) return Fail(12, request);
  const uint64_t sent = clock.Now();
  if (!SendAll(first, header + content.substr(0, 1000))) return Fail(13, "send");
  if (!until([&] { return task->Metainfo()->TotalLength() == content.size(); }, 1, 5000))
    return Fail(14, "header not taken");
  const uint64_t taken = clock.Now();

  // The engine closes the connection once it has been silent past the limit.
  std::string more;
  if (!until([&] { return !ReadWhatCame(first, more); }, 500, 60000)) return Fail(20, "never dropped");
  const uint64_t dropped = clock.Now();
  ::close(first);
  if (dropped <= sent + kIdleLimitMs)
    return Fail(21, "dropped " + std::to_string(dropped - sent) + " ms after the last byte");
  if (dropped > taken + kIdleLimitMs + 5000)
    return Fail(22, "dropped only " + std::to_string(dropped - taken) + " ms after the last byte");

  // Asked again at once, not at the next check.
  int second = -1;
  if (!until([&] { return (second = source.Accept()) >= 0; }, 100, 4000)) return Fail(30, "not asked again");
  std::string again;
  if (!until([&] { return !ReadWhatCame(second, again) || again.find("\r\n\r\n") != std::string::npos; }, 10,
             5000))
    return Fail(31, "no second request");
  if (!SendAll(second, header + content)) return Fail(32, "send");
  if (!until([&] { return std::filesystem::exists(target); }, 10, 20000)) return Fail(33, "not finished");
  ::close(second);
  if (morvex::test::ReadWholeFile(target) != content) return Fail(34, "content differs");
  if (!engine.Stop(clock)) return Fail(40, "stop");
  return 0;
}

// A source that closes each connection before answering: the task has no connection left and
// asks again at every second 5-second check, never in a loop of its own.
int ClosingSourceChecks(const std::string& dir) {
  if (std::system((std::string("ip addr add ") + kSource + "/32 dev lo").c_str()) != 0)
    return Fail(2, "address");
  Source source;
  if (!source.Listen()) return Fail(3, "listen");
  morvex::test::VirtualClockGuard clock;
  // What one step of the clock sets off (a check, a connect, a close) runs to its end before the
  // next step, also on a loaded machine: otherwise a restart could be seen a whole check late.
  clock.MoveOnlyWhenIdle();
  ClockedEngine engine(dir);
  if (!engine.Running()) return Fail(4, "manager thread");
  CTaskMgr& mgr = CTaskMgr::Instance();
  auto task = ClockedEngine::Add(std::string("http://") + kSource + "/files/closing.bin",
                                 test::Gbk(dir + "/Download/c.bin"));
  if (!task) return Fail(5, "no task");
  std::vector<uint64_t> asked;
  const auto takeConnections = [&] {
    mgr.RunManagerJobs();
    for (int fd; (fd = source.Accept()) >= 0;) {
      asked.push_back(clock.Now());
      ::close(fd);
    }
    return asked.size() >= 5;
  };
  if (!clock.AdvanceUntil(takeConnections, 250, 60000))
    return Fail(10, std::to_string(asked.size()) + " asks");
  // The first ask again comes with the first even check after the task's start (the checks run
  // from the manager's start on, so it may come sooner than 10 s); then two checks apart. A
  // late look may see one ask a few steps of the clock after it came.
  for (size_t i = 1; i < asked.size(); ++i) {
    const uint64_t gap = asked[i] - asked[i - 1];
    if (gap > 12000 || (i > 1 && gap < 8000) || gap < 1000)
      return Fail(11, "ask " + std::to_string(i) + " came " + std::to_string(gap) + " ms later");
  }
  if (task->ConnectionCount() > 1) return Fail(12, "connections pile up");
  if (!engine.Stop(clock)) return Fail(20, "stop");
  return 0;
}

TEST(UrlTaskTimeouts, ASilentSourceIsDroppedAfter50SecondsAndAskedAgain) {
  morvex::test::TempFolder dir("url-timeouts");
  EXPECT_EQ(morvex::test::RunInNetNamespace([&] { return SilentSourceChecks(dir.Root().string()); }), 0);
}

TEST(UrlTaskTimeouts, WithoutConnectionsTheTaskStartsAgainEvery10Seconds) {
  morvex::test::TempFolder dir("url-timeouts");
  EXPECT_EQ(morvex::test::RunInNetNamespace([&] { return ClosingSourceChecks(dir.Root().string()); }), 0);
}

}  // namespace
}  // namespace hawser
