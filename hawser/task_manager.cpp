/*
 * Keeps the engine's tasks: the listed ones, at most one play task beside the list, and the
 * retired ones that wait until nothing uses them. An add makes and prepares a task, starts it and
 * only then lists it; queries and control commands walk the list, and removal moves a task to the
 * retired list, which PurgeRetired empties later. The recursive list lock guards these containers,
 * so methods that hold it may call one another. Share state and manager jobs have small locks of
 * their own, and work for the share worker or the manager thread is posted as messages. Notices
 * raised within a guarded add are held back until its add lock is released.
 */
#include "hawser/task_manager.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "hawser/data_file.h"
#include "hawser/engine_records.h"
#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "hawser/settings_file.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace hawser {

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

// Null means that no launcher was installed, and LaunchPlayer then falls back to DefaultLaunch.
std::atomic<PlayerLauncher> g_launcher{nullptr};

bool DefaultLaunch(const std::string& args) {
  // "Showbox.exe" is found in the program folder; the path follows as it stands.
  std::string line = args.empty() ? "Showbox.exe" : "Showbox.exe " + args;
  // A return of 0 means that the process was not started.
  if (plat::CreateProcess("", line, "") == 0) {
    EngineLog("the player program cannot be started: %s", line.c_str());
    return false;
  }
  return true;
}

// Clears the fixed part of a status record only, so the buffer needs at least status::kSize bytes.
void ZeroStatus(uint8_t* reply) { std::memset(reply, 0, status::kSize); }

// RefuseIfFilesTaken sends these two: the caption says "error", the text that a download task
// already writes the same file.
constexpr const char* kFilesTakenCaption = "错误";
constexpr const char* kFilesTakenText = "已有下载任务写入同一个文件, 无法同时下载!";

// The files a task writes: its data files, or while it has none its path when that names a file.
std::vector<std::string> WrittenFiles(CTaskBase& t) {
  std::vector<std::string> out;
  // The vector of data files is replaced under the task lock, so it has to be held while the files
  // are read.
  std::lock_guard<std::recursive_mutex> g(t.TaskLock());
  // Normalizing is purely lexical and touches no disk, so it also works for files that do not
  // exist yet: "a/./b" and "a/c/../b" both give "a/b".
  const auto normal = [](const std::string& p) {
    return std::filesystem::path(NativePath(p)).lexically_normal().string();
  };
  for (const auto& f : t.DataFiles()) out.push_back(normal(f->Path()));
  // A path that ends with a separator names a folder, so without data files such a task
  // contributes nothing.
  if (out.empty() && !t.Path().empty() && !EndsWithSeparator(t.Path())) out.push_back(normal(t.Path()));
  return out;
}

// What an add would hand the host while it holds its locks, kept until it has released them.
thread_local std::vector<std::function<void()>>* t_heldForHost = nullptr;

// Marks this thread as inside an add; the outermost one hands the host what was held.
class HoldForHost {
 public:
  // A nested hold leaves the pointer at the outer one, so whatever is raised inside it collects in
  // the outermost list.
  HoldForHost() {
    if (!t_heldForHost) t_heldForHost = &held_;
  }
  HoldForHost(const HoldForHost&) = delete;
  HoldForHost& operator=(const HoldForHost&) = delete;
  // Called once every lock of the add is released.
  void Release() {
    // A nested hold, or one that was released before, does nothing here. That makes the destructor
    // harmless after an explicit Release.
    if (t_heldForHost != &held_) return;
    // Cleared before the delivery, so that a callback that adds a task opens a hold of its own
    // instead of appending to the vector being walked here.
    t_heldForHost = nullptr;
    for (auto& deliver : held_) deliver();
    held_.clear();
  }
  ~HoldForHost() { Release(); }

 private:
  std::vector<std::function<void()>> held_;
};

// Callers pass a buffer on their stack. A held record is therefore copied into the closure, while
// an immediate one is passed on as it is.
void DeliverOrHold(const uint8_t* record, size_t length) {
  if (!t_heldForHost) {
    DeliverResponse(record);
    return;
  }
  t_heldForHost->push_back(
      [copy = std::vector<uint8_t>(record, record + length)] { DeliverResponse(copy.data()); });
}

// Runs one step and swallows whatever it throws, so that a failing task does not end a walk over
// the list or skip the remaining steps of a removal.
template <typename F>
void Quietly(F&& f) {
  try {
    f();
  } catch (...) {
  }
}
}  // namespace

// The views may point at text that is gone by the time a held notice is delivered, so the closure
// keeps its own strings.
void TellHost(uint32_t taskNumber, uint32_t icon, std::string_view caption, std::string_view text) {
  if (!t_heldForHost) {
    NotifyHost(taskNumber, icon, caption, text);
    return;
  }
  t_heldForHost->push_back([taskNumber, icon, caption = std::string(caption), text = std::string(text)] {
    NotifyHost(taskNumber, icon, caption, text);
  });
}

// An empty entry means that this kind of task cannot be made; the add methods test for that before
// they call it.
TaskFactory& Factories() {
  static TaskFactory f;
  return f;
}

void SetPlayerLauncher(PlayerLauncher launcher) { g_launcher = launcher; }

bool LaunchPlayer(const std::string& args) {
  if (PlayerLauncher l = g_launcher.load()) return l(args);
  return DefaultLaunch(args);
}

