#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "platform/src/sync_core.h"

namespace plat {
namespace detail {

namespace {

struct ClockState {
  std::mutex lock;  // the one lock of the platform layer
  std::atomic<bool> virt{false};
  std::atomic<uint64_t> vtick{0};
  int64_t vwallAtZero = 0;             // virtual wall ms at vtick == 0
  std::atomic<int64_t> realOffset{0};  // added to the steady clock's ms
  std::atomic<uint64_t> leftAt{0};     // where virtual time stood when it was last left
  // Condition variables of threads in a timed wait, with their deadlines.
  std::multimap<uint64_t, std::condition_variable*> sleepers;
};

ClockState& St() {
  // Never destroyed: detached threads may still wait while the process exits.
  static ClockState* s = new ClockState;
  return *s;
}

uint64_t RealSteadyMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t RealWallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void Broken(int64_t ms, bool local, SYSTEMTIME* st) {
  if (!st) return;
  time_t secs = static_cast<time_t>(ms / 1000);
  int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --secs;
  }
  struct tm tmv {};
  if (local ? localtime_r(&secs, &tmv) == nullptr : gmtime_r(&secs, &tmv) == nullptr) {
    *st = SYSTEMTIME{};
    return;
  }
  st->wYear = static_cast<WORD>(tmv.tm_year + 1900);
  st->wMonth = static_cast<WORD>(tmv.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(tmv.tm_wday);
  st->wDay = static_cast<WORD>(tmv.tm_mday);
  st->wHour = static_cast<WORD>(tmv.tm_hour);
  st->wMinute = static_cast<WORD>(tmv.tm_min);
  st->wSecond = static_cast<WORD>(tmv.tm_sec);
  st->wMilliseconds = static_cast<WORD>(rest);
}

}  // namespace

std::mutex& Lock() { return St().lock; }

uint64_t Now() {
  auto& s = St();
  if (s.virt.load(std::memory_order_acquire)) return s.vtick.load(std::memory_order_acquire);
  return RealSteadyMs() + static_cast<uint64_t>(s.realOffset.load(std::memory_order_relaxed));
}

uint64_t DeadlineAfter(DWORD ms) {
  if (ms == INFINITE) return UINT64_MAX;
  return Now() + ms;
}

DWORD MsUntil(uint64_t deadline) {
  if (deadline == UINT64_MAX) return INFINITE;
  uint64_t now = Now();
  if (deadline <= now) return 0;
  uint64_t left = deadline - now;
  return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

void WaitOn(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline,
            uint32_t pollMs) {
  auto& s = St();
  uint64_t now = Now();
  if (deadline <= now) return;
  // Every sleeper is registered: Advance wakes the virtual ones, and installing or
  // removing the virtual clock wakes all of them to re-evaluate their deadlines.
  auto it = s.sleepers.emplace(deadline, &cv);
  if (s.virt.load()) {
    if (pollMs)
      cv.wait_for(lk, std::chrono::milliseconds(pollMs));
    else
      cv.wait(lk);
  } else if (deadline == UINT64_MAX && !pollMs) {
    cv.wait(lk);
  } else {
    uint64_t wait = deadline - now;
    if (pollMs && pollMs < wait) wait = pollMs;
    cv.wait_for(lk, std::chrono::milliseconds(wait));
  }
  s.sleepers.erase(it);
}

TimedWaitMark::TimedWaitMark(uint64_t deadline) {
  if (deadline == UINT64_MAX) return;
  std::lock_guard<std::mutex> g(St().lock);
  St().sleepers.emplace(deadline, &cv_);
  active_ = true;
}

TimedWaitMark::~TimedWaitMark() {
  if (!active_) return;
  std::lock_guard<std::mutex> g(St().lock);
  auto& sl = St().sleepers;
  for (auto it = sl.begin(); it != sl.end(); ++it) {
    if (it->second == &cv_) {
      sl.erase(it);
      break;
    }
  }
}

void LogLine(const std::string& line) {
  std::fprintf(stderr, "platform: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace detail

using detail::St;

uint64_t GetTickCount64() { return detail::Now(); }

uint32_t GetTickCount() { return static_cast<uint32_t>(detail::Now()); }

uint32_t GetCoarseTickCount() {
  auto& s = St();
  if (s.virt.load(std::memory_order_acquire))
    return static_cast<uint32_t>(s.vtick.load(std::memory_order_acquire));
  // CLOCK_MONOTONIC_COARSE is the steady clock's timeline (CLOCK_MONOTONIC) stopped at the
  // last timer tick, so the real offset applies to it unchanged.
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return GetTickCount();
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000 +
                      static_cast<uint64_t>(s.realOffset.load(std::memory_order_relaxed));
  // Just after the virtual clock is left, the last timer tick may lie before where it stood.
  const uint64_t left = s.leftAt.load(std::memory_order_relaxed);
  return static_cast<uint32_t>(ms > left ? ms : left);
}

int64_t GetWallTimeMs() {
  auto& s = St();
  if (s.virt.load()) {
    std::lock_guard<std::mutex> g(s.lock);
    return s.vwallAtZero + static_cast<int64_t>(s.vtick.load());
  }
  return detail::RealWallMs();
}

int64_t GetUnixTime() {
  int64_t ms = GetWallTimeMs();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

void GetSystemTime(SYSTEMTIME* st) { detail::Broken(GetWallTimeMs(), false, st); }

void GetLocalTime(SYSTEMTIME* st) { detail::Broken(GetWallTimeMs(), true, st); }

void Sleep(DWORD ms) {
  try {
    if (ms == 0) {
      std::this_thread::yield();
      return;
    }
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(detail::Lock());
    uint64_t deadline = detail::DeadlineAfter(ms);
    while (detail::Now() < deadline) detail::WaitOn(lk, cv, deadline, 0);
  } catch (...) {
  }
}

void VirtualClock::Install(uint64_t startTick, int64_t wallStartMs) {
  auto& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  s.vtick.store(startTick);
  s.vwallAtZero = wallStartMs - static_cast<int64_t>(startTick);
  s.virt.store(true, std::memory_order_release);
  // Wake real-time waiters so they re-evaluate against the new clock.
  for (auto& [d, cv] : s.sleepers) cv->notify_all();
}

void VirtualClock::Uninstall() {
  auto& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.virt.load()) return;
  // Continue from where virtual time stood, so the tick count never goes back.
  int64_t off = static_cast<int64_t>(s.vtick.load()) - static_cast<int64_t>(detail::RealSteadyMs());
  if (off < s.realOffset.load()) off = s.realOffset.load();
  s.realOffset.store(off);
  s.leftAt.store(s.vtick.load());
  s.virt.store(false, std::memory_order_release);
  for (auto& [d, cv] : s.sleepers) cv->notify_all();
}

bool VirtualClock::Installed() { return St().virt.load(); }

void VirtualClock::Advance(uint64_t ms) {
  auto& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.virt.load()) return;
  s.vtick.fetch_add(ms);
  for (auto& [d, cv] : s.sleepers) cv->notify_all();
}

bool VirtualClock::NextDeadline(uint64_t* tick) {
  auto& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& [d, cv] : s.sleepers) {
    if (d == UINT64_MAX) break;
    if (tick) *tick = d;
    return true;
  }
  return false;
}

bool VirtualClock::AdvanceToNextDeadline(uint64_t limitMs) {
  auto& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.virt.load()) return false;
  auto it = s.sleepers.begin();
  if (it == s.sleepers.end() || it->first == UINT64_MAX) return false;
  uint64_t now = s.vtick.load();
  if (it->first > now) {
    if (it->first - now > limitMs) return false;
    s.vtick.store(it->first);
  }
  for (auto& [d, cv] : s.sleepers) cv->notify_all();
  return true;
}

int VirtualClock::TimedWaiters() {
  auto& s = St();
  std::lock_guard<std::mutex> g(s.lock);
  int n = 0;
  for (auto& [d, cv] : s.sleepers)
    if (d != UINT64_MAX) ++n;
  return n;
}

}  // namespace plat
