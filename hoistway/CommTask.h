#pragma once
// An upload task's state machine: every state change happens under the task's lock and is
// posted to the notify window as UploadProgressMessage (wParam = id << 16 | state).
#include <cstdint>

#include "IMCommon/RefCounted.h"
#include "platform/message.h"
#include "platform/sync.h"

namespace hoistway {

inline constexpr plat::UINT UploadProgressMessage = 10025;

enum UploadTaskState {
  kTaskIdle = 0,
  kTaskQueued = 1,
  kTaskRunning = 2,
  kTaskCancelling = 3,
  kTaskDone = 4,
  kTaskFailed = 5,
};

enum UploadErrorCode {
  e_TaskBadUrl = 0,
  e_TaskOpenLocalFileFailed = 1,
  e_TaskInetOpenFailed = 2,
  e_TaskConnectFailed = 3,
  e_TaskOpenRequestFailed = 4,
  e_TaskSendRequestFailed = 5,
  e_TaskReadLocalFileFailed = 6,
  e_TaskInetWriteFileFailed = 7,
  e_TaskEndRequestFailed = 8,
  e_TaskServerRefused = 9,
  e_TaskAuthFailed = 10,
};

class CCommTaskManager;

class CCommTask : public CRefCounted {
 public:
  CCommTask(CCommTaskManager* manager, uint32_t id);
  ~CCommTask() override;

  // Waits up to `ms` for the task's worker; true when none runs.
  virtual bool WaitForWorker(plat::DWORD ms) { return true; }
  virtual void OnStateChanged() {}
  virtual bool Cancel();
  virtual bool Run() { return true; }
  // A failed task tries again while its restart count stays at 2 or below.
  virtual bool Restart();
  // Queued silently: the caller has the id and knows.
  virtual void Queue();
  virtual void Begin() { ChangeState(kTaskRunning, 0); }
  virtual void Done() { ChangeState(kTaskDone, 0); }
  virtual void Failed(int code) { ChangeState(kTaskFailed, code); }

  int State() const;
  uint32_t Id() const { return id_; }
  int RestartCount() const { return restartCount_; }

  static constexpr int kMaxRestarts = 2;

 protected:
  // Sets the state and posts it with `lParam`.
  void ChangeState(int state, int64_t lParam);
  // Posts the current state with `lParam` (progress while running).
  void Notify(int64_t lParam);

  mutable plat::CRITICAL_SECTION lock_;
  int state_ = kTaskIdle;
  CCommTaskManager* manager_;
  uint32_t id_;
  int restartCount_ = 0;
};

}  // namespace hoistway
