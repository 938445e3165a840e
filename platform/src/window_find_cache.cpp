#include "platform/src/window_find_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace plat::detail {

namespace {

constexpr size_t kMaxFolders = 8;  // runtime folders with a mapped counter, for the process's life
constexpr size_t kMaxKept = 16;    // kept answers; the oldest make way

// The counter is the first eight bytes of the file, changed and read only atomically.
uint64_t* MapCounter(const std::string& dir) {
  std::string path = dir + "/wnd.gen";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* p = MAP_FAILED;
  // Two processes may make it at once: growing it to its size twice changes nothing.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
      (st.st_size >= static_cast<off_t>(sizeof(uint64_t)) || ftruncate(fd, sizeof(uint64_t)) == 0))
    p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<uint64_t*>(p);
}

using SharedCount = std::atomic_ref<uint64_t>;
static_assert(SharedCount::is_always_lock_free, "the counter is shared between processes");

// Mapped counters by folder. Mapped once and never unmapped, so a pointer handed out stays good.
struct Counters {
  std::mutex m;
  std::map<std::string, uint64_t*> byDir;
  // The folders this process counts its changes in, read without the mutex.
  std::array<std::atomic<uint64_t*>, kMaxFolders> counting{};
  std::atomic<size_t> countingSize{0};
};

Counters& Ctr() {
  static auto* c = new Counters;
  return *c;
}

uint64_t* CounterOf(const std::string& dir) {
  auto& c = Ctr();
  std::lock_guard<std::mutex> g(c.m);
  auto it = c.byDir.find(dir);
  if (it != c.byDir.end()) return it->second;
  if (c.byDir.size() >= kMaxFolders) return nullptr;
  uint64_t* counter = MapCounter(dir);
  if (counter) c.byDir.emplace(dir, counter);
  return counter;
}

struct Kept {
  uint64_t changes = 0;
  std::string socketPath;
  uint64_t remoteHwnd = 0;
};

struct KeptFinds {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, Kept> byDirAndKey;
};

KeptFinds& Finds() {
  static auto* k = new KeptFinds;
  return *k;
}

}  // namespace

void CountWindowChangesIn(const std::string& dir) {
  uint64_t* counter = CounterOf(dir);
  if (!counter) return;
  auto& c = Ctr();
  {
    std::lock_guard<std::mutex> g(c.m);
    size_t n = c.countingSize.load(std::memory_order_relaxed);
    bool known = false;
    for (size_t i = 0; i < n; ++i) known = known || c.counting[i].load(std::memory_order_relaxed) == counter;
    if (!known && n < kMaxFolders) {
      c.counting[n].store(counter, std::memory_order_relaxed);
      c.countingSize.store(n + 1, std::memory_order_release);
    }
  }
  // Windows made before this process listened here are now findable from outside.
  SharedCount(*counter).fetch_add(1, std::memory_order_acq_rel);
}

void CountWindowChange() {
  auto& c = Ctr();
  size_t n = c.countingSize.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i)
    SharedCount(*c.counting[i].load(std::memory_order_relaxed)).fetch_add(1, std::memory_order_acq_rel);
}

bool ReadWindowChanges(const std::string& dir, uint64_t* changes) {
  uint64_t* counter = CounterOf(dir);
  if (!counter) return false;
  *changes = SharedCount(*counter).load(std::memory_order_acquire);
  return true;
}

bool KeptFind(const std::string& dir, const std::string& key, uint64_t changes, std::string* socketPath,
              uint64_t* remoteHwnd) {
  auto& k = Finds();
  std::lock_guard<std::mutex> g(k.m);
  auto it = k.byDirAndKey.find({dir, key});
  if (it == k.byDirAndKey.end()) return false;
  if (it->second.changes != changes) {
    k.byDirAndKey.erase(it);
    return false;
  }
  *socketPath = it->second.socketPath;
  *remoteHwnd = it->second.remoteHwnd;
  return true;
}

void KeepFind(const std::string& dir, const std::string& key, uint64_t changes, const std::string& socketPath,
              uint64_t remoteHwnd) {
  auto& k = Finds();
  std::lock_guard<std::mutex> g(k.m);
  // Answers of an older count are of no more use.
  for (auto it = k.byDirAndKey.begin(); it != k.byDirAndKey.end();)
    it = it->first.first == dir && it->second.changes != changes ? k.byDirAndKey.erase(it) : std::next(it);
  if (k.byDirAndKey.size() >= kMaxKept) k.byDirAndKey.erase(k.byDirAndKey.begin());
  k.byDirAndKey[{dir, key}] = Kept{changes, socketPath, remoteHwnd};
}

}  // namespace plat::detail
