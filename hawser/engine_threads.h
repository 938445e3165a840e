#pragma once
// The engine's own threads: the worker thread (one-second status report, task control, hand-out
// of longer jobs) and the pool threads that run those jobs; the manager thread lives in
// CTaskMgr. They talk only through thread messages with the fixed numbers below.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hawser/engine_random.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace hawser {

class CTaskBase;
class CTaskMgr;
class IShareJobs;

enum EngineMessage : plat::UINT {
  MsgReannounce = 1125,
  MsgRendezvousLink = 1126,
  MsgUnsharePath = 1227,
  MsgDownloadDone = 1228,
  MsgDrainCommands = 1229,
  MsgSeedBatchAck = 1230,
  MsgReloadUrlTasks = 1231,
  MsgLoadConfig = 1232,
  MsgControlTask = 1233,
  MsgControlAll = 1234,
  MsgPoolThreadEnded = 1235,
  MsgManagerJob = 1236,
  MsgReloadDownloads = 1237,
  MsgQuitThread = 2024,
};

constexpr plat::DWORD kManagerFirstMs = 1000, kManagerSlowMs = 5000, kManagerScanMs = 2000;
constexpr plat::DWORD kReportIntervalMs = 1000;
constexpr plat::DWORD kStopWaitMs = 5000;
constexpr size_t kMaxPoolThreads = 60;

// The jobs that pool threads carry out for sharing. The sharing code installs them; until it
// does, each job logs that sharing is not available and does nothing.
class IShareJobs {
 public:
  virtual ~IShareJobs() = default;
  virtual void UnsharePath(const std::string& path) = 0;
  virtual void ShareOnComplete(CTaskBase* task) = 0;
  virtual void OnSeedBatchAck(uint16_t sequence, int code) = 0;
  virtual void ReloadUrlTasks() = 0;
  // The peer-to-peer downloads the settings file keeps, re-created once at start: a download
  // needs no login to go on.
  virtual void ReloadDownloads() = 0;
  // At a login: the remembered shares, published or started.
  virtual void LoadConfig(int level) = 0;
  virtual void SharePath(const std::string& path, int level) = 0;
  virtual void ResendSeedBatch() = 0;
};

struct PoolThreadRecord {
  plat::HANDLE handle;
  std::atomic<plat::DWORD> threadId{0};
  std::atomic<bool> busy{false};
  std::atomic<bool> started{false};
  std::atomic<uint32_t> lastFinished{0};
  bool temporary = false;
  class CShareMgr* owner = nullptr;
};

class CShareMgr : public std::enable_shared_from_this<CShareMgr> {
 public:
  enum State { NotStarted = 0, Running = 1, Stopping = 2 };

  CShareMgr();
  ~CShareMgr();

  // Starts the worker and the pool; the worker's queue exists when it returns (unless the
  // thread could not be made), so that no request posted afterwards is lost.
  int Start();
  // Marks the manager stopping, asks the worker to stop the pool and end, waits for it.
  void Stop();
  bool PostToWorker(plat::UINT msg, plat::WPARAM w, plat::LPARAM l);
  int State() const { return state_.load(); }
  plat::DWORD WorkerThreadId() const { return workerId_.load(); }

  // Command blocks from PostCommand (each 3096 bytes).
  void QueueCommand(std::vector<uint8_t> block);
  void DrainCommands();
  void ExecuteCommand(const uint8_t* block, size_t size);

  void SetJobs(std::shared_ptr<IShareJobs> jobs);
  // A share of the current jobs: SetJobs may replace them while a pool thread is using them.
  std::shared_ptr<IShareJobs> Jobs();

  // Worker-thread side (public for the thread entry and the tests).
  void WorkerThread();
  std::shared_ptr<PoolThreadRecord> NewPoolThread(bool temporary);
  bool DispatchToPool(const plat::MSG& msg);
  void StopPool();
  void PoolThread(const std::shared_ptr<PoolThreadRecord>& rec);
  void OnPoolMessage(const plat::MSG& msg);
  size_t PoolSize();
  size_t TemporaryPoolThreads();
  size_t IdlePoolThreads();
  size_t QueuedCommands();

 private:
  std::atomic<int> state_{NotStarted};
  plat::HANDLE worker_;
  std::atomic<plat::DWORD> workerId_{0};
  plat::HANDLE workerStarted_;
  std::mutex poolLock_;  // guards the vector against readers on other threads (tests, PoolSize)
  // Shared with each pool thread, so a thread left running at shut-down keeps its record.
  std::vector<std::shared_ptr<PoolThreadRecord>> pool_;
  std::mutex queueLock_;
  std::deque<std::vector<uint8_t>> commands_;
  std::mutex jobsLock_;
  std::shared_ptr<IShareJobs> jobs_;
};

// Parts of the start-up that belong to the network layers. Each is installed by its own code;
// a missing one is logged and the start-up goes on as the comments say.
struct StartupParts {
  // Probes the NAT type and returns it (0: directly reachable). Missing: the type stays unknown
  // and the engine behaves as behind a NAT.
  std::function<int()> probeNatType;
  // Maps the port on the gateway; missing: no mapping.
  std::function<bool(uint16_t port)> mapListenPort;
  // Replaces the listen connection by one on `port` and listens; false when it cannot.
  std::function<bool(uint16_t port)> listen;
  // Closes and drops the listen connection.
  std::function<void()> closeListen;
  // Dispatchers: started at the beginning of the start-up, stopped by shut-down.
  std::function<void()> startDispatchers;
  std::function<void()> stopDispatchers;
  // Creates and starts the rendezvous task; stops it at shut-down.
  std::function<void()> startRendezvous;
  std::function<void()> stopRendezvous;
  // The jobs the share manager runs; missing: sharing is logged as not available.
  std::function<std::shared_ptr<IShareJobs>(CTaskMgr& mgr)> makeShareJobs;
};
StartupParts& Startup();

// The default listen connection: a TCP socket bound on every local address.
bool ListenOnPort(uint16_t port);
void CloseListenPort();
uint16_t ListeningPort();

// The listen-port choice; returns the port, or 0 when nothing could be opened.
uint16_t ChooseListenPort();

}  // namespace hawser
