// Window messages between processes of one user, over Unix sockets in the runtime folder.
#include "platform/src/window_remote.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "platform/named.h"
#include "platform/src/sync_core.h"
#include "platform/src/window_find_cache.h"
#include "platform/src/window_wire.h"

namespace plat::detail {

namespace {

constexpr int kMaxConnections = 32;
constexpr int kServerIoBudgetMs = 5000;  // a peer that stalls mid-request is dropped
constexpr int kServerIdleMs = 10000;     // an unused connection gives its place back
constexpr DWORD kFindTimeoutMs = 2000;
// Real-time slice of a socket wait under the virtual clock, which moves without telling.
constexpr uint32_t kVirtualSliceMs = 10;
constexpr size_t kIdlePerPeer = 2;

std::atomic<int> g_connections{0};

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

struct Servers {
  std::mutex m;
  std::set<std::string> dirs;
  // The sockets this process listens on, with the file each was bound to, for the end.
  std::vector<std::pair<std::string, struct stat>> bound;
  pid_t owner = 0;
};

Servers& Srv() {
  static Servers* s = new Servers;
  return *s;
}

// At the end of the process its sockets go with it, where the names still lead to them (a
// child made by fork inherits this and must leave them to its parent).
void RemoveOwnSockets() {
  auto& s = Srv();
  std::lock_guard<std::mutex> g(s.m);
  if (s.owner != getpid()) return;
  for (const auto& [path, bound] : s.bound) {
    struct stat now {};
    if (lstat(path.c_str(), &now) == 0 && now.st_dev == bound.st_dev && now.st_ino == bound.st_ino)
      ::unlink(path.c_str());
  }
  s.bound.clear();
}

// Nobody listens on the socket at `path` any more; a socket that is only busy is alive.
bool Abandoned(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int r;
  do r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (r != 0 && errno == EINTR);
  const bool refused = r != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// Removes the window sockets of processes that ended without removing them. A socket is
// published under its name only once it listens, so a refused connection means its process is
// gone, whatever PID namespace it ran in.
}  // namespace

void RemoveDeadSockets(const std::string& dir) {
  const long self = static_cast<long>(getpid());
  std::vector<std::string> dead;
  const time_t now = time(nullptr);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const char* n = e->d_name;
      // One not yet published is left to its process, unless it ended in that instant long ago.
      struct stat st {};
      if (std::strncmp(n, ".wnd-", 5) == 0 && fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          st.st_mtime + 60 < now) {
        ::unlinkat(dirfd(d), n, 0);
        continue;
      }
      if (std::strncmp(n, "wnd-", 4) != 0) continue;
      char* end = nullptr;
      long pid = std::strtol(n + 4, &end, 10);
      if (pid <= 0 || !end || std::strcmp(end, ".sock") != 0 || pid == self) continue;
      dead.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  for (const auto& path : dead)
    if (Abandoned(path)) ::unlink(path.c_str());
}

namespace {

std::string SocketPathFor(const std::string& dir, long pid) {
  return dir + "/wnd-" + std::to_string(pid) + ".sock";
}

bool SameUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Real-time I/O for the server side, on a non-blocking socket: tries first, waits only
// when the peer is not ready.
bool ServerIo(int fd, uint8_t* buf, size_t n, bool write, int budgetMs) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = write ? send(fd, buf + done, n - done, MSG_NOSIGNAL) : recv(fd, buf + done, n - done, 0);
    if (k > 0) {
      done += static_cast<size_t>(k);
      continue;
    }
    if (k == 0 || (errno != EINTR && errno != EAGAIN)) return false;
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    int r = poll(&p, 1, budgetMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
  }
  return true;
}

// Messages another process may send here. Below WM_USER the system messages carry
// pointers that mean nothing across processes; only these plain ones pass.
bool AllowedAcross(UINT msg) {
  if (msg >= WM_USER) return true;
  return msg == WM_NULL || msg == WM_CLOSE || msg == WM_DESTROY || msg == WM_QUIT || msg == WM_COPYDATA;
}

wire::Reply Handle(const wire::Request& req) {
  wire::Reply rep;
  if (req.kind == wire::kFind) {
    HWND h = LocalFindWindow((req.flags & wire::kHasClass) ? req.className.c_str() : nullptr,
                             (req.flags & wire::kHasTitle) ? req.title.c_str() : nullptr);
    rep.status = h ? wire::kOk : wire::kNoWindow;
    rep.value = static_cast<int64_t>(h.value);
    return rep;
  }
  HWND h(req.hwnd);
  if (!IsLocalFindableWindow(h)) {
    rep.status = wire::kNoWindow;
    return rep;
  }
  bool copyData = (req.flags & wire::kHasCopyData) != 0;
  if (!AllowedAcross(req.msg) || (req.msg == WM_COPYDATA) != copyData) {
    rep.status = wire::kBadRequest;
    return rep;
  }
  if (req.kind == wire::kPost) {
    rep.status = PostMessage(h, req.msg, req.wParam, req.lParam) ? wire::kOk : wire::kNoWindow;
    return rep;
  }
  COPYDATASTRUCT cds;
  LPARAM lParam = req.lParam;
  std::vector<uint8_t> payload = req.payload;
  if (copyData) {
    cds.dwData = req.dwData;
    cds.cbData = static_cast<DWORD>(payload.size());
    cds.lpData = payload.empty() ? nullptr : payload.data();
    lParam = static_cast<LPARAM>(reinterpret_cast<uintptr_t>(&cds));
  }
  ULONG_PTR result = 0;
  UINT limit = req.timeoutMs ? req.timeoutMs : 1;
  if (SendMessageTimeout(h, req.msg, req.wParam, lParam, SMTO_NORMAL, limit, &result)) {
    rep.status = wire::kOk;
    rep.value = static_cast<int64_t>(result);
  } else {
    rep.status = GetLastError() == ERROR_TIMEOUT ? wire::kTimedOut : wire::kNoWindow;
  }
  return rep;
}

// Waits for the first byte of the next request; false when the peer left or stayed idle.
bool AwaitRequest(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, kServerIdleMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Reads the next request; false when the peer left or stalled before its head was in. A small
// request, the usual kind, comes whole with the first read; a larger one is read to its stated
// length. A peer waits for each reply before it sends again: bytes beyond the record mean the
// peer and we disagree on framing.
bool ReadRequest(int fd, wire::Request* req, wire::Parse* parse) {
  uint8_t first[4096];
  size_t have = 0;
  while (have < wire::kRequestHead) {
    ssize_t k = recv(fd, first + have, sizeof first - have, 0);
    if (k > 0) {
      have += static_cast<size_t>(k);
      continue;
    }
    if (k == 0 || (errno != EINTR && errno != EAGAIN)) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, kServerIoBudgetMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
  }
  size_t total = 0;
  *parse = wire::ParseRequest(first, have, req, &total);  // bytes beyond the record are Bad
  if (*parse != wire::Parse::NeedMore || total <= have) return true;
  std::vector<uint8_t> all(total);
  std::memcpy(all.data(), first, have);
  if (!ServerIo(fd, all.data() + have, total - have, false, kServerIoBudgetMs)) return true;
  *parse = wire::ParseRequest(all.data(), all.size(), req, &total);
  uint8_t extra;
  if (*parse == wire::Parse::Ok && recv(fd, &extra, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
    *parse = wire::Parse::Bad;
  return true;
}

// One connection, many requests, each answered before the peer sends the next.
void ServeConnection(int fd) {
  try {
    bool more = true;
    while (more && AwaitRequest(fd)) {
      wire::Request req;
      wire::Reply rep;
      rep.status = wire::kBadRequest;
      wire::Parse p = wire::Parse::NeedMore;
      if (!ReadRequest(fd, &req, &p)) break;
      if (p == wire::Parse::Ok)
        rep = Handle(req);
      else
        more = false;  // the framing is lost
      uint8_t out[wire::kReplySize];
      wire::EncodeReply(rep, out);
      if (!ServerIo(fd, out, sizeof out, true, kServerIoBudgetMs)) break;
    }
  } catch (...) {
    LogLine("window socket: request dropped");
  }
  close(fd);
  g_connections.fetch_sub(1);
}

void ServeLoop(int listenFd) {
  for (;;) {
    int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or similar: back off instead of spinning.
      ::usleep(50 * 1000);
      continue;
    }
    if (!SameUser(c) || g_connections.load() >= kMaxConnections) {
      close(c);
      continue;
    }
    g_connections.fetch_add(1);
    try {
      std::thread(ServeConnection, c).detach();
    } catch (...) {
      close(c);
      g_connections.fetch_sub(1);
    }
  }
}

// Connects to a window socket; -1 with errno when nobody listens.
int Connect(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  do r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (!SameUser(fd)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  return fd;
}

// Connections to other processes' window sockets that are free for the next request.
// Each is used by one request at a time; a thread that sends again from inside a wait
// (a sent message it runs meanwhile) takes another.
struct IdleConnections {
  std::mutex m;
  unsigned generation = 0;  // a child made by fork must not share its parent's connections
  std::map<std::string, std::vector<int>> byPath;
};

// Counts the forks this process came through; asking the kernel for our pid at each request
// cost a system call for every message.
std::atomic<unsigned> g_forks{0};

IdleConnections& Idle() {
  static IdleConnections* c = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return new IdleConnections;
  }();
  return *c;
}

// Under the pool's mutex: forgets what a parent process left us.
void DropInherited(IdleConnections& c) {
  unsigned now = g_forks.load(std::memory_order_relaxed);
  if (c.generation == now) return;
  for (auto& [path, fds] : c.byPath)
    for (int fd : fds) close(fd);
  c.byPath.clear();
  c.generation = now;
}

// A free connection to `path` that the peer has not closed meanwhile, or -1.
int TakeIdle(const std::string& path) {
  auto& c = Idle();
  std::lock_guard<std::mutex> g(c.m);
  DropInherited(c);
  auto it = c.byPath.find(path);
  if (it == c.byPath.end()) return -1;
  int found = -1;
  while (found < 0 && !it->second.empty()) {
    int fd = it->second.back();
    it->second.pop_back();
    // An idle connection has nothing to read: anything there is its end (or garbage).
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0)
      found = fd;
    else
      close(fd);
  }
  if (it->second.empty()) c.byPath.erase(it);
  return found;
}

// Does the process behind `path` still hold its end of an idle connection of ours? Takes nothing.
bool IdleConnectionAlive(const std::string& path) {
  auto& c = Idle();
  std::lock_guard<std::mutex> g(c.m);
  DropInherited(c);
  auto it = c.byPath.find(path);
  if (it == c.byPath.end()) return false;
  for (int fd : it->second) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return true;
  }
  return false;
}

void GiveBack(const std::string& path, int fd) {
  auto& c = Idle();
  std::lock_guard<std::mutex> g(c.m);
  DropInherited(c);
  auto& fds = c.byPath[path];
  if (fds.size() < kIdlePerPeer) {
    fds.push_back(fd);
    return;
  }
  close(fd);
}

// Makes messages sent to the calling thread wake its socket waits, for as long as it lives.
class SentMessageWake {
 public:
  SentMessageWake() : ctx_(CurrentCtx()) {
    if (t_fd.fd < 0) t_fd.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::lock_guard<std::mutex> g(Lock());
    previous_ = ctx_->waiter.remoteWaitFd;
    ctx_->waiter.remoteWaitFd = t_fd.fd;
  }
  ~SentMessageWake() {
    std::lock_guard<std::mutex> g(Lock());
    ctx_->waiter.remoteWaitFd = previous_;
  }
  SentMessageWake(const SentMessageWake&) = delete;
  SentMessageWake& operator=(const SentMessageWake&) = delete;
  int Fd() const { return t_fd.fd; }
  void Clear() {
    uint64_t n;
    if (t_fd.fd >= 0) (void)!read(t_fd.fd, &n, sizeof n);
  }

