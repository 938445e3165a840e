/*
 * Keeps one process-wide list of the threads started through it, so that shut-down can ask them to
 * stop and wait for them. Ended threads are pruned at each successful start and before each join,
 * and one mutex guards the list.
 */
#include "hawser/engine_thread_list.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "hawser/engine_utils.h"
#include "platform/module.h"

namespace hawser {

namespace {

std::mutex g_lock;
std::vector<plat::HANDLE>& Threads() {
  static std::vector<plat::HANDLE> threads;
  return threads;
}

bool Ended(const plat::HANDLE& h) { return plat::WaitForSingleObject(h, 0) == plat::WAIT_OBJECT_0; }

// Called with the lock held.
void DropEnded(std::vector<plat::HANDLE>& threads) { std::erase_if(threads, Ended); }

}  // namespace

plat::HANDLE StartEngineThread(std::function<plat::DWORD()> body, plat::DWORD* threadId) {
  // Held across creation and listing, so a join cannot slip in between and miss a thread that
  // already runs.
  std::lock_guard<std::mutex> g(g_lock);
  plat::HANDLE h = plat::CreateThread(std::move(body), 0, threadId);
  if (h) {
    DropEnded(Threads());
    Threads().push_back(h);
  }
  return h;
}

size_t RunningEngineThreads() {
  std::lock_guard<std::mutex> g(g_lock);
  return static_cast<size_t>(
      std::count_if(Threads().begin(), Threads().end(), [](auto& h) { return !Ended(h); }));
}

bool JoinEngineThreads(plat::DWORD ms) {
  std::vector<plat::HANDLE> threads;
  {
    std::lock_guard<std::mutex> g(g_lock);
    DropEnded(Threads());
    threads = Threads();
  }
  // All are asked before the first wait, so they wind down side by side.
  for (auto& h : threads) plat::RequestThreadStop(h);
  const plat::DWORD start = plat::GetTickCount();
  size_t running = 0;
  for (auto& h : threads) {
    // The limit is shared: with 5000 ms and 1200 already spent, the next thread gets 3800. Once it
    // is used up, the rest are only polled.
    const plat::DWORD spent = plat::GetTickCount() - start;
    if (plat::WaitForSingleObject(h, spent < ms ? ms - spent : 0) != plat::WAIT_OBJECT_0) ++running;
  }
  if (running == 0) return true;
  // No thread can be killed: the library stays mapped under the one still running, whatever the
  // host unloads.
  static const plat::HMODULE kept = plat::GetModuleHandleFromAddress(reinterpret_cast<const void*>(&Ended));
  EngineLog("%zu engine threads did not end at shut-down; the engine stays loaded%s", running,
            kept ? "" : " (its module was not found)");
  return false;
}

}  // namespace hawser
