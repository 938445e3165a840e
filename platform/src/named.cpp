// Named events, mutexes and semaphores shared between processes.
//
// Each name has three files in the runtime folder:
//   <kind>.<name>.ref    every process holding the object keeps a shared flock on it,
//                        so the object exists exactly while some holder lives; the
//                        kernel drops the lock of a process that dies, even by SIGKILL;
//   <kind>.<name>.guard  an exclusive flock around "does it exist? then join it", so two
//                        processes never both believe they created the object;
//   <kind>.<name>.state  the object's state (a small record, little-endian), changed
//                        under an exclusive flock; for a mutex, the flock on this file
//                        is the ownership itself and the record says whether the owner
//                        ended without releasing it.
// Waits on these objects poll the state under the clock, often at first and then
// every 50 ms; a change made in this process wakes local waiters at once.
// The last holder to close the object, or to end with it open, removes its three files; a
// process that starts removes those that holders which died left behind. The guard file may
// vanish under a process that opened it: whoever takes its lock checks that the name still
// leads to the file it locked, and else starts over.
#include "platform/named.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/src/sync_core.h"
#include "platform/src/window_remote.h"

namespace plat {

namespace {

constexpr uint32_t kPollMs = 50;  // the longest pause between looks at another process's state

bool DirUsable(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (lstat(dir.c_str(), &st) != 0) return false;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string RuntimeDir() {
  try {
    const char* over = std::getenv("MORVEX_RUNTIME_DIR");
    std::string dir;
    if (over && *over) {
      dir = over;
    } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && DirUsable(xdg)) {
      dir = std::string(xdg) + "/morvex";
    } else {
      dir = "/tmp/morvex-" + std::to_string(getuid());
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!DirUsable(dir)) {
      detail::LogLine("runtime folder " + dir + " is missing, not ours or open to others");
      return {};
    }
    return dir;
  } catch (...) {
    return {};
  }
}

namespace detail {

namespace {

// File-name form of an object name: safe bytes kept, others escaped, long names hashed.
std::string EncodeName(const char* name) {
  std::string n = name;
  for (const char* prefix : {"Global\\", "Local\\"})
    if (n.rfind(prefix, 0) == 0) n.erase(0, std::strlen(prefix));
  std::string out;
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : n) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() > 160) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : n) h = (h ^ c) * 1099511628211ULL;
    char buf[17];
    for (int i = 0; i < 16; ++i) buf[i] = hex[(h >> (60 - 4 * i)) & 15];
    buf[16] = 0;
    out = out.substr(0, 100) + "~" + buf;
  }
  return out;
}

// State record: magic (4 bytes), then kind-specific fields.
//   event:     +4 manual-reset (1), +5 signalled (1)
//   mutex:     +4 held (1): an owner took it and has not released it
//   semaphore: +4 count (u32 LE), +8 maximum (u32 LE)
constexpr size_t kStateSize = 12;

bool ReadState(int fd, uint8_t* rec, uint32_t magic) {
  ssize_t n = pread(fd, rec, kStateSize, 0);
  return n == static_cast<ssize_t>(kStateSize) && GetLE32(rec) == magic;
}

bool WriteState(int fd, const uint8_t* rec) {
  return pwrite(fd, rec, kStateSize, 0) == static_cast<ssize_t>(kStateSize);
}

int LockFd(int fd, int op) {
  int r;
  do r = flock(fd, op);
  while (r != 0 && errno == EINTR);
  return r;
}