CTaskMgr& CTaskMgr::Instance() {
  static CTaskMgr mgr;  // its retired tasks are deleted when the library unloads
  return mgr;
}

CTaskMgr::~CTaskMgr() {
  // The dispatcher threads serve the sockets of this manager's tasks, which name their task by
  // plain pointer: they end before the tasks go, also when no shut-down has stopped them.
  StopDispatchers();
  StopChannelDispatcher();
}

void CTaskMgr::SetRendezvous(std::shared_ptr<CTaskBase> task, IRendezvousLink* link) {
  Guard g(listLock_);
  rendezvous_ = std::move(task);
  rendezvousLink_ = link;
}

std::shared_ptr<CTaskBase> CTaskMgr::Rendezvous() {
  Guard g(listLock_);
  return rendezvous_;
}

// A kept load request is taken out under the lock but posted after it is released. Passing null
// only drops the manager: the waiting flag and a kept request stay as they are.
void CTaskMgr::SetShareMgr(const std::shared_ptr<CShareMgr>& mgr) {
  std::optional<int> waiting;
  {
    std::lock_guard<std::mutex> g(shareLock_);
    shareMgr_ = mgr;
    if (mgr) {
      // A manager whose worker gave up takes no job: a load kept for it is told, not left waiting.
      awaitingShareMgr_ = false;
      waiting = std::exchange(waitingLoad_, std::nullopt);
    }
  }
  if (waiting && (mgr->WorkerThreadId() == 0 || !mgr->PostToWorker(MsgLoadConfig, 0, *waiting)))
    EngineLog("the shares could not be reloaded: sharing is not running");
}

// From here until SetShareMgr brings a manager, RequestLoadConfig keeps a request instead of
// refusing it. A request left from before is discarded.
void CTaskMgr::AwaitShareMgr() {
  std::lock_guard<std::mutex> g(shareLock_);
  awaitingShareMgr_ = true;
  waitingLoad_.reset();
}

std::shared_ptr<CShareMgr> CTaskMgr::ShareMgr() {
  std::lock_guard<std::mutex> g(shareLock_);
  return shareMgr_;
}

std::shared_ptr<CTaskBase> CTaskMgr::CurrentPlayTask() {
  Guard g(listLock_);
  return playTask_;
}

size_t CTaskMgr::TaskCount() {
  Guard g(listLock_);
  return tasks_.size();
}

size_t CTaskMgr::RetiredCount() {
  Guard g(listLock_);
  return retired_.size();
}

// Returns a copy of the list whose shared pointers keep the tasks alive, so callers can walk it
// without the list lock.
std::vector<std::shared_ptr<CTaskBase>> CTaskMgr::Tasks() {
  Guard g(listLock_);
  return {tasks_.begin(), tasks_.end()};
}

// Tells the rendezvous link to drop the task, but only when there is a link and the NAT type value
// is no longer 0.
void CTaskMgr::Forget(CTaskBase* task) {
  if (rendezvousLink_ && Engine().natType.load() != 0) rendezvousLink_->Forget(task);
}

// Needs the list lock. The iterator is invalid afterwards, so a loop has to take its successor
// before calling this. The task itself lives on in the retired list, because its connections name
// it by plain pointer.
void CTaskMgr::RetireLocked(std::list<std::shared_ptr<CTaskBase>>::iterator it) {
  retired_.push_back(*it);
  tasks_.erase(it);
}

// Needs the list lock. The play task is not a member of the task list, so it goes straight to the
// retired list; with no play task nothing happens.
void CTaskMgr::RetirePlayTaskLocked() {
  if (!playTask_) return;
  playTask_->Stop();
  Forget(playTask_.get());
  playTask_->DeleteFiles();
  retired_.push_back(playTask_);
  playTask_.reset();
}

// Lists a task that has already started and returns its number, or 0 when it was dropped. The list
// lock is held from the hash check to the insertion, so two adds of one info-hash cannot both
// pass. A null uniqueHash skips that check.
uint32_t CTaskMgr::Append(const std::shared_ptr<CTaskBase>& task, bool report, const uint8_t* uniqueHash) {
  uint32_t number = task->TaskNumber();
  Guard g(listLock_);
  if (stopping_.load()) {
    // Made by a job that was still running when the shut-down stopped every task: it stops too,
    // and stays with the manager until the library goes, as its connections may still name it.
    Quietly([&] { task->Stop(); });
    retired_.push_back(task);
    EngineLog("task %u dropped: the engine is shutting down", number);
    return 0;
  }
  if (uniqueHash && FindTaskByHash(uniqueHash, 0)) {
    // Another add of this info-hash listed its task while this one started: two tasks would
    // write the same content. The later one stops and waits for deletion like any removed task.
    Quietly([&] { task->Stop(); });
    retired_.push_back(task);
    EngineLog("task %u dropped: its info-hash has a task already", number);
    return 0;
  }
  if (report) {
    uint8_t rec[16];
    WriteTaskAdded(rec, number);
    DeliverOrHold(rec, sizeof rec);
  }
  // From here on the Find methods, the status lists and ControlTask can see the task.
  tasks_.push_back(task);
  return number;
}

// ---- adding ----

