#pragma once
// The test client of the operator emulator (testing/operator_emulator), for every library whose
// tests talk to it through the communication layer: starts the emulator and talks to its control
// port, records the link notices the layer delivers, stops the layer under the virtual clock.
// Tests of the link run in a forked child (a network namespace) and report a failed check as the
// child's exit code (CHECK_OR).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/CommLayProxy.h"
#include "lanyard/Dispatcher.h"
#include "testing/check_or.h"
#include "testing/proxy_servers.h"
#include "testing/source_tree.h"
#include "testing/virtual_clock.h"

namespace morvex::test {

// Records the link notices ("2501/601", "2502") and every other frame delivered (its code).
class NoticeRecorder : public CDispatchAgent {
 public:
  int handle_input(const char* frame, uint32_t length, void*) override {
    std::unique_ptr<CCommFrame> f(CCommFrame::FromBytes(frame, length));
    if (!f) return 0;
    std::lock_guard<std::mutex> g(m_);
    uint32_t reason = 0;
    f->GetU32Attribute(115, reason);
    events_.push_back(std::to_string(f->GetCmdCode()) + (reason != 0 ? "/" + std::to_string(reason) : ""));
    if (f->GetCmdCode() == 2502) {
      unsigned long addr = 0;
      unsigned short port = 0;
      CCommLayProxy::instance()->GetMapAddr(addr, port);
      mappedAtLinkUp_.push_back(addr);
    }
    return 0;
  }
  // The address the server sees us at, as read by each 2502 handler.
  std::vector<unsigned long> MappedAtLinkUp() {
    std::lock_guard<std::mutex> g(m_);
    return mappedAtLinkUp_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
  }

 private:
  std::mutex m_;
  std::vector<std::string> events_;
  std::vector<unsigned long> mappedAtLinkUp_;
};

// Stops the layer while the virtual clock keeps moving: its loops wait on that clock. True when
// the stop ended and the layer said it had been running.
inline bool ShutdownUnderVirtualClock(VirtualClockGuard& clock) {
  std::atomic<bool> stopped{false};
  bool result = false;
  std::thread stop([&] {
    result = CCommLayProxy::instance()->Shutdown();
    stopped = true;
  });
  bool ok = clock.AdvanceUntil([&] { return stopped.load(); }, 100, 60000);
  stop.join();
  return ok && result;
}

// Polls `done` for up to 40 s of real time (for links whose own timers run on the real clock).
inline bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline size_t CountOf(const std::vector<std::string>& v, const std::string& s) {
  size_t n = 0;
  for (const auto& e : v) n += e == s;
  return n;
}

class Emulator {
 public:
  ~Emulator() { process_.Stop(); }

  bool Start(const std::vector<std::string>& args, uint16_t control, const std::string& log) {
    control_ = control;
    std::string script = SourcePath("testing/operator_emulator/operator_emulator.py").string();
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--control", std::to_string(control)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process_.Start(argv, log)) return false;
    for (int i = 0; i < 500; ++i) {
      if (Command("clients").size() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // One control line and its answer; empty when the emulator cannot be reached.
  std::string Command(const std::string& line) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(control_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      std::string l = line + "\n";
      // A control port that closes early must not end the test with SIGPIPE.
      if (::send(s, l.data(), l.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(l.size())) {
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(s, buf, sizeof(buf));
          if (n <= 0) break;
          out.append(buf, static_cast<size_t>(n));
          if (!out.empty() && out.back() == '\n') break;
        }
      }
    }
    ::close(s);
    return out;
  }

  // How many recorded frames hold every one of `needles` (JSON fragments of one record).
  int CountFrames(const std::vector<std::string>& needles) {
    std::string all = Command("frames");
    int count = 0;
    size_t pos = 0;
    while ((pos = all.find('{', pos)) != std::string::npos) {
      size_t end = all.find('}', pos);
      if (end == std::string::npos) break;
      std::string rec = all.substr(pos, end - pos + 1);
      bool all_in = true;
      for (const auto& n : needles) all_in = all_in && rec.find(n) != std::string::npos;
      if (all_in) ++count;
      pos = end + 1;
    }
    return count;
  }

 private:
  uint16_t control_ = 0;
  ChildProcess process_;
};

}  // namespace morvex::test
