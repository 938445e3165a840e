// The socket framework under load: sending through one shared-event dispatcher against the
// pacing's ceiling (18432 bytes per socket per pass of at least 5 ms), the rate meter against a
// plain relaxed counter, the memory of 1,000 idle connections, and, last, the CPU the engine
// spends per MiB sent against a bare epoll loop moving the same bytes to the same receiver (whose
// own CPU counts for neither): on an idle machine, then beside a CPU load on the cores the
// benchmark runs on (run it under taskset to keep both to a few cores). Last line: the higher of
// the two CPU ratios, then each.
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hawser/rate_meter.h"
#include "hawser/socket_dispatcher.h"
#include "hawser/task_base.h"
#include "hawser/task_manager.h"
#include "hawser/tcp_connections.h"
#include "testing/cpu_load.h"
#include "testing/median_seconds.h"
#include "testing/process_memory.h"

using namespace hawser;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kCeiling = 18432.0 / 0.005;  // bytes per second per sending socket
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kCpuRounds = 9, kLoadedCpuRounds = 5;

class SinkTask : public CTaskBase {
 public:
  SinkTask() : CTaskBase(kTaskDownload, "") { SetRunState(kRunRunning); }
  int Start() override { return 0; }
  int OnMessage(int, const uint8_t*, uint32_t, CSocketBase*, int) override { return 0; }
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Accepts every connection on a loopback port and reads whatever arrives, on one epoll thread.
class Receiver {
 public:
  Receiver() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, listen_, &ev);
    thread_ = std::thread([this] { Run(); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    for (int fd : accepted_) ::close(fd);
    ::close(listen_);
    ::close(ep_);
  }
  uint16_t Port() const { return port_; }
  uint64_t Bytes() const { return bytes_.load(); }
  // The CPU this receiving thread has used. It is the sink of both senders, not part of either,
  // and reads the paced sender's bytes in more, smaller pieces than the bare loop's bursts.
  double CpuSeconds() {
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0)
      return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  }
  size_t Accepted() const { return count_.load(); }

 private:
  void Run() {
    std::vector<char> buf(1 << 18);
    epoll_event events[64];
    while (!stop_) {
      int n = epoll_wait(ep_, events, 64, 20);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listen_) {
          int c;
          while ((c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = c;
            epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
            accepted_.push_back(c);
            count_.fetch_add(1);
          }
          continue;
        }
        ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r > 0) bytes_.fetch_add(uint64_t(r));
        if (r == 0) epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      }
    }
  }
  int listen_ = -1, ep_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<size_t> count_{0};
  std::vector<int> accepted_;
};

std::unique_ptr<CPeerRecord> Loopback(uint16_t port) {
  return std::make_unique<CPeerRecord>(htonl(INADDR_LOOPBACK), htons(port), 0, nullptr);
}

struct SendResult {
  double perSocket = 0;  // bytes per second
  uint64_t bytes = 0;
  double cpu = 0;
};

// n connections on one dispatcher, their send buffers kept full for `seconds`.
SendResult EngineSend(int n, double seconds) {
  SinkTask task;
  Receiver rx;
  auto d = std::make_shared<CSharedEventDispatcher>();
  std::vector<std::shared_ptr<CSocketBase>> conns;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_shared<CPeerConnection>(Loopback(rx.Port()), &task);
    d->AddSocket(c);
    c->Connect();
    conns.push_back(c);
  }
  d->Start();
  std::vector<uint8_t> chunk(65536, 0x5a);
  auto top = [&] {
    for (auto& c : conns)
      while (c->QueuedBytes() < 256 * 1024) c->Send(chunk.data(), uint32_t(chunk.size()));
  };
  // 256 KiB lasts a connection about 70 ms at the ceiling: topping up every 10 ms keeps every
  // buffer full, while a wake-up each millisecond cost this thread more CPU than the engine's
  // own work and counted as the engine's.
  constexpr auto kTopUpEvery = std::chrono::milliseconds(10);
  auto until = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < until) {
    top();
    std::this_thread::sleep_for(kTopUpEvery);
  }
  uint64_t before = 0;
  for (auto& c : conns) before += c->BytesSent();
  const double cpu0 = CpuSeconds(), rxCpu0 = rx.CpuSeconds();
  auto t0 = Clock::now();
  until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    top();
    std::this_thread::sleep_for(kTopUpEvery);
  }
  uint64_t after = 0;
  for (auto& c : conns) after += c->BytesSent();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  SendResult r;
  r.cpu = (CpuSeconds() - cpu0) - (rx.CpuSeconds() - rxCpu0);
  r.bytes = after - before;
  r.perSocket = double(r.bytes) / elapsed / n;
  d->Stop();
  return r;
}