bool CTaskMgr::KindAvailable(bool available, const std::string& missing) {
  if (!available) EngineLog("%s", missing.c_str());
  return available && !stopping_.load();
}

// Runs the maker and then the part of the start that may block. A maker that returns null and one
// that throws look the same to the caller: null.
std::shared_ptr<CTaskBase> CTaskMgr::MakePrepared(const TaskMaker& make) {
  try {
    std::shared_ptr<CTaskBase> task = make();
    if (task) task->PrepareStart();
    return task;
  } catch (...) {
    return nullptr;
  }
}

// Starting comes before listing, so a task whose Start fails or throws never appears in the list
// and is let go with the caller's last reference.
uint32_t CTaskMgr::StartAndList(const std::shared_ptr<CTaskBase>& task, bool report,
                                const uint8_t* uniqueHash) {
  try {
    if (task->Start() != 0) return 0;
  } catch (...) {
    return 0;
  }
  return Append(task, report, uniqueHash);
}

uint32_t CTaskMgr::AddAtOnce(const TaskMaker& make, bool report, const uint8_t* uniqueHash) {
  std::shared_ptr<CTaskBase> task = MakePrepared(make);
  return task ? StartAndList(task, report, uniqueHash) : 0;
}

// Asks `answer` for a task that already serves the request and obtains a new one only when it
// gives 0. Both happen under the same add lock, so two equal adds run one after the other and the
// second finds the first one's task.
uint32_t CTaskMgr::AddUnlessAnswered(std::mutex& oneAtATime, const std::function<uint32_t()>& answer,
                                     const TaskMaker& obtain, bool report, const uint8_t* uniqueHash) {
  // What the start tells the host waits until the lock is released: a host may add a task or
  // open a modal loop from its callback.
  HoldForHost hold;
  // The hold above is declared before the lock, so even when an exception leaves this function the
  // lock is released first and the held notices go out after it.
  uint32_t number = 0;
  {
    std::lock_guard<std::mutex> adding(oneAtATime);
    number = answer();
    if (number == 0) {
      std::shared_ptr<CTaskBase> task = obtain();
      if (task) number = StartAndList(task, report, uniqueHash);
    }
  }
  hold.Release();
  return number;
}

uint32_t CTaskMgr::AddMetainfoTask(const std::string& folder, const std::string& name, bool report,
                                   bool paused) {
  if (!KindAvailable(bool(Factories().metainfo),
                     "peer-to-peer downloads are not available in this build; " + name + " not added"))
    return 0;
  // Made and its metainfo read before the lock: reading a large torrent holds no other add.
  std::shared_ptr<CTaskBase> task = MakePrepared([&] {
    std::shared_ptr<CTaskBase> made = Factories().metainfo(folder, name);
    if (made && paused) made->StartPaused();
    return made;
  });
  if (!task) return 0;
  // The content's info-hash, when its copy could be read.
  uint8_t hash[20] = {};
  // The hash counts as known only when the metainfo has pieces and a source to hash. Otherwise
  // null is passed on and Append makes no check for duplicates.
  const CMetainfo* m = task->Metainfo();
  const bool hashKnown = m && m->PieceCount() > 0 && !m->InfoHashSource().empty();
  if (hashKnown) m->InfoHash(hash);
  // A download of this metainfo copy into this folder is listed already (the engine's reload of
  // its settings file at start and the host's add of the same torrent meet here, in either
  // order): that task is the one the record keeps, and it answers the add.
  const auto listedTask = [&]() -> std::shared_ptr<CTaskBase> {
    // Walks a snapshot, so the comparisons run without the list lock. Folder and metainfo key must
    // both match: the same torrent in another folder is no match here.
    for (const auto& t : Tasks())
      if (t->State() == kTaskDownload && t->Metainfo() && t->Metainfo()->Key() == name &&
          SamePath(t->Path(), folder))
        return t;
    return nullptr;
  };
  const auto listed = [&]() -> uint32_t {
    const auto t = listedTask();
    return t ? t->TaskNumber() : 0;
  };
  // When a listed task answers, the one made above is never started and simply goes away with its
  // last reference.
  const uint32_t number = AddUnlessAnswered(
      metainfoAddLock_, listed, [&] { return task; }, report, hashKnown ? hash : nullptr);
  return number;
}

// Unlike a metainfo add, an info-hash that is already listed gives 0 here, not the number of the
// existing task. A play task of the same content is retired first.
uint32_t CTaskMgr::AddHashTask(const uint8_t hash[20], const std::string& path, bool report, bool paused) {
  {
    Guard g(listLock_);
    if (FindTaskByHash(hash, 0)) return 0;
    if (playTask_ && playTask_->MatchesInfoHash(hash)) RetirePlayTaskLocked();
  }
  if (!KindAvailable(bool(Factories().hash),
                     "peer-to-peer downloads are not available in this build; " + path + " not added"))
    return 0;
  // The hash is passed along so that Append checks it again: the list lock was released after the
  // first look, and another add may have listed the same content since.
  return AddAtOnce(
      [&] {
        std::shared_ptr<CTaskBase> made = Factories().hash(hash, path);
        if (made && paused) made->StartPaused();
        return made;
      },
      report, hash);
}

