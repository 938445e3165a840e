/*
 * Brings the engine up and down and runs its background threads. Start-up settles the NAT type,
 * then the listen port, then starts the share manager and finally the manager thread. Optional
 * hooks from `Startup()` supply parts of this, and an empty hook leads to a fallback or is passed
 * over. The share manager's worker reports status on a timer and passes jobs it does not handle
 * itself to a pool of threads. These threads talk through message queues, so a thread's ID is
 * published only once its queue exists.
 */
#include "hawser/engine_threads.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hawser/engine_interface.h"
#include "hawser/engine_records.h"
#include "hawser/engine_thread_list.h"
#include "hawser/engine_utils.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace hawser {

using namespace plat;

namespace {

// Relative due time of a waitable timer, in 100 ns units.
int64_t DueIn(DWORD ms) { return -int64_t(ms) * 10000; }

// Stands in when no real jobs object is set, so `Jobs()` has something to call and callers need no
// null check. Requests are logged, not carried out.
class NoShareJobs : public IShareJobs {
 public:
  void UnsharePath(const std::string& path) override { Missing("unshare", path.c_str()); }
  void ShareOnComplete(CTaskBase*) override { Missing("share a finished download", ""); }
  void OnSeedBatchAck(uint16_t, int) override {}
  void ReloadUrlTasks() override { Missing("re-create HTTP/FTP tasks", ""); }
  void ReloadDownloads() override { Missing("re-create downloads", ""); }
  void LoadConfig(int) override { Missing("reload shared files", ""); }
  void SharePath(const std::string& path, int) override { Missing("share", path.c_str()); }
  // Silent because the worker calls it at every report tick; a log line here would repeat
  // endlessly.
  void ResendSeedBatch() override {}

 private:
  static void Missing(const char* what, const char* arg) {
    EngineLog("sharing is not available in this build: cannot %s %s", what, arg);
  }
};

// Socket and port change together under `g_listenLock`: the port is 0 whenever the socket is
// invalid.
plat::SOCKET g_listenFd = plat::INVALID_SOCKET;
uint16_t g_listenPort = 0;
std::mutex g_listenLock;

}  // namespace

StartupParts& Startup() {
  static StartupParts parts;
  return parts;
}

// ---- the default listen connection ----

bool ListenOnPort(uint16_t port) {
  std::lock_guard<std::mutex> g(g_listenLock);
  // The old socket goes first, even if the new port then fails. After a false return nothing is
  // listening and the port reads 0.
  if (g_listenFd != plat::INVALID_SOCKET) plat::closesocket(g_listenFd);
  g_listenFd = plat::INVALID_SOCKET;
  g_listenPort = 0;
  plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
  if (s == plat::INVALID_SOCKET) return false;
  int one = 1;
  plat::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (plat::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || plat::listen(s, SOMAXCONN) != 0) {
    plat::closesocket(s);
    return false;
  }
  g_listenFd = s;
  g_listenPort = port;
  return true;
}

void CloseListenPort() {
  std::lock_guard<std::mutex> g(g_listenLock);
  if (g_listenFd != plat::INVALID_SOCKET) plat::closesocket(g_listenFd);
  g_listenFd = plat::INVALID_SOCKET;
  g_listenPort = 0;
}

uint16_t ListeningPort() {
  std::lock_guard<std::mutex> g(g_listenLock);
  return g_listenPort;
}

