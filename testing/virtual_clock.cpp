#include "testing/virtual_clock.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace morvex::test {

namespace {
// Only guards against a hang of the code under test; never part of what a test checks.
constexpr auto kSafetyLimit = std::chrono::seconds(60);

// True when a thread of `pid` other than `self` (or of its children, a few levels down) is
// running or runnable: something woken by a socket or an event has not reached its next wait.
bool Runnable(const std::string& pid, long self, int depth) {
  const std::string base = "/proc/" + pid + "/task";
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return false;
  bool busy = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::atol(e->d_name) == self) continue;
    const std::string task = base + "/" + e->d_name;
    char buf[512];
    if (FILE* f = std::fopen((task + "/stat").c_str(), "r")) {
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      buf[n] = '\0';
      // The state follows the parenthesised name, which may itself hold ')'. A thread in an
      // uninterruptible sleep (a write reaching the disk) has not finished its work either.
      const char* close = std::strrchr(buf, ')');
      if (close != nullptr && close[1] == ' ' && (close[2] == 'R' || close[2] == 'D')) busy = true;
    }
    if (!busy && depth > 0) {
      if (FILE* f = std::fopen((task + "/children").c_str(), "r")) {
        char child[32];
        while (!busy && std::fscanf(f, "%31s", child) == 1) busy = Runnable(child, self, depth - 1);
        std::fclose(f);
      }
    }
    if (busy) break;
  }
  closedir(dir);
  return busy;
}

bool OthersRunnable() {
  return Runnable(std::to_string(getpid()), static_cast<long>(syscall(SYS_gettid)), 3);
}

// True while a thread's timed wait has reached its deadline but the thread has not yet left it:
// its time has come and it has not yet acted on it. Such waits end within a short real slice.
bool DeadlineDue() {
  uint64_t next = 0;
  return plat::VirtualClock::NextDeadline(&next) && next <= plat::GetTickCount64();
}
}  // namespace

VirtualClockGuard::VirtualClockGuard(uint64_t startTick, int64_t wallStartMs) {
  plat::VirtualClock::Install(startTick, wallStartMs);
}

VirtualClockGuard::~VirtualClockGuard() { plat::VirtualClock::Uninstall(); }

bool VirtualClockGuard::WaitForTimedWaiters(int n) const {
  auto until = std::chrono::steady_clock::now() + kSafetyLimit;
  while (plat::VirtualClock::TimedWaiters() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool VirtualClockGuard::WaitUntilIdle() const {
  const auto until = std::chrono::steady_clock::now() + kSafetyLimit;
  // Two looks in a row: a thread handing work on wakes the next one before it sleeps itself,
  // so one of them shows as runnable at any moment in between.
  int quiet = 0;
  while (quiet < 2) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "WaitUntilIdle: threads still busy after the real-time limit\n");
      return false;
    }
    if (DeadlineDue() || OthersRunnable()) {
      quiet = 0;
    } else {
      ++quiet;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

bool VirtualClockGuard::AdvanceWhenIdle(const std::function<bool()>& done, uint64_t stepMs,
                                        uint64_t limitMs) {
  const uint64_t start = Now();
  const auto until = std::chrono::steady_clock::now() + kSafetyLimit;
  int taken = 0;
  for (;;) {
    // What the last step set off runs to its end before the test looks; the look itself (a job
    // the test thread runs, a socket it closes) may set off more, which runs before time moves.
    for (int look = 0; look < 2; ++look) {
      if (!WaitUntilIdle()) return done();
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr,
                   "AdvanceUntil: not done after %llu ms of clock time in %d steps (real-time limit)\n",
                   static_cast<unsigned long long>(Now() - start), taken);
      return false;
    }
    // Past the limit, time stands still: what has not happened by then must not happen.
    if (Now() - start < limitMs && plat::VirtualClock::TimedWaiters() > 0) {
      Advance(std::min(stepMs, limitMs - (Now() - start)));
      ++taken;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

bool VirtualClockGuard::AdvanceUntil(const std::function<bool()>& done, uint64_t stepMs, uint64_t limitMs,
                                     std::chrono::milliseconds patience) {
  if (onlyWhenIdle_) return AdvanceWhenIdle(done, stepMs, limitMs);
  uint64_t start = Now();
  auto until = std::chrono::steady_clock::now() + kSafetyLimit;
  auto lastStep = std::chrono::steady_clock::now();
  int taken = 0;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now > until) {
      if (done()) return true;
      // Which bound ended the wait tells a slow machine from a time-out of the code under test.
      std::fprintf(stderr,
                   "AdvanceUntil: not done after %llu ms of clock time in %d steps (real-time limit)\n",
                   static_cast<unsigned long long>(Now() - start), taken);
      return false;
    }
    if (holdForDueWaits_ && DeadlineDue()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    // Time moves only once the threads (and helper processes) woken by the last step have
    // settled again, so that a busy machine cannot let a time-out overtake a ready answer.
    if (now - lastStep < patience && OthersRunnable()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    // Past the limit, time stands still: what has not happened by then must not happen.
    if (Now() - start < limitMs && plat::VirtualClock::TimedWaiters() > 0) {
      Advance(std::min(stepMs, limitMs - (Now() - start)));
      ++taken;
    }
    lastStep = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace morvex::test