uint32_t CTaskMgr::AddUrlTask(const UrlTaskArgs& args, bool report) {
  if (!KindAvailable(bool(Factories().url),
                     "HTTP and FTP downloads are not available in this build; " + args.url + " not added"))
    return 0;
  const auto listed = [&]() -> uint32_t {
    // State 0 matches tasks of every state, so a finished file or a share at this path is found as
    // well.
    auto existing = FindTaskByPath(args.path, 0);
    if (!existing) return 0;
    if (existing->FetchesUrl(args.url)) {
      // A second task would fetch the same ranges into the same partial file (the engine's own
      // reload at start-up and the host's add of the same link meet here). A task that stopped is
      // taken up again, and so is one whose target refused its bytes when the host adds it: the
      // user's word.
      if (existing->State() == kTaskHttp &&
          (existing->GetRunState() == kRunStopped || (!report && existing->UnwritableCause() != 0)))
        Quietly([&] { existing->Resume(); });
      return existing->TaskNumber();
    }
    // Another task holds this path. Command 5 removes it if it is unfinished and leaves a seed or
    // a complete one listed; in either case 0 lets the new add go on. The record of the removal is
    // held like other notices of this add and reaches the host once the add lock is free.
    ControlTask(existing->TaskNumber(), 5);
    plat::Sleep(100);
    return 0;
  };
  // Made only once no listed task answered (its preparation is quick), so that no task number is
  // drawn in vain.
  return AddUnlessAnswered(
      urlAddLock_, listed, [&] { return MakePrepared([&] { return Factories().url(args); }); }, report);
}

uint32_t CTaskMgr::AddSeedTask(const std::string& path, bool newShare) {
  if (path.find("&#") != std::string::npos) return 0;
  if (!KindAvailable(bool(Factories().seed),
                     "seeding is not available in this build; " + path + " not shared"))
    return 0;
  // A share is listed without a task-added record, hence the false.
  return AddAtOnce([&] { return Factories().seed(path, newShare); }, false);
}