// Returns the port now being listened on, or 0 when all attempts failed. With NAT type 0 it tries
// the saved port, or 80, then random ones. After that a saved port decides the result alone;
// without one, mapped ports derived from the local address may be tried, and finally 80 and random
// ports. The NAT type must be known before the call, and a successful mapping sets it to 0.
uint16_t ChooseListenPort() {
  StartupParts& parts = Startup();
  auto tryListen = [&](uint16_t port) {
    if (parts.listen) return parts.listen(port);
    return ListenOnPort(port);
  };
  auto map = [&](uint16_t port) { return parts.mapListenPort ? parts.mapListenPort(port) : false; };
  // One budget of further attempts shared by the loops below. A loop that finds it already
  // spent gets a fresh one, so every loop is bounded.
  int counter = 9;
  // Tests the value before the decrement: 9 allows nine further attempts, so ten in all with the
  // first. The refusal leaves -1, which `budget` turns back into 9.
  auto anotherTry = [&]() {
    int taken = counter--;
    return taken > 0;
  };
  auto budget = [&]() {
    if (counter <= 0) counter = 9;
  };
  uint16_t saved = CSettingsFile::Instance().ListenPort();
  EngineValues& e = Engine();

  if (e.natType.load() == 0) {
    uint16_t p = saved ? saved : 80;
    for (;;) {
      if (tryListen(p)) return p;
      if (!anotherTry()) break;
      p = EngineRandomPort();
    }
  }
  if (saved) {
    budget();
    // Mapping is only a help here: listening is tried whether or not it worked.
    if (map(saved)) e.natType = 0;
    uint16_t p = saved;
    for (;;) {
      if (tryListen(p)) return p;
      if (!anotherTry()) return 0;
      p = EngineRandomPort();
    }
  }
  if (e.firewallWord.load() == 0 && e.winMajor >= 5) {
    budget();
    uint8_t addr[4];
    uint32_t ip = e.localIPv4.load();
    std::memcpy(addr, &ip, 4);
    uint16_t octet = addr[3];
    uint16_t p = static_cast<uint16_t>(10000 + octet);
    for (;;) {
      // A refused mapping ends this loop at once, as further ports would depend on the same
      // mapping service.
      if (!map(p)) break;
      e.natType = 0;
      if (tryListen(p)) return p;
      int taken = counter--;
      if (taken <= 0) break;
      // Continues the example: `taken` runs from 9 to 1, giving 19023, 18023 and so on down to
      // 11023. The highest possible value, 19255, still fits in 16 bits.
      p = static_cast<uint16_t>((taken + 10) * 1000 + octet);
    }
  }
  // Keeps what is left of the budget. If the third mapping was refused, two attempts are spent and
  // seven remain for this loop.
  budget();
  uint16_t p = 80;
  for (;;) {
    if (tryListen(p)) return p;
    if (!anotherTry()) return 0;
    p = EngineRandomPort();
  }
}

// ---- CShareMgr ----

CShareMgr::CShareMgr() : jobs_(std::make_shared<NoShareJobs>()) {}

CShareMgr::~CShareMgr() = default;

void CShareMgr::SetJobs(std::shared_ptr<IShareJobs> jobs) {
  std::lock_guard<std::mutex> g(jobsLock_);
  jobs_ = jobs ? std::move(jobs) : std::make_shared<NoShareJobs>();
}

// Hands out a shared copy, so a job in progress keeps its object alive even if `SetJobs` replaces
// it meanwhile.
std::shared_ptr<IShareJobs> CShareMgr::Jobs() {
  std::lock_guard<std::mutex> g(jobsLock_);
  return jobs_;
}

// Returns 0 when the worker runs and -1 otherwise. The object must be owned by a `shared_ptr`,
// because each thread holds a reference to it until it ends.
int CShareMgr::Start() {
  // Manual-reset, so the signal is not lost if the worker sets it before the wait below begins.
  workerStarted_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  auto self = shared_from_this();
  DWORD id = 0;
  worker_ = StartEngineThread(
      [self] {
        self->WorkerThread();
        return DWORD(0);
      },
      &id);
  // No time limit: on a loaded machine the worker can take longer than any fixed wait, and a
  // request posted before its queue exists would be dropped. The thread's end ends the wait too,
  // so a worker that leaves without signalling cannot hold the start-up for ever.
  if (worker_ && workerStarted_) {
    const HANDLE both[2] = {workerStarted_, worker_};
    WaitForMultipleObjects(2, both, FALSE, INFINITE);
  }
  // The worker stores its ID just before signalling success; when it gives up it signals with the
  // ID still 0.
  const bool running = workerId_.load() != 0;
  if (!running)
    EngineLog("the share manager's worker thread %s; its jobs are not run",
              worker_ ? "gave up before its queue existed" : "could not be started");
  NewPoolThread(false);
  NewPoolThread(false);
  state_ = Running;
  return running ? 0 : -1;
}