// Holds the exclusive flock of a state file for one read-modify-write.
class StateLock {
 public:
  explicit StateLock(int fd) : fd_(fd), ok_(LockFd(fd, LOCK_EX) == 0) {}
  ~StateLock() {
    if (ok_) LockFd(fd_, LOCK_UN);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_;
};

struct Files {
  int ref = -1;
  int state = -1;
  void Close() {
    if (ref >= 0) close(ref);
    if (state >= 0) close(state);
    ref = state = -1;
  }
};

// Does `fd` still stand for the file `path` names?
bool StillNamed(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Opens and locks the guard of the object at `base` (exclusive); -1 when it cannot, or when
// `wait` is false and another process holds it. A guard removed while we waited for its lock
// is let go and the one now under the name taken.
int LockGuard(const std::string& base, bool create, bool wait) {
  const std::string path = base + ".guard";
  for (int attempt = 0; attempt < 100; ++attempt) {
    int guard = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (guard < 0) return -1;
    if (LockFd(guard, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      close(guard);
      return -1;
    }
    if (StillNamed(guard, path)) return guard;
    close(guard);
  }
  return -1;
}

void Unguard(int guard) {
  LockFd(guard, LOCK_UN);
  close(guard);
}

// Under the object's guard: removes its files when no process holds the object (`ref`, when
// not -1, is a holder's descriptor of ours, which counts as none). True when they went.
bool RemoveIfUnheld(const std::string& base, int ref) {
  const std::string refPath = base + ".ref";
  int probe = ref;
  if (probe < 0) {
    probe = open(refPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (probe < 0 && errno != ENOENT) return false;
  }
  bool unheld = probe < 0 || LockFd(probe, LOCK_EX | LOCK_NB) == 0;
  if (!unheld && ref >= 0) LockFd(ref, LOCK_SH | LOCK_NB);  // a failed change of a lock drops it
  if (unheld) {
    ::unlink((base + ".state").c_str());
    ::unlink(refPath.c_str());
    ::unlink((base + ".guard").c_str());
  }
  if (probe >= 0 && probe != ref) close(probe);
  return unheld;
}

// Once per process and folder: removes the objects whose holders all ended without removing them
// (killed, or ended by _exit). An object whose guard is taken just now is being made or joined.
void SweepDeadObjects(const std::string& dir) {
  std::vector<std::string> bases;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      constexpr std::string_view kGuard = ".guard";
      if (n.size() <= kGuard.size() || n.substr(n.size() - kGuard.size()) != kGuard) continue;
      if (n.rfind("ev.", 0) != 0 && n.rfind("mx.", 0) != 0 && n.rfind("sm.", 0) != 0) continue;
      bases.push_back(dir + "/" + std::string(n.substr(0, n.size() - kGuard.size())));
    }
    closedir(d);
  }
  for (const std::string& base : bases) {
    int guard = LockGuard(base, false, false);
    if (guard < 0) continue;
    RemoveIfUnheld(base, -1);
    Unguard(guard);
  }
}

enum class JoinResult { Created, Joined, Missing, Failed, WrongKind };

// Creates or joins the named object. `init` writes a new object's state record.
JoinResult Join(const std::string& base, bool create, uint32_t magic, const uint8_t* init, Files* out) {
  int guard = LockGuard(base, true, true);
  if (guard < 0) return JoinResult::Failed;
  Files f;
  JoinResult result = JoinResult::Failed;
  f.ref = open((base + ".ref").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f.ref >= 0) {
    bool isNew = LockFd(f.ref, LOCK_EX | LOCK_NB) == 0;
    if (isNew && !create) {
      result = JoinResult::Missing;
    } else {
      f.state = open((base + ".state").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (f.state >= 0) {
        uint8_t rec[kStateSize];
        bool good;
        if (isNew) {
          good = ftruncate(f.state, 0) == 0 && WriteState(f.state, init);
        } else {
          good = ReadState(f.state, rec, magic);
        }
        // Holders keep a shared lock; converting ours is safe under the guard.
        if (good && LockFd(f.ref, LOCK_SH | LOCK_NB) == 0)
          result = isNew ? JoinResult::Created : JoinResult::Joined;
        else if (!good && !isNew)
          result = JoinResult::WrongKind;
      }
    }
  }
  if (result != JoinResult::Created && result != JoinResult::Joined) f.Close();
  Unguard(guard);
  *out = f;
  return result;
}

constexpr uint32_t kEventMagic = 0x5645564Du;  // "MVEV"
constexpr uint32_t kMutexMagic = 0x584D564Du;  // "MVMX"
constexpr uint32_t kSemMagic = 0x4D53564Du;    // "MVSM"

class NamedObject : public KernelObject {
 public:
  NamedObject(Files f, std::string base) : f_(f), base_(std::move(base)), holder_(getpid()) {}
  ~NamedObject() override {
    Retire();
    f_.Close();
  }
  uint32_t PollMs() override { return kPollMs; }

  // The last holder takes the object's files along. Only once, and only in the process that
  // joined: a child made by fork shares our locks, and must not remove what its parent holds.
  void Retire() {
    if (retired_.exchange(true) || holder_ != getpid() || f_.ref < 0) return;
    int guard = LockGuard(base_, false, true);
    if (guard < 0) return;
    // The guard found is the one of our files only while our ref file is still under its name.
    if (StillNamed(f_.ref, base_ + ".ref")) RemoveIfUnheld(base_, f_.ref);
    Unguard(guard);
  }

 protected:
  Files f_;

 private:
  std::string base_;
  pid_t holder_;
  std::atomic<bool> retired_{false};
};

class NamedEvent : public NamedObject {
 public:
  using NamedObject::NamedObject;
  bool Ready(DWORD) override {
    uint8_t rec[kStateSize];
    return ReadState(f_.state, rec, kEventMagic) && rec[5] != 0;
  }
  int TryAcquire(DWORD) override {
    StateLock sl(f_.state);
    uint8_t rec[kStateSize];
    if (!sl.ok() || !ReadState(f_.state, rec, kEventMagic) || rec[5] == 0) return -1;
    if (rec[4] == 0) {
      rec[5] = 0;
      if (!WriteState(f_.state, rec)) return -1;
    }
    return 0;
  }
  BOOL SetState(bool signaled) override {
    StateLock sl(f_.state);
    uint8_t rec[kStateSize];
    if (!sl.ok() || !ReadState(f_.state, rec, kEventMagic)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    rec[5] = signaled ? 1 : 0;
    if (!WriteState(f_.state, rec)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (signaled) NotifyWaiters();
    return TRUE;
  }
};

class NamedMutex : public NamedObject {
 public:
  using NamedObject::NamedObject;
  bool Ready(DWORD tid) override {
    if (owner_ == tid) return true;
    if (owner_ != 0) return false;
    if (LockFd(f_.state, LOCK_EX | LOCK_NB) != 0) return false;
    LockFd(f_.state, LOCK_UN);
    return true;
  }
  int TryAcquire(DWORD tid) override {
    if (owner_ == tid) {
      ++count_;
      return 0;
    }
    if (owner_ != 0) return -1;
    if (LockFd(f_.state, LOCK_EX | LOCK_NB) != 0) return -1;
    uint8_t rec[kStateSize];
    bool abandoned = !ReadState(f_.state, rec, kMutexMagic) || rec[4] != 0;
    std::memset(rec, 0, sizeof rec);
    PutLE32(rec, kMutexMagic);
    rec[4] = 1;
    WriteState(f_.state, rec);
    owner_ = tid;
    count_ = 1;
    detail::NoteMutexOwned(tid, this);
    return abandoned ? 1 : 0;
  }
  BOOL Release(DWORD tid, LONG, LONG*) override {
    if (owner_ != tid || count_ == 0) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--count_ == 0) {
      uint8_t rec[kStateSize] = {};
      PutLE32(rec, kMutexMagic);
      WriteState(f_.state, rec);
      LockFd(f_.state, LOCK_UN);
      owner_ = 0;
      detail::NoteMutexReleased(tid, this);
      NotifyWaiters();
    }
    return TRUE;
  }
  void Abandon() override {
    // The record keeps "held", so the next owner here or elsewhere learns of it.
    LockFd(f_.state, LOCK_UN);
    owner_ = 0;
    count_ = 0;
    NotifyWaiters();
  }

 private:
  DWORD owner_ = 0;
  uint32_t count_ = 0;
};

class NamedSemaphore : public NamedObject {
 public:
  using NamedObject::NamedObject;
  bool Ready(DWORD) override {
    uint8_t rec[kStateSize];
    return ReadState(f_.state, rec, kSemMagic) && GetLE32(rec + 4) > 0;
  }
  int TryAcquire(DWORD) override {
    StateLock sl(f_.state);
    uint8_t rec[kStateSize];
    if (!sl.ok() || !ReadState(f_.state, rec, kSemMagic)) return -1;
    uint32_t count = GetLE32(rec + 4);
    if (count == 0) return -1;
    PutLE32(rec + 4, count - 1);
    return WriteState(f_.state, rec) ? 0 : -1;
  }
  BOOL Release(DWORD, LONG n, LONG* prev) override {
    StateLock sl(f_.state);
    uint8_t rec[kStateSize];
    if (!sl.ok() || !ReadState(f_.state, rec, kSemMagic)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    uint32_t count = GetLE32(rec + 4), max = GetLE32(rec + 8);
    if (n <= 0 || count > max || static_cast<uint32_t>(n) > max - count) {
      SetLastError(n <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    if (prev) *prev = static_cast<LONG>(count);
    PutLE32(rec + 4, count + static_cast<uint32_t>(n));
    if (!WriteState(f_.state, rec)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    NotifyWaiters();
    return TRUE;
  }
};

// Objects of this process by kind and name, so one process holds one object per name.
struct NameTable {
  std::mutex m;
  std::map<std::string, std::weak_ptr<KernelObject>> objects;
  std::map<std::string, std::weak_ptr<NamedObject>> byBase;  // what an end of the process retires
};

// An end of the process removes the files of the objects it still holds, where it was the last.
void RetireAtExit();

NameTable& Names() {
  static NameTable* t = [] {
    std::atexit(RetireAtExit);
    return new NameTable;
  }();
  return *t;
}

void RetireAtExit() {
  std::vector<std::shared_ptr<NamedObject>> held;
  {
    auto& t = Names();
    std::lock_guard<std::mutex> g(t.m);
    for (auto& [base, weak] : t.byBase)
      if (auto sp = weak.lock()) held.push_back(std::move(sp));
  }
  for (auto& o : held) o->Retire();
}

template <class T>
HANDLE CreateOrOpen(const std::string& kind, const char* name, bool create, uint32_t magic,
                    const uint8_t* init, bool* created) {
  *created = false;
  auto& t = Names();
  std::lock_guard<std::mutex> g(t.m);
  std::string key = kind + "/" + EncodeName(name);  // what names the files names the object
  if (auto it = t.objects.find(key); it != t.objects.end()) {
    if (auto sp = it->second.lock()) {
      SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      return sp;
    }
    t.objects.erase(it);
  }
  std::string dir = RuntimeDir();
  if (dir.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SweepRuntimeDir(dir);
  std::string base = dir + "/" + kind + "." + EncodeName(name);
  Files f;
  switch (Join(base, create, magic, init, &f)) {
    case JoinResult::Created:
      *created = true;
      SetLastError(ERROR_SUCCESS);
      break;
    case JoinResult::Joined:
      SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      break;
    case JoinResult::Missing:
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    case JoinResult::WrongKind:
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    case JoinResult::Failed:
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
  }
  auto obj = std::make_shared<T>(f, base);
  t.objects[key] = obj;
  for (auto it = t.byBase.begin(); it != t.byBase.end();)
    it = it->second.expired() ? t.byBase.erase(it) : std::next(it);
  t.byBase[base] = obj;
  return obj;
}

}  // namespace

HANDLE CreateNamedEvent(const char* name, bool manualReset, bool initialState) {
  uint8_t init[kStateSize] = {};
  PutLE32(init, kEventMagic);
  init[4] = manualReset ? 1 : 0;
  init[5] = initialState ? 1 : 0;
  bool created;
  return CreateOrOpen<NamedEvent>("ev", name, true, kEventMagic, init, &created);
}

HANDLE OpenNamedEvent(const char* name) {
  bool created;
  return CreateOrOpen<NamedEvent>("ev", name, false, kEventMagic, nullptr, &created);
}

HANDLE CreateNamedMutex(const char* name, bool initialOwner) {
  uint8_t init[kStateSize] = {};
  PutLE32(init, kMutexMagic);
  bool created;
  HANDLE h = CreateOrOpen<NamedMutex>("mx", name, true, kMutexMagic, init, &created);
  if (h && created && initialOwner) {
    DWORD err = GetLastError();
    DWORD tid = CurrentTid();
    CurrentCtx();
    std::lock_guard<std::mutex> g(Lock());
    h->TryAcquire(tid);
    SetLastError(err);
  }
  return h;
}

HANDLE OpenNamedMutex(const char* name) {
  bool created;
  return CreateOrOpen<NamedMutex>("mx", name, false, kMutexMagic, nullptr, &created);
}

HANDLE CreateNamedSemaphore(const char* name, LONG initial, LONG maximum) {
  uint8_t init[kStateSize] = {};
  PutLE32(init, kSemMagic);
  PutLE32(init + 4, static_cast<uint32_t>(initial));
  PutLE32(init + 8, static_cast<uint32_t>(maximum));
  bool created;
  return CreateOrOpen<NamedSemaphore>("sm", name, true, kSemMagic, init, &created);
}

HANDLE OpenNamedSemaphore(const char* name) {
  bool created;
  return CreateOrOpen<NamedSemaphore>("sm", name, false, kSemMagic, nullptr, &created);
}

void SweepRuntimeDir(const std::string& dir) {
  static std::mutex m;
  static auto* swept = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> g(m);
    if (!swept->insert(dir).second) return;
  }
  SweepDeadObjects(dir);
  RemoveDeadSockets(dir);
}

}  // namespace detail
}  // namespace plat