// Returns the play task's number, 1 when the player was opened on a finished share, and 0 for
// every refusal or failure.
uint32_t CTaskMgr::PlayMedia(const uint8_t hash[20], const std::string& name, bool startPlayer) {
  std::shared_ptr<CTaskBase> found;
  {
    Guard g(listLock_);
    // The same content is playing already: the running task is reused and at most the player is
    // started again.
    if (playTask_ && playTask_->MatchesInfoHash(hash)) {
      if (startPlayer && !LaunchPlayer("")) return 0;
      return playTask_->TaskNumber();
    }
    // Only one play task exists at a time, so one for other content makes way before the new
    // request is examined further.
    if (playTask_) RetirePlayTaskLocked();
    for (auto& t : tasks_)
      if (t->MatchesInfoHash(hash)) {
        found = t;
        break;
      }
  }
  if (found) {
    if (found->State() == kTaskSeed) return LaunchPlayer(found->Path()) ? 1 : 0;
    return 0;  // a download still in progress
  }
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return 0;
  // At most four characters are compared, so "a.RMVB" gives "rmvb", and a longer ending such as
  // ".rmvbx" is cut to the same. The cast to unsigned char below matters because tolower is
  // undefined for negative values, which bytes of non-ASCII names can be.
  std::string ext = name.substr(dot + 1, 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  PlayClass cls;
  const char* temp;
  if (ext == "3gp" || ext == "mp4") {
    cls = PlayClass::Mp4;
    temp = "rivlovod3gp.3gp";
  } else if (ext == "mov") {
    cls = PlayClass::Mp4;
    temp = "rivlovodmov.mov";
  } else if (ext == "asf" || ext == "wmv" || ext == "wma") {
    cls = PlayClass::Asf;
    temp = "rivlovodwmv.wmv";
  } else if (ext == "mp3") {
    cls = PlayClass::Mp3;
    temp = "rivlovodmp3.mp3";
  } else if (ext == "rm" || ext == "rmvb" || ext == "ra" || ext == "ram") {
    cls = PlayClass::Rm;
    temp = "rivlovodrmvb.rmvb";
  } else {
    return 0;
  }
  if (!Factories().play) {
    EngineLog("playing while downloading is not available in this build; %s not played", name.c_str());
    return 0;
  }
  std::shared_ptr<CTaskBase> task;
  try {
    task = Factories().play(cls, hash, name, temp);
  } catch (...) {
    return 0;
  }
  if (!task) return 0;
  {
    Guard g(listLock_);
    // Published before Start, so that CurrentPlayTask already returns it while it is starting.
    // Start itself runs without the list lock.
    playTask_ = task;
  }
  bool started = false;
  try {
    started = task->Start() == 0;
  } catch (...) {
  }
  if (!started) {
    Guard g(listLock_);
    // Another call may have put its own play task here meanwhile, so the slot is cleared only if
    // it still holds this one.
    if (playTask_ == task) playTask_.reset();
    return 0;
  }
  // When the player does not start, the caller gets 0 but the play task stays in place and keeps
  // running; a later call for the same hash finds it.
  if (startPlayer && !LaunchPlayer("")) return 0;
  return task->TaskNumber();
}

// ---- queries ----

std::shared_ptr<CTaskBase> CTaskMgr::FindTaskByHash(const uint8_t hash[20], int32_t state) {
  Guard g(listLock_);
  for (auto& t : tasks_)
    if ((state == 0 || t->State() == state) && t->MatchesInfoHash(hash)) return t;
  return nullptr;
}

std::shared_ptr<CTaskBase> CTaskMgr::FindTaskByPath(const std::string& path, int32_t state) {
  Guard g(listLock_);
  for (auto& t : tasks_)
    if ((state == 0 || t->State() == state) && SamePath(t->Path(), path)) return t;
  return nullptr;
}

std::shared_ptr<CTaskBase> CTaskMgr::FindTaskByNumber(uint32_t number) {
  Guard g(listLock_);
  for (auto& t : tasks_)
    if (t->TaskNumber() == number) return t;
  return nullptr;
}

bool CTaskMgr::RefuseIfFilesTaken(CTaskBase& task) {
  // The file sets are gathered from a snapshot, so each task's own lock is taken without the list
  // lock being held by this method. Names are compared without regard to case, and the first match
  // logs, tells the host and ends the search.
  const std::vector<std::string> mine = WrittenFiles(task);
  for (const auto& other : Tasks()) {
    if (other.get() == &task) continue;
    for (const std::string& theirs : WrittenFiles(*other))
      for (const std::string& file : mine)
        if (EqualsNoCase(theirs, file)) {
          EngineLog("task %u refused: task %u writes %s", task.TaskNumber(), other->TaskNumber(),
                    file.c_str());
          TellHost(task.TaskNumber(), notice::kIconError, kFilesTakenCaption, kFilesTakenText);
          return true;
        }
  }
  return false;
}

int32_t CTaskMgr::TotalDownloadRate() {
  Guard g(listLock_);
  int64_t sum = 0;
  for (auto& t : tasks_) Quietly([&] { sum += t->DownloadRate(); });
  // Summed in 64 bits and then clamped: two rates of 1,500,000,000 give 3,000,000,000, which is
  // returned as 2,147,483,647 instead of wrapping to a negative number. A task that throws adds
  // nothing.
  return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

// The reply block is input and output at once: it brings the capacity and the address of the
// caller's array, and the capacity field is then overwritten with the number of records written.
// With room for 2 and 3 matching tasks, 2 are written and the count says 2. A null array gives 0.
int CTaskMgr::FillList(uint8_t* reply, const std::function<bool(CTaskBase&)>& pick) {
  uint32_t capacity = GetLE32(reply + reply::kListCount);
  uint8_t* array = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(GetLE64(reply + reply::kListArray)));
  uint32_t count = 0;
  if (array) {
    Guard g(listLock_);
    for (auto& t : tasks_) {
      if (count >= capacity) break;
      if (!pick(*t)) continue;
      uint8_t* rec = array + size_t(count) * status::kSize;
      // Cleared first, so a task whose Status throws still takes up a well-defined record, and it
      // is counted.
      ZeroStatus(rec);
      Quietly([&] { t->Status(rec, status::kSize); });
      // Status fills in a type word of its own; list entries carry 0, so this has to come after
      // it.
      PutLE32(rec + status::kType, 0);
      ++count;
    }
  }
  PutLE32(reply + reply::kListCount, count);
  return 0;
}

int CTaskMgr::QueryTaskStatus(uint32_t number, uint8_t* reply) {
  // Number 0 asks for the list of all shares, and `reply` is then a list block rather than a
  // status record.
  if (number == 0) return FillList(reply, [](CTaskBase& t) { return t.State() == kTaskSeed; });
  ZeroStatus(reply);
  Guard g(listLock_);
  for (auto& t : tasks_)
    if (t->TaskNumber() == number) {
      // Asks for no peers: the task writes at most one entry, inside the 641 bytes.
      Quietly([&] { t->StatusWithPeers(reply, status::kSize); });
      break;
    }
  // An unknown number is no error: the caller gets a zeroed record and 0.
  return 0;
}

int CTaskMgr::ListTasks(uint8_t* reply) {
  return FillList(reply, [](CTaskBase& t) { return t.State() == kTaskDownload || t.State() == kTaskHttp; });
}

// Looks for a share at this path first, then for a path noted by NoteSharedCopy whose content is
// seeded from elsewhere. When neither is found, `reply` is left untouched and the result is still
// 0.
int CTaskMgr::QuerySeedNamed(const std::string& path, uint8_t* reply) {
  Guard g(listLock_);
  auto answer = [&](CTaskBase& t) {
    ZeroStatus(reply);
    Quietly([&] { t.Status(reply, status::kSize); });
    PutLE32(reply + status::kType, 0);
  };
  for (auto& t : tasks_)
    if (t->State() == kTaskSeed && SamePath(t->Path(), path)) {
      answer(*t);
      return 0;
    }
  for (const SharedCopy& c : sharedCopies_)
    if (SamePath(c.path, path)) {
      if (auto t = FindTaskByHash(c.hash, kTaskSeed)) answer(*t);
      break;
    }
  return 0;
}

void CTaskMgr::NoteSharedCopy(const std::string& path, const uint8_t hash[20]) {
  Guard g(listLock_);
  auto it = std::find_if(sharedCopies_.begin(), sharedCopies_.end(),
                         [&](const SharedCopy& c) { return SamePath(c.path, path); });
  // One entry per path: a path noted again gets its hash replaced below instead of a second entry.
  if (it == sharedCopies_.end()) it = sharedCopies_.insert(sharedCopies_.end(), SharedCopy{path, {}});
  std::memcpy(it->hash, hash, 20);
}

int CTaskMgr::QueryTaskByHash(const std::string& text, uint8_t* reply) {
  if (!IsHexHash(text)) return -1;
  uint8_t hash[20] = {};
  HexToHash(text, hash);
  // Cleared only after the text has proved to be a hash. Malformed text leaves `reply` as it was,
  // while an unknown hash leaves it zeroed; both return -1.
  ZeroStatus(reply);
  Guard g(listLock_);
  for (auto& t : tasks_)
    if (t->MatchesInfoHash(hash)) {
      Quietly([&] { t->Status(reply, status::kSize); });
      PutLE32(reply + status::kType, 0);
      return 0;
    }
  return -1;
}

int CTaskMgr::QueryTaskByFile(const std::string& path, uint8_t* reply) {
  if (path.empty()) return -1;
  ZeroStatus(reply);
  Guard g(listLock_);
  for (auto& t : tasks_)
    if (SamePath(t->Path(), path)) {
      Quietly([&] { t->Status(reply, status::kSize); });
      PutLE32(reply + status::kType, 0);
      return 0;
    }
  return -1;
}

// ---- control ----

void CTaskMgr::RemoveWithReport(std::list<std::shared_ptr<CTaskBase>>::iterator it) {
  std::shared_ptr<CTaskBase> t = *it;
  uint8_t rec[removed::kSize];
  WriteTaskRemoved(rec, t->Path(), t->TaskNumber());
  Quietly([&] { t->Stop(); });
  Quietly([&] { Forget(t.get()); });
  Quietly([&] { t->DeleteFiles(); });
  Quietly([&] { t->ForgetConfig(); });
  RetireLocked(it);
  DeliverOrHold(rec, sizeof rec);
}

int CTaskMgr::ControlTask(uint32_t number, uint32_t command) {
  // Commands 1 to 3 work on the whole list and ignore the number; 5 to 7 concern the one task it
  // names. -1 is given only for a bad command: a number that matches nothing returns 0.
  if (command < 1 || command > 7 || command == 4) return -1;
  Guard g(listLock_);
  try {
    switch (command) {
      case 1: {
        // Clears finished tasks in two passes. The first turns complete HTTP tasks into shares
        // (state 3 becomes 5), which takes them out of the second pass because that looks only at
        // states below 5. The others are stopped here and retired there.
        for (auto& t : tasks_)
          if (t->State() < kTaskSeed && t->IsContentComplete()) {
            if (t->State() == kTaskHttp)
              t->SetState(kTaskSeed);
            else
              t->Stop();
          }
        for (auto it = tasks_.begin(); it != tasks_.end();) {
          // The successor is taken first because retiring erases the current element.
          auto next = std::next(it);
          CTaskBase& t = **it;
          if (t.State() < kTaskSeed && t.IsContentComplete()) {
            Forget(&t);
            t.DeleteFiles();
            // A finished download keeps its settings record; the other kinds removed here lose
            // theirs.
            if (t.State() != kTaskDownload) t.ForgetConfig();
            RetireLocked(it);
          }
          it = next;
        }
        break;
      }
      case 2:
      case 3:
        for (auto it = tasks_.begin(); it != tasks_.end();) {
          auto next = std::next(it);
          CTaskBase& t = **it;
          // Command 2 picks unfinished HTTP tasks without any connection. Command 3 picks every
          // task with a state below kTaskSeed, finished or not.
          bool hit = command == 2
                         ? t.State() == kTaskHttp && !t.IsContentComplete() && t.ConnectionCount() == 0
                         : t.State() < kTaskSeed;
          if (hit) RemoveWithReport(it);
          it = next;
        }
        break;
      case 5:
        for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
          CTaskBase& t = **it;
          if (t.TaskNumber() != number) continue;
          if (t.State() == kTaskSeed || t.IsContentComplete()) break;
          // A set completion flag turns the HTTP task into a share instead of removing it, even
          // though its metainfo does not report it complete.
          if (t.State() == kTaskHttp && t.completionFlag.load() != 0)
            t.SetState(kTaskSeed);
          else
            RemoveWithReport(it);
          // Needed after a removal: the iterator has been erased, and the loop's increment would
          // use it.
          break;
        }
        break;
      case 6:
      case 7:
        for (auto& t : tasks_)
          if (t->TaskNumber() == number) {
            if (command == 6)
              t->Pause();
            else
              t->Resume();
            break;
          }
        break;
    }
  } catch (...) {
  }
  return 0;
}

