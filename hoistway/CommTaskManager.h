#pragma once
// The upload manager: the task list, a scheduler thread that keeps at most three uploads
// running and restarts failed ones twice, the authorisation pool that remembers which
// (host, user, password) a server accepted or refused, and the block protocol's socket pool.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hoistway/HttpSessionPool.h"
#include "hoistway/MorvexTPSockPool.h"
#include "hoistway/Task.h"
#include "hoistway/WorkerThreads.h"
#include "platform/message.h"
#include "platform/sync.h"

namespace hoistway {

class CCommTaskManager {
 public:
  static constexpr int kMaxRunning = 3;
  static constexpr plat::DWORD kSchedulerPeriodMs = 1000;

  explicit CCommTaskManager(plat::HWND notifyWindow);
  ~CCommTaskManager();
  CCommTaskManager(const CCommTaskManager&) = delete;
  CCommTaskManager& operator=(const CCommTaskManager&) = delete;

  void Start();
  // Cancels what runs, shuts the connections in use and waits for every worker.
  void Stop();

  int AddUploadTask(const char* localFile, const char* url, const char* user, const char* password);
  int CancelTask(int id);
  int DeleteTask(int id);

  // Authorisation pool.
  bool AuthRefused(const std::string& host, const std::string& user, const std::string& password);
  void RecordAuth(const std::string& host, const std::string& user, const std::string& password,
                  bool accepted);

  void Post(uint32_t id, int state, int64_t lParam);
  // A task was added or ended: the scheduler starts what waits now, not at its next round.
  void Wake();
  CMorvexTPSockPool& SockPool() { return *sockPool_; }
  CHttpSessionPool& HttpSessions() { return *httpSessions_; }
  CWorkerThreads& WorkerThreads() { return workerThreads_; }
  void AddWorker(const plat::HANDLE& worker);

  // Task ids run 1 to 32767 and then start again at 1.
  static constexpr uint32_t kLastTaskId = 32767;
  static uint32_t NextTaskId();

 private:
  struct AuthEntry {
    std::string host, user, password;
    bool accepted;
  };

  // A referenced task, or null.
  CTask* FindTask(int id);
  // Restarts of failed tasks wait for the periodic pass, so that a retry is not immediate.
  void SchedulerPass(bool restarts);

  plat::HWND notifyWindow_;
  plat::CRITICAL_SECTION listLock_;
  std::vector<CTask*> tasks_;
  std::mutex authLock_;
  std::vector<AuthEntry> authPool_;
  std::mutex workersLock_;
  std::vector<plat::HANDLE> workers_;
  CWorkerThreads workerThreads_;
  std::unique_ptr<CMorvexTPSockPool> sockPool_;
  std::unique_ptr<CHttpSessionPool> httpSessions_;
  std::atomic<bool> stop_{false};
  plat::HANDLE stopEvent_;
  plat::HANDLE wakeEvent_;
  plat::HANDLE scheduler_;
};

}  // namespace hoistway
