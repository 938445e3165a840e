// Wake-up latency of a readable socket: from the send to the call of the registered object in
// the reactor's read loop, against a bare poll loop waiting on the same kind of socket, in the
// same run.
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "lanyard/Reactor.h"
#include "testing/loopback_udp.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3000;

// The socket the reactor waits on and the one that wakes it.
struct UdpPair {
  morvex::test::LoopbackUdp rx;
  plat::SOCKET tx = plat::socket(AF_INET, SOCK_DGRAM, 0);
  UdpPair() = default;
  UdpPair(const UdpPair&) = delete;
  UdpPair& operator=(const UdpPair&) = delete;
  ~UdpPair() { plat::closesocket(tx); }
  void Send() const { rx.Poke(tx); }
};

std::atomic<int64_t> g_wokeAt{0};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class Waker : public CReactorHandler {
 public:
  int handle_input(plat::SOCKET s) override {
    int64_t t = NowNs();
    char buf[16];
    while (plat::recv(s, buf, sizeof buf, 0) > 0) {
    }
    g_wokeAt.store(t, std::memory_order_release);
    return 0;
  }
};

// Sends one datagram per round and collects the latency to the wake-up.
std::vector<double> Measure(const UdpPair& p) {
  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kRounds + 100; ++i) {
    g_wokeAt.store(0);
    int64_t sent = NowNs();
    p.Send();
    int64_t woke;
    while ((woke = g_wokeAt.load(std::memory_order_acquire)) == 0) {
    }
    if (i >= 100) us.push_back(static_cast<double>(woke - sent) / 1000.0);  // first rounds warm up
  }
  std::sort(us.begin(), us.end());
  return us;
}

double Pct(const std::vector<double>& v, double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; }

}  // namespace

int main() {
  std::vector<double> reactorUs, pollUs;
  {
    UdpPair p;
    CReactor reactor;
    reactor.register_comm_handler(p.rx.s, new Waker, false);
    std::thread comm([&] { reactor.run_event_loop(); });
    // Let the loop take the registration in.
    g_wokeAt.store(0);
    p.Send();
    while (g_wokeAt.load() == 0) {
    }
    reactorUs = Measure(p);
    reactor.end_event_loop();
    comm.join();
  }
  {
    UdpPair p;
    std::atomic<bool> stop{false};
    std::thread loop([&] {
      pollfd fd{p.rx.s, POLLIN, 0};
      while (!stop.load()) {
        if (::poll(&fd, 1, 500) > 0) {
          int64_t t = NowNs();
          char buf[16];
          while (plat::recv(p.rx.s, buf, sizeof buf, 0) > 0) {
          }
          g_wokeAt.store(t, std::memory_order_release);
        }
      }
    });
    pollUs = Measure(p);
    stop = true;
    p.Send();
    loop.join();
  }
  std::printf("reactor wake-up: p50 %.1f us, p99 %.1f us\n", Pct(reactorUs, 0.5), Pct(reactorUs, 0.99));
  std::printf("bare poll wake-up: p50 %.1f us, p99 %.1f us\n", Pct(pollUs, 0.5), Pct(pollUs, 0.99));
  std::printf("reactor vs poll wake-up p50: %.2f\n", Pct(reactorUs, 0.5) / Pct(pollUs, 0.5));
  std::printf("reactor vs poll wake-up p99: %.2f\n", Pct(reactorUs, 0.99) / Pct(pollUs, 0.99));
  return 0;
}