void CTaskMgr::ResumeAll() {
  Guard g(listLock_);
  for (auto& t : tasks_) Quietly([&] { t->Resume(); });
}

void CTaskMgr::PauseAll() {
  Guard g(listLock_);
  for (auto& t : tasks_)
    if (t->State() == kTaskDownload || t->State() == kTaskHttp) Quietly([&] { t->Pause(); });
}

// The tasks stay in the list, unlike after StopAllTasks, and a rendezvous task is passed over.
void CTaskMgr::StopAll() {
  Guard g(listLock_);
  for (auto& t : tasks_)
    if (t->State() != kTaskRendezvous) {
      Quietly([&] { t->Stop(); });
      Quietly([&] { Forget(t.get()); });
    }
}

// Returns -1 for an empty path, 1 when sharing is not running and 0 otherwise, also when the post
// failed.
int CTaskMgr::UnsharePath(const std::string& path) {
  if (path.empty()) return -1;
  auto mgr = ShareMgr();
  if (!mgr || mgr->WorkerThreadId() == 0) return 1;
  auto* copy = new std::string(path);
  // A successful post hands the string to the worker; only a failed one leaves it to be deleted
  // here.
  if (!mgr->PostToWorker(MsgUnsharePath, reinterpret_cast<uintptr_t>(copy), 0)) delete copy;
  return 0;
}

