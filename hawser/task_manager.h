#pragma once
// The engine's central object: the task list, task creation, the host's queries and task
// control, the status reports, playback hand-off, and the retired tasks waiting for deletion.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hawser/peer_record.h"
#include "hawser/task_base.h"
#include "platform/socket.h"
#include "platform/sync.h"

namespace hawser {

class CShareMgr;
class CSocketBase;
class CSocketDispatcher;
class CRendezvousConnection;

// Arguments of an HTTP/FTP task.
struct UrlTaskArgs {
  std::string url, referer, cookie, fourth, path;
  int segments = 0;
  bool paused = false;  // re-created as its record left it: listed, fetching nothing until resumed
  bool hasHash = false;
  uint8_t hash[20] = {};
};

enum class PlayClass { Mp4, Asf, Mp3, Rm };

// Constructors of the task classes. Each task kind registers its own; a kind whose factory
// is missing cannot be added, and the add says so in the log and returns 0.
struct TaskFactory {
  std::function<std::shared_ptr<CTaskBase>(const std::string& folder, const std::string& name)> metainfo;
  std::function<std::shared_ptr<CTaskBase>(const uint8_t hash[20], const std::string& path)> hash;
  std::function<std::shared_ptr<CTaskBase>(const UrlTaskArgs& args)> url;
  std::function<std::shared_ptr<CTaskBase>(const std::string& path, bool newShare)> seed;
  std::function<std::shared_ptr<CTaskBase>(PlayClass cls, const uint8_t hash[20], const std::string& name,
                                           const std::string& tempFile)>
      play;
};
TaskFactory& Factories();

// What the manager asks of the rendezvous task; installed with it.
class IRendezvousLink {
 public:
  virtual ~IRendezvousLink() = default;
  virtual void Forget(CTaskBase* task) = 0;     // drop the task's UDP address entries
  virtual void PeerQuery(CTaskBase* task) = 0;  // ask the server for peers again
  virtual int LoginCount() = 0;
  virtual int Send(const uint8_t* msg, uint32_t length) = 0;
};

// Tells the host (NotifyHost) now, or, on a thread inside an add of the task manager, once that
// add has released its locks: a host may add a task or open a modal loop from its callback.
void TellHost(uint32_t taskNumber, uint32_t icon, std::string_view caption, std::string_view text);

// Starts the player program with the given argument text (empty: none). False when it cannot.
using PlayerLauncher = bool (*)(const std::string& args);
void SetPlayerLauncher(PlayerLauncher launcher);  // nullptr restores the default
bool LaunchPlayer(const std::string& args);

class CTaskMgr {
 public:
  static CTaskMgr& Instance();
  CTaskMgr() = default;
  ~CTaskMgr();
  CTaskMgr(const CTaskMgr&) = delete;
  CTaskMgr& operator=(const CTaskMgr&) = delete;

  // ---- adding ----
  // One download per info-hash: an add of content a listed download already saves into the same
  // folder is answered by that download. `paused` lists the new task paused (a download the user
  // paused before the engine last ended).
  uint32_t AddMetainfoTask(const std::string& folder, const std::string& name, bool report,
                           bool paused = false);
  uint32_t AddHashTask(const uint8_t hash[20], const std::string& path, bool report, bool paused = false);
  // An add of the URL and path a listed task already fetches is answered by that task.
  uint32_t AddUrlTask(const UrlTaskArgs& args, bool report);
  uint32_t AddSeedTask(const std::string& path, bool newShare);
  // A share refused because a seeding task has its content already: the path is shared by that
  // task, so that asking for the path's share does not wait for a share that never starts.
  void NoteSharedCopy(const std::string& path, const uint8_t hash[20]);
  uint32_t PlayMedia(const uint8_t hash[20], const std::string& name, bool startPlayer);

  // ---- queries (caller memory; `reply` holds at least 641 bytes, or the list header) ----
  int QueryTaskStatus(uint32_t number, uint8_t* reply);
  int ListTasks(uint8_t* reply);
  // A path whose bytes another seeding task shares answers with that task (NoteSharedCopy).
  int QuerySeedNamed(const std::string& path, uint8_t* reply);
  int QueryTaskByHash(const std::string& text, uint8_t* reply);
  int QueryTaskByFile(const std::string& path, uint8_t* reply);
  std::shared_ptr<CTaskBase> FindTaskByHash(const uint8_t hash[20], int32_t state);
  std::shared_ptr<CTaskBase> FindTaskByPath(const std::string& path, int32_t state);
  std::shared_ptr<CTaskBase> FindTaskByNumber(uint32_t number);
  // True when another listed task writes a file that `task` would write: two downloads would
  // overwrite each other's bytes. The log and the host are told which file.
  bool RefuseIfFilesTaken(CTaskBase& task);
  int32_t TotalDownloadRate();

