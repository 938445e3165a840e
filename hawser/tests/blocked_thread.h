#pragma once
// Whether another thread of this process is blocked on a lock, read from what the kernel says
// the thread waits in: a futex wait on a word of a given object is a wait for one of its locks.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "testing/poll_until.h"

namespace hawser::test {

// True while thread `tid` waits on a futex word inside the `size` bytes at `object`.
inline bool WaitsOnLockOf(pid_t tid, const void* object, size_t size) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  uintptr_t word = 0;
  if (!(f >> number >> std::hex >> word) || number != SYS_futex) return false;
  const auto begin = reinterpret_cast<uintptr_t>(object);
  return word >= begin && word < begin + size;
}

// Runs `call` on a thread of its own and waits until it has returned or is blocked on a lock of
// `object`: either way its course no longer depends on what this thread does next. True when it
// returned. The thread is joined by `Join`, also when it is still blocked.
class CallOnOtherThread {
 public:
  template <typename T>
  bool RunUntilReturnedOrBlockedOn(const T& object, std::function<void()> call) {
    thread_ = std::thread([this, call = std::move(call)] {
      tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      call();
      returned_.store(true);
    });
    morvex::test::PollUntil([&] {
      const pid_t tid = tid_.load();
      return returned_.load() || (tid != 0 && WaitsOnLockOf(tid, &object, sizeof object));
    });
    return returned_.load();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  ~CallOnOtherThread() { Join(); }

 private:
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> returned_{false};
};

}  // namespace hawser::test