void CShareMgr::Stop() {
  // Set before the quit message, so temporary pool threads that end from now on no longer report
  // to the worker. The worker itself stops the pool when it reads the message.
  state_ = Stopping;
  DWORD id = workerId_.load();
  if (id) PostThreadMessage(id, MsgQuitThread, 0, 0);
  if (worker_) {
    if (!StopThread(worker_, kStopWaitMs)) EngineLog("the worker thread did not stop in time; left running");
    CloseHandle(worker_);
  }
  workerId_ = 0;
}

// Makes up to three attempts with 1 ms between them, and reads the ID afresh each time so that it
// gives up once `Stop` has cleared it. False means that the message was not queued.
bool CShareMgr::PostToWorker(UINT msg, WPARAM w, LPARAM l) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD id = workerId_.load();
    if (!id) return false;
    if (PostThreadMessage(id, msg, w, l)) return true;
    if (attempt < 2) Sleep(1);
  }
  return false;
}

// Only stores the block. It is carried out when a pool thread handles `MsgDrainCommands`.
void CShareMgr::QueueCommand(std::vector<uint8_t> block) {
  std::lock_guard<std::mutex> g(queueLock_);
  commands_.push_back(std::move(block));
}

size_t CShareMgr::QueuedCommands() {
  std::lock_guard<std::mutex> g(queueLock_);
  return commands_.size();
}

// The lock covers just the removal of one block, so new commands can be queued while one executes.
// Two pool threads may drain at once; each block still goes to one of them. An exception loses
// that command but not those behind it.
void CShareMgr::DrainCommands() {
  for (;;) {
    std::vector<uint8_t> block;
    {
      std::lock_guard<std::mutex> g(queueLock_);
      if (commands_.empty()) return;
      block = std::move(commands_.front());
      commands_.pop_front();
    }
    try {
      ExecuteCommand(block.data(), block.size());
    } catch (...) {
    }
  }
}

void CShareMgr::ExecuteCommand(const uint8_t* block, size_t size) {
  // Fields are read at fixed offsets with no further length check, so short blocks are ignored.
  // The longest command ends at 2080, well inside the 3096 bytes required.
  if (size < cmd::kPostBlockSize) return;
  uint32_t category = GetLE32(block + cmd::kCategory);
  uint32_t command = GetLE32(block + cmd::kCommand);
  if (category == CatAddTask && command >= 1 && command <= 5) {
    ExecuteAddCommand(block, nullptr, true);
  } else if (category == CatControlTask && command == 4) {
    // Command 4 carries a path where the others carry a task number. It must be matched before the
    // general range 1 to 7, which would read the path's first bytes as a number.
    std::string path = GetText(block + cmd::kQueryPath, cmd::kPathSlot);
    if (!path.empty()) Jobs()->UnsharePath(path);
  } else if (category == CatControlTask && command >= 1 && command <= 7) {
    CTaskMgr::Instance().ControlTask(GetLE32(block + cmd::kTaskNumber), command);
  } else if (category == CatShare && command == 1) {
    Jobs()->SharePath(GetText(block + cmd::kSharePath, cmd::kPathSlot),
                      static_cast<int>(GetLE32(block + cmd::kShareLevel)));
  }
}

size_t CShareMgr::PoolSize() {
  std::lock_guard<std::mutex> g(poolLock_);
  return pool_.size();
}

size_t CShareMgr::TemporaryPoolThreads() {
  std::lock_guard<std::mutex> g(poolLock_);
  return static_cast<size_t>(std::count_if(pool_.begin(), pool_.end(), [](auto& r) { return r->temporary; }));
}

size_t CShareMgr::IdlePoolThreads() {
  std::lock_guard<std::mutex> g(poolLock_);
  return static_cast<size_t>(
      std::count_if(pool_.begin(), pool_.end(), [](auto& r) { return !r->busy.load(); }));
}