  // ---- control ----
  int ControlTask(uint32_t number, uint32_t command);
  void ResumeAll();
  void PauseAll();
  void StopAll();
  int UnsharePath(const std::string& path);
  void StopSharingUnder(const std::string& prefix);
  int RetireTask(const std::shared_ptr<CTaskBase>& task);
  int ReportStatus(CTaskBase* task, int mode);
  void Reannounce();
  void CheckTimeStamp();
  void PurgeRetired();
  void ScanTwoSeconds();
  void StopAllTasks();

  // ---- hand-offs to the engine threads ----
  void RequestReannounce();
  // Asked for by a login, which may be answered while the engine is still starting: a request
  // made before the share manager runs waits for it (SetShareMgr).
  void RequestLoadConfig(int level);
  void NotifyDownloadDone(CTaskBase* task);
  void NotifySeedBatchAck(uint16_t sequence, int code);
  int SendViaRendezvous(const uint8_t* msg, uint32_t length);
  // Work that may block (name lookups) and must not run on a dispatcher thread: queued for the
  // manager thread, which runs it in order.
  void PostManagerJob(std::function<void()> job);
  void RunManagerJobs();
  size_t ManagerJobCount();

  // ---- connections ----
  std::shared_ptr<CSocketDispatcher> AddDispatcher();
  // 0 placed; otherwise the refusal of the dispatcher that was offered it.
  int RegisterSocket(const std::shared_ptr<CSocketBase>& conn);
  // Makes, places and connects a connection of `kind` for the task; none when any step fails
  // (the peer record is then gone too).
  std::shared_ptr<CSocketBase> CreateConnection(int kind, std::unique_ptr<CPeerRecord> peer, CTaskBase* task);
  std::shared_ptr<CSocketBase> AcceptPeer(plat::SOCKET s, const sockaddr_in& remote);
  void RouteIncomingGreeting(int code, const uint8_t* bytes, uint32_t length, CSocketBase* conn);
  std::vector<std::shared_ptr<CSocketDispatcher>> Dispatchers();
  std::shared_ptr<CSocketDispatcher> ListenDispatcher();
  std::shared_ptr<CSocketDispatcher> ChannelDispatcher();
  void StartDispatchers();
  // Stops every dispatcher; the channel's stays while a rendezvous task is installed.
  void StopDispatchers();
  void StopChannelDispatcher();
  // The listening socket on `port` (host order), on the listen dispatcher.
  bool ListenOn(uint16_t port);
  void CloseListen();
  uint16_t ListenPort();
  // Set by the shut-down: greetings that still arrive, new tasks and new connections are refused.
  void SetStopping(bool stopping) { stopping_ = stopping; }
  bool Stopping() const { return stopping_.load(); }

  // ---- rendezvous link ----
  static constexpr uint32_t kOutboxMessageLimit = 1024;
  // 0 queued; 1 when a message of this key waits or the message is too long.
  int QueueRendezvousMessage(const uint8_t* bytes, uint32_t length, uint16_t key);
  void ServiceRendezvousLink();
  void OnRendezvousConnected();
  void OnRendezvousMessage(const uint8_t* bytes, uint32_t length);
  // Drops the link; `which` names the link that asks (an older one is only closed).
  void CloseRendezvousLink(CSocketBase* which = nullptr);
  void CheckRendezvousLink();
  size_t OutboxSize();
  std::shared_ptr<CRendezvousConnection> RendezvousLink();
  bool RendezvousReady();

  // ---- start-up and shut-down ----
  int Run();
  int Shutdown();

  // ---- parts the engine installs at start-up ----
  void SetRendezvous(std::shared_ptr<CTaskBase> task, IRendezvousLink* link);
  std::shared_ptr<CTaskBase> Rendezvous();
  std::shared_ptr<CShareMgr> ShareMgr();
  // Once `mgr` runs, the jobs asked for while the engine was starting are handed to it.
  void SetShareMgr(const std::shared_ptr<CShareMgr>& mgr);
  // The engine is starting: what is asked of the share manager until it is set waits for it.
  void AwaitShareMgr();
  std::shared_ptr<CTaskBase> CurrentPlayTask();
  size_t TaskCount();
  size_t RetiredCount();
  std::vector<std::shared_ptr<CTaskBase>> Tasks();
  std::recursive_mutex& TaskListLock() { return listLock_; }
  plat::DWORD ManagerThreadId() const { return managerThreadId_; }
  uint32_t ScanTick() const { return scanTick_; }