// Ends all shares whose path starts with the prefix and drops the noted copies there too, so that
// QuerySeedNamed no longer answers for them. The settings file is changed after the list lock is
// released.
void CTaskMgr::StopSharingUnder(const std::string& prefix) {
  {
    Guard g(listLock_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      CTaskBase& t = **it;
      if (t.State() == kTaskSeed && PathStartsWith(t.Path(), prefix)) {
        Quietly([&] { t.Stop(); });
        Quietly([&] { Forget(&t); });
        RetireLocked(it);
      }
      it = next;
    }
    std::erase_if(sharedCopies_, [&](const SharedCopy& c) { return PathStartsWith(c.path, prefix); });
  }
  CSettingsFile& file = CSettingsFile::Instance();
  file.RemoveSeedsUnder(prefix);
  file.RequestWrite();
  file.Write();
}

// Removes a task without telling the host and without touching its files or its settings record.
// Returns -1 for null or for a task that is not listed.
int CTaskMgr::RetireTask(const std::shared_ptr<CTaskBase>& task) {
  if (!task) return -1;
  Guard g(listLock_);
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
    if ((*it)->TaskNumber() == task->TaskNumber()) {
      Quietly([&] { (*it)->Stop(); });
      Quietly([&] { Forget(it->get()); });
      RetireLocked(it);
      return 0;
    }
  return -1;
}

int CTaskMgr::ReportStatus(CTaskBase* task, int mode) {
  uint8_t buf[status::kReportBufferSize];
  // One buffer serves all tasks of the walk, so it is cleared each time; otherwise peer entries of
  // the previous task could remain. The wanted peer count has to be set before the call, because
  // the task reads it from the record.
  auto prepare = [&] {
    std::memset(buf, 0, sizeof buf);
    PutLE32(buf + status::kType, RespTaskStatus);
    PutLE32(buf + status::kPeerCount, status::kPeersWanted);
  };
  // With a task given, the mode is ignored and exactly one report is sent.
  if (task) {
    prepare();
    Quietly([&] { task->StatusWithPeers(buf, sizeof buf); });
    DeliverResponse(buf);
    return 1;
  }
  Guard g(listLock_);
  int sent = 0;
  for (auto& t : tasks_) {
    int32_t s = t->State();
    if (mode == 1) {
      if (s != kTaskDownload && s != kTaskHttp) continue;
      int32_t two = 2;
      // Mode 1 reports only tasks whose flag is 0. A flag of 2 is changed to 1 in one atomic step
      // and the task is skipped; a flag of 1 is caught by the next test.
      if (t->completionFlag.compare_exchange_strong(two, 1)) continue;
      if (t->completionFlag.load() != 0) continue;
    } else if (mode == 2) {
      if (s != kTaskSeed) continue;
    }
    prepare();
    Quietly([&] { t->StatusWithPeers(buf, sizeof buf); });
    DeliverResponse(buf);
    ++sent;
  }
  return sent;
}

void CTaskMgr::Reannounce() {
  uint32_t last = CSettingsFile::Instance().AnnounceTime();
  int64_t now = plat::GetUnixTime();
  // Less than 420 seconds since the last announce does nothing: with a last time of 1000, 1419
  // returns and 1420 goes on. The signed 64-bit difference turns a last time in the future into a
  // negative number, which returns as well.
  if (now - int64_t(last) < 420) return;
  int loginCount = 0;
  {
    Guard g(listLock_);
    auto incompleteDownload = [](CTaskBase& t) {
      return t.State() == kTaskDownload && !t.IsContentComplete();
    };
    for (auto& t : tasks_) {
      // Only running, incomplete downloads ask for peers again. Everything else is stopped, and
      // the loop further down retires it, except for incomplete downloads that were not running:
      // they are stopped but stay listed.
      if (incompleteDownload(*t) && t->GetRunState() == kRunRunning) {
        if (rendezvousLink_) Quietly([&] { rendezvousLink_->PeerQuery(t.get()); });
      } else {
        Quietly([&] { t->Stop(); });
        Quietly([&] { Forget(t.get()); });
      }
    }
    if (playTask_ && rendezvousLink_) Quietly([&] { rendezvousLink_->PeerQuery(playTask_.get()); });
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (!incompleteDownload(**it)) RetireLocked(it);
      it = next;
    }
    if (rendezvousLink_) loginCount = rendezvousLink_->LoginCount();
  }
  // Called after the list lock is released, because it takes the share lock and posts to the
  // worker.
  RequestLoadConfig(loginCount);
}

void CTaskMgr::CheckTimeStamp() {
  Guard g(listLock_);
  if (rendezvous_) Quietly([&] { rendezvous_->OnTick(); });
  for (auto& t : tasks_) Quietly([&] { t->OnTick(); });
  if (playTask_) Quietly([&] { playTask_->OnTick(); });
}

