#pragma once
// Waiting a moment for another thread without handing the core away. On a machine whose cores
// are all busy, a yield gives the core to another runnable thread for its whole time slice
// (milliseconds), while what is awaited comes within microseconds; a pausing spin keeps the core
// and lets the thread that will answer run on its own.
#include <chrono>

namespace plat {

// The CPU's spin-wait hint: the loop runs slower and leaves the core's shared units to others.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

// Asks `ready` until it holds or `limit` of real time has passed (the virtual clock of tests
// does not stretch it), pausing between the questions. Returns the last answer.
template <typename Ready>
bool SpinUntil(Ready&& ready, std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    CpuRelax();
  }
  return true;
}

}  // namespace plat