  // Manager thread body.
  void ManagerThread();

 private:
  void Forget(CTaskBase* task);
  void RetireLocked(std::list<std::shared_ptr<CTaskBase>>::iterator it);
  void RemoveWithReport(std::list<std::shared_ptr<CTaskBase>>::iterator it);
  // With `uniqueHash`, nothing is listed when a task of that info-hash is listed already.
  uint32_t Append(const std::shared_ptr<CTaskBase>& task, bool report, const uint8_t* uniqueHash = nullptr);
  void RetirePlayTaskLocked();
  using TaskMaker = std::function<std::shared_ptr<CTaskBase>()>;
  // False, with `missing` in the log when the kind is not built in, or while shutting down.
  bool KindAvailable(bool available, const std::string& missing);
  // The task `make` makes, prepared for its start; none when it cannot be made.
  static std::shared_ptr<CTaskBase> MakePrepared(const TaskMaker& make);
  // Starts the task and lists it; its number, or 0 when it did not start or was not listed.
  uint32_t StartAndList(const std::shared_ptr<CTaskBase>& task, bool report,
                        const uint8_t* uniqueHash = nullptr);
  // Makes, starts and lists a task; what its start tells the host goes out at once.
  uint32_t AddAtOnce(const TaskMaker& make, bool report, const uint8_t* uniqueHash = nullptr);
  // One add of its kind at a time: `answer` may name a listed task that answers the add (its
  // number, or 0 for none); otherwise the task `obtain` gives is started and listed. What the
  // start tells the host is held until the lock is released.
  // With `uniqueHash`, a task that finds that info-hash listed when it is appended is dropped.
  uint32_t AddUnlessAnswered(std::mutex& oneAtATime, const std::function<uint32_t()>& answer,
                             const TaskMaker& obtain, bool report, const uint8_t* uniqueHash = nullptr);
  int FillList(uint8_t* reply, const std::function<bool(CTaskBase&)>& pick);

  struct OutboxEntry {
    uint32_t queued = 0;
    std::vector<uint8_t> bytes;
    uint16_t key = 0;
  };
  std::shared_ptr<CTaskBase> FindGreetingTask(const uint8_t* hash, const uint8_t* peerId, bool* known);
  void SendFirstQueuedLocked();

  std::mutex dispatcherLock_;
  std::vector<std::shared_ptr<CSocketDispatcher>> dispatchers_;
  std::shared_ptr<CSocketDispatcher> channelDispatcher_, listenDispatcher_;
  std::shared_ptr<CSocketBase> listener_;
  std::atomic<bool> stopping_{false};
  std::recursive_mutex linkLock_;
  std::shared_ptr<CRendezvousConnection> link_;
  bool linkReady_ = false;
  std::deque<OutboxEntry> outbox_;

  std::mutex jobLock_;
  // URL adds one at a time: an add looks for its task and starts a new one in one step, so that
  // two adds of one URL and path never both start.
  std::mutex urlAddLock_;
  // Metainfo adds one at a time: a task's start looks for another with its info-hash or its files.
  std::mutex metainfoAddLock_;
  std::deque<std::function<void()>> jobs_;
  std::recursive_mutex listLock_;
  std::list<std::shared_ptr<CTaskBase>> tasks_;
  std::list<std::shared_ptr<CTaskBase>> retired_;
  struct SharedCopy {
    std::string path;
    uint8_t hash[20];
  };
  std::vector<SharedCopy> sharedCopies_;
  std::shared_ptr<CTaskBase> playTask_;
  std::shared_ptr<CTaskBase> rendezvous_;
  IRendezvousLink* rendezvousLink_ = nullptr;
  std::mutex shareLock_;
  std::shared_ptr<CShareMgr> shareMgr_;
  bool awaitingShareMgr_ = false;
  std::optional<int> waitingLoad_;  // the lowest level asked for meanwhile: it reloads the most
  uint32_t scanTick_ = 0;
  plat::HANDLE managerThread_;
  std::atomic<plat::DWORD> managerThreadId_{0};
};

}  // namespace hawser