// Runs the periodic report and the messages posted to the share manager. Task control is done on
// this thread, one message after another; unknown messages go to the pool. It ends by quit
// message, stop request or failed wait.
void CShareMgr::WorkerThread() {
  // Manual-reset and armed without a period: it stays signalled until `SetWaitableTimer` arms it
  // again. Without that the loop below would spin.
  HANDLE timer = CreateWaitableTimer(nullptr, TRUE, nullptr);
  if (!timer) {
    // Frees `Start` from its wait; the ID stays 0, which marks the failure.
    SetEvent(workerStarted_);
    return;
  }
  // Negative values are relative: 1000 ms becomes -10000000.
  int64_t due = DueIn(kReportIntervalMs);
  SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
  MSG msg;
  PeekMessage(&msg, HWND(), 0, 0, PM_NOREMOVE);  // the queue exists from here on
  workerId_ = GetCurrentThreadId();
  SetEvent(workerStarted_);
  bool quit = false;
  while (!quit) {
    // With one handle, index 0 means the timer and index 1 means message input.
    DWORD r = MsgWaitForMultipleObjects(1, &timer, FALSE, INFINITE, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) {
      try {
        Jobs()->ResendSeedBatch();
        CTaskMgr::Instance().ReportStatus(nullptr, 1);
      } catch (...) {
      }
      // Re-armed after the report: the next one follows a second after this one ended.
      due = DueIn(kReportIntervalMs);
      SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
    } else if (r == WAIT_OBJECT_0 + 1) {
      // Empties the queue on each wake-up, since the wait reports newly arrived input and could
      // sleep on messages left behind.
      while (PeekMessage(&msg, HWND(), 0, 0, PM_REMOVE)) {
        if (msg.hwnd) continue;  // window messages have no business here
        switch (msg.message) {
          case MsgControlTask:
            try {
              CTaskMgr::Instance().ControlTask(static_cast<uint32_t>(msg.wParam),
                                               static_cast<uint32_t>(msg.lParam));
            } catch (...) {
            }
            break;
          case MsgControlAll:
            try {
              if (msg.lParam == 1) CTaskMgr::Instance().ResumeAll();
              if (msg.lParam == 2) CTaskMgr::Instance().PauseAll();
              if (msg.lParam == 3) CTaskMgr::Instance().StopAll();
            } catch (...) {
            }
            break;
          case MsgPoolThreadEnded: {
            // The pointer serves only as a key and is not followed until it is found in the pool,
            // so a record already removed does no harm. The ending thread holds its own reference.
            auto* rec = reinterpret_cast<PoolThreadRecord*>(static_cast<uintptr_t>(msg.wParam));
            std::lock_guard<std::mutex> g(poolLock_);
            auto it = std::find_if(pool_.begin(), pool_.end(), [rec](auto& r) { return r.get() == rec; });
            if (it != pool_.end()) pool_.erase(it);
            break;
          }
          case MsgQuitThread:
            StopPool();
            quit = true;
            break;
          default:
            DispatchToPool(msg);
            break;
        }
      }
      if (ThreadStopRequested()) {
        // Harmless after a quit message in the same pass: the first call has emptied the pool.
        StopPool();
        quit = true;
      }
    } else if (r == WAIT_FAILED) {
      if (ThreadStopRequested()) StopPool();
      break;
    }
  }
  CancelWaitableTimer(timer);
  CloseHandle(timer);
}

// Starts a thread and lists it once it can receive messages. Returns null if it could not be
// created or has no queue. A temporary thread serves one batch of messages, a permanent one stays
// until told to quit.
std::shared_ptr<PoolThreadRecord> CShareMgr::NewPoolThread(bool temporary) {
  auto rec = std::make_shared<PoolThreadRecord>();
  rec->temporary = temporary;
  rec->owner = this;
  auto self = shared_from_this();
  DWORD id = 0;
  rec->handle = StartEngineThread(
      [self, rec] {
        self->PoolThread(rec);
        return DWORD(0);
      },
      &id);
  if (!rec->handle) return nullptr;
  rec->started.wait(false);  // the thread sets it once its queue exists (or it gave up)
  if (rec->threadId.load() == 0) return nullptr;
  std::lock_guard<std::mutex> g(poolLock_);
  pool_.push_back(rec);
  return rec;
}