// The same bytes over n sockets from a plain level-triggered epoll loop, 18432 at a time. Each
// socket sends from a queue of its own as large as the engine keeps queued (256 KiB), walked
// round: the bytes come from memory as the engine's do, not from one buffer that stays in cache.
double BareSendCpu(int n, uint64_t bytes) {
  Receiver rx;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(rx.Port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::ioctl(fd, FIONBIO, &one);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = uint32_t(fds.size());
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  constexpr size_t kChunk = 18432, kQueue = 14 * kChunk;  // 258,048 bytes
  std::vector<std::vector<uint8_t>> queues(fds.size(), std::vector<uint8_t>(kQueue, 0x5a));
  std::vector<size_t> at(fds.size(), 0);
  const double cpu0 = CpuSeconds(), rxCpu0 = rx.CpuSeconds();
  uint64_t sent = 0;
  epoll_event events[64];
  while (sent < bytes) {
    int k = epoll_wait(ep, events, 64, 100);
    for (int i = 0; i < k && sent < bytes; ++i) {
      const auto c = size_t(events[i].data.u32);
      ssize_t w = ::send(fds[c], queues[c].data() + at[c], kChunk, MSG_NOSIGNAL);
      if (w > 0) {
        sent += uint64_t(w);
        at[c] = (at[c] + kChunk) % kQueue;
      }
    }
  }
  while (rx.Bytes() < sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double cpu = (CpuSeconds() - cpu0) - (rx.CpuSeconds() - rxCpu0);
  for (int fd : fds) ::close(fd);
  ::close(ep);
  return cpu;
}

double MeterSeconds(bool meter, int threads, int adds) {
  CRateMeter m;
  std::atomic<uint64_t> plain{0};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < adds; ++i) {
        if (meter)
          m.Add(1);
        else
          plain.fetch_add(1, std::memory_order_relaxed);
      }
    });
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Rounds of the engine and then the bare loop moving the same bytes, and the median of the
// rounds' ratios: another program's burst on the same cores lands in a round or two instead of
// on one side of the only one. Negative when the engine sent nothing.
double CpuPerMiBRatio(const char* when, int rounds) {
  std::vector<double> enginePerMiB, barePerMiB, ratios;
  for (int round = 0; round < rounds; ++round) {
    SendResult engine = EngineSend(32, 2.0);
    if (engine.bytes == 0) {
      std::printf("%s: the engine sent nothing\n", when);
      return -1;
    }
    const double mib = double(engine.bytes) / kMiB;
    enginePerMiB.push_back(engine.cpu / mib);
    barePerMiB.push_back(BareSendCpu(32, engine.bytes) / mib);
    ratios.push_back(enginePerMiB.back() / barePerMiB.back());
  }
  const double ratio = morvex::test::Median(ratios);
  std::printf(
      "%s, CPU per MiB, 32 connections: dispatcher %.3f ms, bare epoll %.3f ms (medians of %d rounds): "
      "%.2f\n",
      when, morvex::test::Median(enginePerMiB) * 1e3, morvex::test::Median(barePerMiB) * 1e3, rounds, ratio);
  return ratio;
}

}  // namespace

int main() {
  SendResult one = EngineSend(1, 2.0);
  std::printf("1 sending connection: %.0f B/s (ceiling %.0f): %.2f of it\n", one.perSocket, kCeiling,
              one.perSocket / kCeiling);
  SendResult many = EngineSend(32, 2.0);
  std::printf("32 sending connections: %.0f B/s each: %.2f of the ceiling\n", many.perSocket,
              many.perSocket / kCeiling);

  const int adds = 2000000;
  double meter = MeterSeconds(true, 4, adds), plain = MeterSeconds(false, 4, adds);
  std::printf("CRateMeter::Add from 4 threads: %.1f ns per add; relaxed fetch_add: %.1f ns: %.2f\n",
              meter / adds * 1e9, plain / adds * 1e9, plain / meter);

  {
    SinkTask task;
    Receiver rx;
    CTaskMgr mgr;
    std::vector<std::shared_ptr<CSocketBase>> conns;
    long before = morvex::test::ResidentKiB();
    for (int i = 0; i < 1000; ++i) {
      auto c = std::make_shared<CPeerConnection>(Loopback(rx.Port()), &task);
      if (mgr.RegisterSocket(c) == 0) c->Connect();
      conns.push_back(c);
    }
    while (rx.Accepted() < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long idle = morvex::test::ResidentKiB();
    std::printf("1000 idle connections on %zu dispatchers: %.1f MiB resident (limit 16 MiB)\n",
                mgr.Dispatchers().size(), (idle - before) / 1024.0);
    mgr.StopDispatchers();
  }

  const double idle = CpuPerMiBRatio("idle", kCpuRounds);
  if (idle < 0) return 1;
  morvex::test::CpuLoad load;
  if (!load.Start()) {
    std::printf("no CPU load: stress-ng or taskset is missing\n");
    return 1;
  }
  std::printf("beside stress-ng --cpu %d on cores %s\n", load.CoreCount(), load.Cores().c_str());
  const double loaded = CpuPerMiBRatio("loaded", kLoadedCpuRounds);
  load.Stop();
  if (loaded < 0) return 1;
  std::printf("dispatcher CPU per MiB vs bare epoll: %.2f (idle %.2f, loaded %.2f)\n", std::max(idle, loaded),
              idle, loaded);
  return 0;
}