void CTaskMgr::PurgeRetired() {
  Guard g(listLock_);
  for (auto it = retired_.begin(); it != retired_.end();) {
    CTaskBase& t = **it;
    // A retired task goes only when no connection, no tracker link and no use count refers to it.
    // Erasing drops this list's reference, so a caller that still holds a shared pointer keeps the
    // task alive.
    if (t.ConnectionCount() == 0 && t.TrackerLink() == nullptr && t.useCount.load() <= 0) {
      Quietly([&] { it = retired_.erase(it); });
      continue;
    }
    // Closed connections are taken off now, so the task can meet the test above on a later call.
    Quietly([&] { t.RemoveClosedConnections(); });
    ++it;
  }
}

void CTaskMgr::ScanTwoSeconds() {
  {
    Guard g(listLock_);
    if (playTask_ && playTask_->GetRunState() == kRunRunning) Quietly([&] { playTask_->ConnectMore(); });
    for (auto& t : tasks_)
      if (t->GetRunState() == kRunRunning) Quietly([&] { t->ConnectMore(); });
  }
  scanTick_ = plat::GetTickCount();
}

void CTaskMgr::StopAllTasks() {
  Guard g(listLock_);
  for (auto& t : tasks_) Quietly([&] { t->Stop(); });
  // Moves all elements at once and leaves the task list empty; the tasks stay alive as retired
  // ones.
  retired_.splice(retired_.end(), tasks_);
  if (playTask_) {
    Quietly([&] { playTask_->Stop(); });
    Quietly([&] { playTask_->DeleteFiles(); });
    retired_.push_back(playTask_);
    playTask_.reset();
  }
}

// ---- hand-offs ----

void CTaskMgr::RequestReannounce() {
  // Without a manager thread id the request is dropped; nothing remembers it.
  if (plat::DWORD id = managerThreadId_.load()) plat::PostThreadMessage(id, MsgReannounce, 0, 0);
}

void CTaskMgr::RequestLoadConfig(int level) {
  std::shared_ptr<CShareMgr> mgr;
  {
    std::lock_guard<std::mutex> g(shareLock_);
    if (!shareMgr_ || shareMgr_->WorkerThreadId() == 0) {
      if (!awaitingShareMgr_) {
        EngineLog("the shares cannot be reloaded: sharing is not running");
        return;
      }
      // Several requests made while waiting merge into one that keeps the lowest level: 3, then 1,
      // then 2 leaves 1.
      waitingLoad_ = std::min(level, waitingLoad_.value_or(level));
      return;
    }
    mgr = shareMgr_;
  }
  // Posted through a local shared pointer after the lock is released, so the manager cannot go
  // away during the call.
  if (!mgr->PostToWorker(MsgLoadConfig, 0, level)) EngineLog("the shares could not be reloaded");
}

void CTaskMgr::NotifyDownloadDone(CTaskBase* task) {
  auto mgr = ShareMgr();
  if (!mgr || mgr->State() != CShareMgr::Running) return;
  // The message carries a share of the task, so that a removal in the meantime cannot free it
  // under the pool thread.
  std::shared_ptr<CTaskBase> keep;
  {
    Guard g(listLock_);
    // The plain pointer is only compared, never followed, so one that belongs to no known task is
    // harmless and ends the method at the test below. Retired tasks count too.
    for (auto* list : {&tasks_, &retired_})
      for (auto& t : *list)
        if (t.get() == task) keep = t;
    if (playTask_.get() == task) keep = playTask_;
  }
  if (!keep) return;
  // The message can carry only a number, so the shared pointer travels in a heap box. The receiver
  // owns it after a successful post; a failed post leaves it to be deleted here.
  auto* box = new std::shared_ptr<CTaskBase>(std::move(keep));
  if (!mgr->PostToWorker(MsgDownloadDone, reinterpret_cast<uintptr_t>(box), 0)) delete box;
}

void CTaskMgr::NotifySeedBatchAck(uint16_t sequence, int code) {
  if (auto mgr = ShareMgr()) mgr->PostToWorker(MsgSeedBatchAck, sequence, code);
}

// The job is queued before the thread is woken. With no manager thread yet it stays in the queue
// until RunManagerJobs is next called.
void CTaskMgr::PostManagerJob(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(jobLock_);
    jobs_.push_back(std::move(job));
  }
  if (plat::DWORD id = managerThreadId_.load()) plat::PostThreadMessage(id, MsgManagerJob, 0, 0);
}

// Drains the queue in order of arrival, so one call may serve several posted messages and a later
// one may find nothing. Each job runs without the job lock and can therefore post further jobs,
// which this loop also picks up.
void CTaskMgr::RunManagerJobs() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> g(jobLock_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Quietly(job);
  }
}

size_t CTaskMgr::ManagerJobCount() {
  std::lock_guard<std::mutex> g(jobLock_);
  return jobs_.size();
}

// Returns -1 without a link. 0 means only that the message was handed to the link: what Send
// itself reports is not passed on.
int CTaskMgr::SendViaRendezvous(const uint8_t* msg, uint32_t length) {
  Guard g(listLock_);
  if (!rendezvousLink_) return -1;
  rendezvousLink_->Send(msg, length);
  return 0;
}

}  // namespace hawser