void CShareMgr::PoolThread(const std::shared_ptr<PoolThreadRecord>& rec) {
  // Gives the wait a handle to hold, so that in normal running only message input wakes the
  // thread.
  HANDLE idle = CreateEvent(nullptr, FALSE, FALSE, nullptr);  // never signalled
  MSG msg;
  if (idle) {
    PeekMessage(&msg, HWND(), 0, 0, PM_NOREMOVE);
    rec->threadId = GetCurrentThreadId();
  }
  rec->started = true;
  rec->started.notify_all();
  if (!idle) return;
  bool quit = false;
  while (!quit) {
    DWORD r = MsgWaitForMultipleObjects(1, &idle, FALSE, INFINITE, QS_ALLINPUT);
    if (r != WAIT_OBJECT_0 + 1) break;
    // Read by `DispatchToPool`, which prefers permanent threads that are not busy.
    rec->busy = true;
    while (PeekMessage(&msg, HWND(), 0, 0, PM_REMOVE)) {
      if (msg.hwnd) continue;
      if (msg.message == MsgQuitThread) {
        // Goes on reading after the quit message, so jobs already in the queue are still carried
        // out.
        quit = true;
        continue;
      }
      OnPoolMessage(msg);
    }
    rec->lastFinished = GetTickCount();
    rec->busy = false;
    if (rec->temporary || ThreadStopRequested()) quit = true;
  }
  CloseHandle(idle);
  // Asks the worker to drop the record from the pool. During shut-down this is needless, because
  // `StopPool` takes the whole list away.
  if (rec->temporary && state_.load() != Stopping) {
    DWORD worker = workerId_.load();
    if (worker) PostThreadMessage(worker, MsgPoolThreadEnded, reinterpret_cast<uintptr_t>(rec.get()), 0);
  }
}

// Passes one message to a pool thread and returns whether it was queued. An idle permanent thread
// comes first, then a new temporary one while the pool is below its limit, then the permanent
// thread whose last batch ended longest ago. In the last case the job waits behind that thread's
// current work.
bool CShareMgr::DispatchToPool(const MSG& msg) {
  auto post = [&](const std::shared_ptr<PoolThreadRecord>& r) {
    return r && PostThreadMessage(r->threadId.load(), msg.message, msg.wParam, msg.lParam);
  };
  bool empty;
  {
    std::lock_guard<std::mutex> g(poolLock_);
    empty = pool_.empty();
  }
  bool posted = false;
  if (empty) {
    // An empty pool is refilled with two permanent threads, and the first of them takes the job.
    if (auto r = NewPoolThread(false)) posted = post(r);
    NewPoolThread(false);
  } else {
    std::shared_ptr<PoolThreadRecord> idle;
    {
      std::lock_guard<std::mutex> g(poolLock_);
      for (auto& r : pool_)
        if (!r->busy.load() && !r->temporary) {
          idle = r;
          break;
        }
    }
    if (idle) {
      posted = post(idle);
    } else {
      // The pool lock must be free here, because both `PoolSize` and `NewPoolThread` take it and a
      // `std::mutex` cannot be locked twice by one thread.
      std::shared_ptr<PoolThreadRecord> temp = PoolSize() < kMaxPoolThreads ? NewPoolThread(true) : nullptr;
      if (temp) {
        posted = post(temp);
      } else {
        std::shared_ptr<PoolThreadRecord> oldest;
        uint32_t now = GetTickCount(), oldestAge = 0;
        std::lock_guard<std::mutex> g(poolLock_);
        for (auto& r : pool_) {
          // Unsigned subtraction survives the tick counter's wrap: finished at 0xFFFFFFF0 and now
          // 0x10 gives 32 ms.
          uint32_t age = now - r->lastFinished.load();
          if (!r->temporary && (!oldest || age > oldestAge)) {
            oldest = r;
            oldestAge = age;
          }
        }
        posted = oldest && PostThreadMessage(oldest->threadId.load(), msg.message, msg.wParam, msg.lParam);
      }
    }
  }
  if (!posted) {
    EngineLog("engine job %u dropped: no pool thread takes it", msg.message);
    // These two messages own a heap object in `wParam`, which `OnPoolMessage` would have freed. As
    // nobody receives them, it is freed here. A new message that carries a pointer needs the same
    // in both places.
    if (msg.message == MsgUnsharePath)
      delete reinterpret_cast<std::string*>(static_cast<uintptr_t>(msg.wParam));
    if (msg.message == MsgDownloadDone)
      delete reinterpret_cast<std::shared_ptr<CTaskBase>*>(static_cast<uintptr_t>(msg.wParam));
  }
  return posted;
}

