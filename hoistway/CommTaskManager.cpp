/*
 * Holds the upload tasks in a list and drives them from one scheduler thread, which starts queued
 * tasks and restarts failed ones. Callers add, cancel and delete tasks by id, and tasks report
 * back through Post and Wake. The list owns one reference to each task, so a task found under
 * listLock_ can be used after the lock only with a further reference. Stop has to finish before
 * the pools are destroyed, because workers use them until they end; the destructor calls it for
 * that reason.
 */
#include "hoistway/CommTaskManager.h"

#include <algorithm>
#include <atomic>

#include "platform/clock.h"
#include "platform/thread.h"
#include "scrivener/TraceManager.h"

namespace hoistway {

namespace {

// Shared by all managers of the process, so numbering goes on after a new InitUploader instead of
// starting again at 1.
std::atomic<uint32_t> g_lastTaskId{0};

}  // namespace

uint32_t CCommTaskManager::NextTaskId() {
  uint32_t last = g_lastTaskId.load();
  uint32_t next;
  do {
    // 41 gives 42 and 32767 gives 1. When another thread was faster, the failed exchange reloads
    // last and the next id is worked out again. The upper limit lets an id fit the int16_t cast in
    // AddUploadTask.
    next = last >= kLastTaskId ? 1 : last + 1;
  } while (!g_lastTaskId.compare_exchange_weak(last, next));
  return next;
}

CCommTaskManager::CCommTaskManager(plat::HWND notifyWindow)
    : notifyWindow_(notifyWindow),
      sockPool_(std::make_unique<CMorvexTPSockPool>()),
      httpSessions_(std::make_unique<CHttpSessionPool>(kMaxRunning)),
      stopEvent_(plat::CreateEvent(nullptr, FALSE, FALSE, nullptr)),
      wakeEvent_(plat::CreateEvent(nullptr, FALSE, FALSE, nullptr)) {
  plat::InitializeCriticalSection(&listLock_);
}

CCommTaskManager::~CCommTaskManager() {
  Stop();
  plat::DeleteCriticalSection(&listLock_);
}

void CCommTaskManager::Start() {
  if (scheduler_) return;
  scheduler_ = plat::CreateThread([this]() -> plat::DWORD {
    const plat::HANDLE events[2] = {stopEvent_, wakeEvent_};
    // Due at once, so the first pass does not wait a period.
    uint64_t due = plat::GetTickCount64();
    while (!stop_) {
      const uint64_t now = plat::GetTickCount64();
      if (now >= due) {
        SchedulerPass(true);
        // Wakes leave this time alone: after a periodic pass at 5000, a wake at 5300 runs a pass
        // without restarts and the loop then waits the remaining 700 ms.
        due = now + kSchedulerPeriodMs;
        continue;
      }
      const plat::DWORD r =
          plat::WaitForMultipleObjects(2, events, FALSE, static_cast<plat::DWORD>(due - now));
      if (r == plat::WAIT_OBJECT_0 + 1 && !stop_) SchedulerPass(false);
    }
    return 0;
  });
}

// The event stays set until a wait takes it, so a wake during a pass leads to another pass, and
// several merge into one. No list lock may be taken here: CCommTask::Cancel gets here holding its
// task's lock, while a pass takes the list lock first and task locks after it.
void CCommTaskManager::Wake() { plat::SetEvent(wakeEvent_); }

void CCommTaskManager::SchedulerPass(bool restarts) {
  // Held for the whole pass, so DeleteTask cannot remove a task while it is being started.
  plat::CritSecLock g(listLock_);
  int running = static_cast<int>(
      std::count_if(tasks_.begin(), tasks_.end(), [](CTask* t) { return t->State() == kTaskRunning; }));
  // Goes in list order, so the task added first gets the free slot. With two running and three
  // queued, the first that starts fills the third slot and ends the loop. Cancelling tasks are not
  // counted as running.
  for (size_t i = 0; i < tasks_.size() && running < kMaxRunning && !stop_; ++i) {
    CTask* task = tasks_[i];
    const int state = task->State();
    if (state == kTaskQueued) {
      if (task->Run()) ++running;
    } else if (state == kTaskFailed && restarts) {
      if (task->Restart()) ++running;
    }
  }
}

void CCommTaskManager::Stop() {
  if (stop_.exchange(true)) return;
  plat::SetEvent(stopEvent_);
  std::vector<CTask*> tasks;
  {
    plat::CritSecLock g(listLock_);
    // The references move to the local vector, and a pass that comes later finds an empty list.
    tasks.swap(tasks_);
  }
  // Cancelled before their connections are shut, so that they end as cancelled, not failed.
  for (CTask* t : tasks) {
    if (t->State() == kTaskRunning) t->Cancel();
  }
  sockPool_->Stop();
  // The scheduler ends before the worker list is taken, so no pass can start a worker that would
  // not be waited for.
  if (scheduler_) plat::WaitForSingleObject(scheduler_, plat::INFINITE);
  // Workers hold what they use; waiting for them keeps the pool alive while they give sockets back.
  std::vector<plat::HANDLE> workers;
  {
    std::lock_guard<std::mutex> g(workersLock_);
    workers.swap(workers_);
  }
  for (const plat::HANDLE& w : workers) plat::WaitForSingleObject(w, plat::INFINITE);
  workerThreads_.Stop();
  for (CTask* t : tasks) t->Release();
  sockPool_.reset();
  httpSessions_.reset();
  std::lock_guard<std::mutex> g(authLock_);
  authPool_.clear();
}

int CCommTaskManager::AddUploadTask(const char* localFile, const char* url, const char* user,
                                    const char* password) {
  CTask* task = nullptr;
  {
    plat::CritSecLock g(listLock_);
    // After a wrap the numbers of tasks still listed are passed over: two tasks of one number
    // would take each other's cancel, delete and messages.
    uint32_t id = 0;
    // The bound ends the search after one full round of ids when each is in use.
    for (uint32_t tries = 0; tries < kLastTaskId && id == 0; ++tries) {
      const uint32_t candidate = NextTaskId();
      if (std::none_of(tasks_.begin(), tasks_.end(), [&](CTask* t) { return t->Id() == candidate; }))
        id = candidate;
    }
    if (id == 0) {
      CTraceManager::Instance()->Trace(3, "AddUploadTask no free task ID\n");
      return 0;
    }
    task = new CTask(this, id, localFile, url, user, password);
    // This reference belongs to the list; DeleteTask or Stop drops it.
    task->AddRef();
    // Queued before the list lock is released, because a pass leaves an idle task alone.
    task->Queue();
    tasks_.push_back(task);
  }
  Wake();
  return static_cast<int16_t>(task->Id());
}

CTask* CCommTaskManager::FindTask(int id) {
  plat::CritSecLock g(listLock_);
  for (CTask* t : tasks_) {
    if (static_cast<int>(t->Id()) == id) {
      // Taken under the lock, so a DeleteTask on another thread cannot free the task first. The
      // caller must release it.
      t->AddRef();
      return t;
    }
  }
  return nullptr;
}

int CCommTaskManager::CancelTask(int id) {
  CTraceManager::Instance()->Trace(0, "CCommTaskManager::CancelTask \n");
  CTask* task = FindTask(id);
  if (task == nullptr) {
    CTraceManager::Instance()->Trace(3, "CancelTask not find task ID %d\n ", id);
    return 0;
  }
  task->Cancel();
  task->Release();
  // Holds the caller for 30 ms more; the 1 then says that the task was found, not how its cancel
  // went.
  plat::Sleep(30);
  return 1;
}

int CCommTaskManager::DeleteTask(int id) {
  CTraceManager::Instance()->Trace(0, "CCommTaskManager::DeleteTask \n");
  CTask* removed = nullptr;
  {
    plat::CritSecLock g(listLock_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(),
                           [id](CTask* t) { return static_cast<int>(t->Id()) == id; });
    if (it == tasks_.end()) {
      CTraceManager::Instance()->Trace(3, "DeleteTask not find task ID %d\n ", id);
      return 0;
    }
    // Passes start tasks under the same lock, so a queued task cannot be started between this test
    // and the erase.
    if ((*it)->State() == kTaskRunning) {
      CTraceManager::Instance()->Trace(3, "DeleteTask task is doing cannot delete ID %d\n ", id);
      return 0;
    }
    removed = *it;
    tasks_.erase(it);
  }
  // A cancelling task's worker keeps its own reference; this only drops the list's.
  removed->Release();
  return 1;
}

bool CCommTaskManager::AuthRefused(const std::string& host, const std::string& user,
                                   const std::string& password) {
  std::lock_guard<std::mutex> g(authLock_);
  for (const AuthEntry& e : authPool_) {
    // A combination not recorded yet gives false, as an accepted one does; only a recorded refusal
    // gives true.
    if (e.host == host && e.user == user && e.password == password) return !e.accepted;
  }
  return false;
}

void CCommTaskManager::RecordAuth(const std::string& host, const std::string& user,
                                  const std::string& password, bool accepted) {
  std::lock_guard<std::mutex> g(authLock_);
  for (const AuthEntry& e : authPool_) {
    // The first result stays: a later one for the same three values is ignored until Stop clears
    // the pool.
    if (e.host == host && e.user == user && e.password == password) return;
  }
  authPool_.push_back(AuthEntry{host, user, password, accepted});
}

void CCommTaskManager::Post(uint32_t id, int state, int64_t lParam) {
  if (!plat::IsWindow(notifyWindow_)) return;
  // Task 5 in state 2 gives 5 * 65536 + 2 = 327682.
  plat::PostMessage(notifyWindow_, UploadProgressMessage,
                    (plat::WPARAM{id} << 16) | static_cast<uint32_t>(state), lParam);
}

void CCommTaskManager::AddWorker(const plat::HANDLE& worker) {
  std::lock_guard<std::mutex> g(workersLock_);
  // Ended workers leave the list as new ones come.
  workers_.erase(std::remove_if(workers_.begin(), workers_.end(),
                                [](const plat::HANDLE& w) {
                                  // A wait of 0 only asks whether the thread has ended, so adding
                                  // a worker is not held up by running ones.
                                  return plat::WaitForSingleObject(w, 0) == plat::WAIT_OBJECT_0;
                                }),
                 workers_.end());
  workers_.push_back(worker);
}

}  // namespace hoistway