 private:
  // One descriptor per thread, closed when the thread ends.
  struct ThreadFd {
    int fd = -1;
    ~ThreadFd() {
      if (fd >= 0) close(fd);
    }
  };
  static thread_local ThreadFd t_fd;
  ThreadCtx* ctx_;
  int previous_ = -1;
};

thread_local SentMessageWake::ThreadFd SentMessageWake::t_fd;

enum class Io { Ok, Closed, TimedOut, Failed };

// Client-side I/O against the clock deadline; runs messages sent to this thread in
// between, so a receiver that sends back to us meanwhile is served.
Io ClientIo(int fd, uint8_t* buf, size_t n, bool write, uint64_t deadline, SentMessageWake& wake) {
  size_t done = 0;
  // A reply is never there at once, the peer has yet to carry out the request: its first read
  // waits first instead of failing once.
  bool tryFirst = write;
  while (done < n) {
    if (tryFirst) {
      ssize_t k = write ? send(fd, buf + done, n - done, MSG_NOSIGNAL) : recv(fd, buf + done, n - done, 0);
      if (k > 0) {
        done += static_cast<size_t>(k);
        continue;
      }
      if (k == 0) return Io::Closed;
      if (errno == EPIPE || errno == ECONNRESET) return Io::Closed;
      if (errno != EAGAIN && errno != EINTR) return Io::Failed;
    }
    tryFirst = true;
    if (Now() >= deadline) return Io::TimedOut;
    if (RunSentMessagesOfCurrentThread() > 0) continue;
    pollfd p[2] = {{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {wake.Fd(), POLLIN, 0}};
    DWORD left = MsUntil(deadline);
    int ms = left == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(left, INT32_MAX));
    if (VirtualClock::Installed() && (ms < 0 || ms > static_cast<int>(kVirtualSliceMs)) &&
        deadline != UINT64_MAX)
      ms = static_cast<int>(kVirtualSliceMs);
    // The wake-up is cleared only once it fired, and before the sent messages run on the next
    // pass: one that comes later sets it again. Clearing it before every wait cost a system
    // call per reply.
    if (poll(p, 2, ms) > 0 && (p[1].revents & POLLIN)) wake.Clear();
  }
  return Io::Ok;
}

// One request and its reply over a free connection to `path`. A connection kept from
// before that the peer closed while it was idle is replaced once: the peer closes only
// between requests, so the request was not seen there. `*refused` tells that nobody listens.
bool Exchange(const std::string& path, const wire::Request& req, uint64_t deadline, wire::Reply* rep,
              bool* refused = nullptr) {
  if (refused) *refused = false;
  std::vector<uint8_t> bytes = wire::EncodeRequest(req);
  TimedWaitMark mark(deadline);
  SentMessageWake wake;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = TakeIdle(path);
    bool reused = fd >= 0;
    if (!reused) fd = Connect(path);
    if (fd < 0) {
      if (refused) *refused = errno == ECONNREFUSED;
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    uint8_t in[wire::kReplySize];
    Io io = ClientIo(fd, bytes.data(), bytes.size(), true, deadline, wake);
    if (io == Io::Ok) io = ClientIo(fd, in, sizeof in, false, deadline, wake);
    if (io == Io::Ok && wire::ParseReply(in, sizeof in, rep) == wire::Parse::Ok) {
      GiveBack(path, fd);
      return true;
    }
    close(fd);
    if (io == Io::Closed && reused) continue;
    SetLastError(io == Io::TimedOut ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}

}  // namespace

void RemoteEnsureServer() {
  try {
    std::string dir = RuntimeDir();
    if (dir.empty()) return;
    auto& s = Srv();
    std::lock_guard<std::mutex> g(s.m);
    if (s.dirs.count(dir)) return;
    const long self = static_cast<long>(getpid());
    std::string path = SocketPathFor(dir, self);
    // Bound and listening under a name no finder reads, then published: a socket under its
    // own name that refuses a connection is one whose process has ended.
    std::string fresh = dir + "/.wnd-" + std::to_string(self) + ".new";
    sockaddr_un addr;
    if (!FillAddress(fresh, &addr)) {
      LogLine("window socket path too long: " + path);
      return;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(fresh.c_str());  // left by an earlier process with our pid
    struct stat bound {};
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(fresh.c_str(), 0600) != 0 ||
        listen(fd, 16) != 0 || lstat(fresh.c_str(), &bound) != 0 ||
        rename(fresh.c_str(), path.c_str()) != 0) {
      LogLine("window socket " + path + ": " + std::generic_category().message(errno));
      ::unlink(fresh.c_str());
      close(fd);
      return;
    }
    s.dirs.insert(dir);
    if (s.owner != getpid()) {
      s.owner = getpid();
      s.bound.clear();
      static const bool registered = std::atexit(RemoveOwnSockets) == 0;
      (void)registered;
    }
    s.bound.emplace_back(path, bound);
    std::thread(ServeLoop, fd).detach();
    CountWindowChangesIn(dir);
    SweepRuntimeDir(dir);
  } catch (...) {
    LogLine("window socket could not be started");
  }
}

bool RemoteFind(const char* className, const char* windowName, std::string* socketPath,
                uint64_t* remoteHwnd) {
  std::string dir = RuntimeDir();
  if (dir.empty()) return false;
  wire::Request req;
  req.kind = wire::kFind;
  if (className) {
    req.flags |= wire::kHasClass;
    req.className = className;
  }
  if (windowName) {
    req.flags |= wire::kHasTitle;
    req.title = windowName;
  }
  if (req.className.size() > wire::kMaxNameBytes || req.title.size() > wire::kMaxNameBytes) return false;
  // Read before the search: a change made while it runs leaves its answer unused.
  uint64_t changes = 0;
  const bool counted = ReadWindowChanges(dir, &changes);
  const std::string key = std::to_string(req.flags) + "|" + req.className + "|" + req.title;
  if (counted && KeptFind(dir, key, changes, socketPath, remoteHwnd) && IdleConnectionAlive(*socketPath))
    return true;
  std::vector<std::string> candidates;
  const long self = static_cast<long>(getpid());
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const char* n = e->d_name;
      if (std::strncmp(n, "wnd-", 4) != 0) continue;
      char* end = nullptr;
      long pid = std::strtol(n + 4, &end, 10);
      if (pid <= 0 || !end || std::strcmp(end, ".sock") != 0 || pid == self) continue;
      candidates.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  for (const auto& path : candidates) {
    wire::Reply rep;
    bool refused = false;
    if (Exchange(path, req, DeadlineAfter(kFindTimeoutMs), &rep, &refused) && rep.status == wire::kOk &&
        rep.value) {
      *socketPath = path;
      *remoteHwnd = static_cast<uint64_t>(rep.value);
      if (counted) KeepFind(dir, key, changes, path, *remoteHwnd);
      return true;
    }
    // Nobody listens any more: the process ended without cleaning up.
    if (refused) ::unlink(path.c_str());
  }
  return false;
}

bool RemoteSend(const std::string& socketPath, uint64_t remoteHwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                bool post, uint64_t deadline, LRESULT* result) {
  *result = 0;
  try {
    wire::Request req;
    req.kind = post ? wire::kPost : wire::kSend;
    req.hwnd = remoteHwnd;
    req.msg = msg;
    req.wParam = wParam;
    req.lParam = lParam;
    if (msg == WM_COPYDATA && !post) {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(static_cast<uintptr_t>(lParam));
      req.flags |= wire::kHasCopyData;
      req.lParam = 0;
      if (cds) {
        if (cds->cbData > wire::kMaxPayloadBytes || (cds->cbData && !cds->lpData)) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return false;
        }
        req.dwData = cds->dwData;
        const auto* p = static_cast<const uint8_t*>(cds->lpData);
        req.payload.assign(p, p + cds->cbData);
      }
    }
    DWORD left = MsUntil(deadline);
    req.timeoutMs = left == INFINITE ? INFINITE - 1 : std::max<DWORD>(left, 1);
    wire::Reply rep;
    if (!Exchange(socketPath, req, deadline, &rep)) return false;
    switch (rep.status) {
      case wire::kOk:
        *result = rep.value;
        return true;
      case wire::kTimedOut:
        SetLastError(ERROR_TIMEOUT);
        return false;
      case wire::kBadRequest:
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      default:
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
  } catch (...) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
}

bool RemoteAlive(const std::string& socketPath) {
  int fd = TakeIdle(socketPath);
  if (fd < 0) fd = Connect(socketPath);
  if (fd < 0) return false;
  GiveBack(socketPath, fd);
  return true;
}

}  // namespace plat::detail