void CShareMgr::StopPool() {
  std::vector<std::shared_ptr<PoolThreadRecord>> pool;
  {
    std::lock_guard<std::mutex> g(poolLock_);
    // Taking the list over leaves later calls nothing to do and lets the wait below run without
    // the lock.
    pool.swap(pool_);
  }
  std::vector<HANDLE> handles;
  for (auto& r : pool) {
    PostThreadMessage(r->threadId.load(), MsgQuitThread, 0, 0);
    handles.push_back(r->handle);
  }
  // A wait on zero handles would fail, so an empty pool counts as finished. Otherwise one time
  // limit covers all threads together.
  DWORD r = handles.empty() ? WAIT_OBJECT_0
                            : WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE,
                                                     kStopWaitMs);
  if (r == WAIT_TIMEOUT) {
    for (auto& rec : pool)
      if (WaitForSingleObject(rec->handle, 0) == WAIT_TIMEOUT) {
        // Not stopped in time: asked to stop and left running; it holds its own record.
        StopThread(rec->handle, 0);
      }
  }
}

// Runs one job on a pool thread. Exceptions stop here, so a failing job does not end its thread.
void CShareMgr::OnPoolMessage(const MSG& msg) {
  try {
    switch (msg.message) {
      case MsgUnsharePath: {
        // Takes ownership before the job runs, so the string is freed even if the job throws.
        std::unique_ptr<std::string> path(reinterpret_cast<std::string*>(static_cast<uintptr_t>(msg.wParam)));
        if (path) Jobs()->UnsharePath(*path);
        break;
      }
      case MsgDownloadDone: {
        // The message carries a heap-allocated `shared_ptr`, which keeps the task alive while the
        // job works with the plain pointer.
        std::unique_ptr<std::shared_ptr<CTaskBase>> task(
            reinterpret_cast<std::shared_ptr<CTaskBase>*>(static_cast<uintptr_t>(msg.wParam)));
        if (task && *task) Jobs()->ShareOnComplete(task->get());
        break;
      }
      case MsgDrainCommands:
        DrainCommands();
        break;
      case MsgSeedBatchAck:
        Jobs()->OnSeedBatchAck(static_cast<uint16_t>(msg.wParam), static_cast<int>(msg.lParam));
        break;
      case MsgReloadUrlTasks:
        Jobs()->ReloadUrlTasks();
        break;
      case MsgReloadDownloads:
        Jobs()->ReloadDownloads();
        break;
      case MsgLoadConfig:
        Jobs()->LoadConfig(static_cast<int>(msg.lParam));
        break;
      default:
        break;
    }
  } catch (...) {
  }
}

// ---- CTaskMgr start-up, manager thread and shut-down ----

int CTaskMgr::Run() {
  StartupParts& parts = Startup();
  // Clears the flag that `Shutdown` sets, so that the engine can be started again.
  SetStopping(false);
  AwaitShareMgr();
  if (parts.startDispatchers)
    parts.startDispatchers();
  else
    EngineLog("socket dispatchers are not available in this build; no peer traffic is carried");
  if (parts.probeNatType) {
    // Must come before `ChooseListenPort`, whose choice of ports depends on it.
    Engine().natType = parts.probeNatType();
  } else {
    EngineLog("NAT type detection is not available in this build; assuming a NAT");
  }
  uint16_t port = ChooseListenPort();
  if (port == 0) {
    if (parts.closeListen)
      parts.closeListen();
    else
      CloseListenPort();
    EngineLog("no listen port could be opened");
    return 1;
  }
  Engine().listenPort = port;
  CSettingsFile& file = CSettingsFile::Instance();
  // The next start finds this as its saved port and tries it first.
  file.SetListenPort(port);
  file.RequestWrite();
  file.Write();
  if (parts.startRendezvous)
    parts.startRendezvous();
  else
    EngineLog("the rendezvous service is not available in this build; the engine stays logged out");
  auto share = std::make_shared<CShareMgr>();
  if (parts.makeShareJobs) share->SetJobs(parts.makeShareJobs(*this));
  if (share->Start() == 0) {
    // The worker does not handle these two itself and passes them to the pool. If posting fails,
    // start-up still goes on.
    if (!share->PostToWorker(MsgReloadDownloads, 0, 0) || !share->PostToWorker(MsgReloadUrlTasks, 0, 0))
      EngineLog("the remembered downloads could not be handed to the share manager");
  } else {
    EngineLog("the remembered downloads are not re-created: the share manager does not run");
  }
  // Set once it runs: a login answered meanwhile asked for its job already, and that job is
  // handed over here.
  SetShareMgr(share);
  DWORD id = 0;
  managerThread_ = StartEngineThread(
      [] {
        CTaskMgr::Instance().ManagerThread();
        return DWORD(0);
      },
      &id);
  if (managerThread_) managerThreadId_ = id;
  return 0;
}

// Does the periodic upkeep of the tasks and of the rendezvous link, and the jobs posted to it.
// Posted messages wait while a timer's work runs, and the other way round.
void CTaskMgr::ManagerThread() {
  // Auto-reset with a period, so unlike the worker's timer they need no re-arming. If both are
  // due, the wait reports the first one first.
  HANDLE timers[2] = {CreateWaitableTimer(nullptr, FALSE, nullptr),
                      CreateWaitableTimer(nullptr, FALSE, nullptr)};
  if (!timers[0] || !timers[1]) return;
  MSG msg;
  PeekMessage(&msg, HWND(), 0, 0, PM_NOREMOVE);
  int64_t due = DueIn(kManagerFirstMs);
  SetWaitableTimer(timers[0], &due, kManagerSlowMs, nullptr, nullptr, FALSE);
  SetWaitableTimer(timers[1], &due, kManagerScanMs, nullptr, nullptr, FALSE);
  bool quit = false;
  while (!quit) {
    DWORD r = MsgWaitForMultipleObjects(2, timers, FALSE, INFINITE, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) {
      PurgeRetired();
      CheckTimeStamp();
      CheckRendezvousLink();
    } else if (r == WAIT_OBJECT_0 + 1) {
      ScanTwoSeconds();
    } else if (r == WAIT_OBJECT_0 + 2) {
      while (PeekMessage(&msg, HWND(), 0, 0, PM_REMOVE)) {
        if (msg.hwnd) continue;
        if (msg.message == MsgReannounce) {
          try {
            Reannounce();
          } catch (...) {
          }
        } else if (msg.message == MsgRendezvousLink) {
          try {
            ServiceRendezvousLink();
          } catch (...) {
          }
        } else if (msg.message == MsgManagerJob) {
          RunManagerJobs();
        } else if (msg.message == MsgQuitThread) {
          quit = true;  // after the queue has been emptied
        }
      }
    } else {
      break;
    }
    if (ThreadStopRequested()) quit = true;
  }
  for (HANDLE& t : timers) {
    CancelWaitableTimer(t);
    CloseHandle(t);
  }
}

// Ends the manager thread before the tasks are stopped, so that its scans normally do not run
// alongside. The listen port closes before the dispatchers stop, and the share manager goes after
// the tasks. An exception skips the remaining steps and gives -1.
int CTaskMgr::Shutdown() {
  try {
    StartupParts& parts = Startup();
    SetStopping(true);
    // Cleared in the same step as it is read, so that later readers of the ID find 0.
    DWORD id = managerThreadId_.exchange(0);
    if (managerThread_) {
      if (id) PostThreadMessage(id, MsgQuitThread, 0, 0);
      if (!StopThread(managerThread_, kStopWaitMs))
        EngineLog("the manager thread did not stop in time; left running");
      CloseHandle(managerThread_);
    }
    if (parts.closeListen)
      parts.closeListen();
    else
      CloseListenPort();
    Sleep(100);
    if (parts.stopDispatchers) parts.stopDispatchers();
    StopAllTasks();
    // There is none if `Run` returned early for lack of a listen port.
    if (auto share = ShareMgr()) share->Stop();
    if (parts.stopRendezvous) parts.stopRendezvous();
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // namespace hawser
