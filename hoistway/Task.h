#pragma once
// One upload: a local file to one destination address, by HTTP PUT or by the block protocol.
// Each run opens the file, hands the transfer to a worker thread and gives it what the
// transfer uses in shared ownership, so that neither a delete of the task nor its restart can
// pull anything from under a worker that is still finishing.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "hoistway/CommTask.h"
#include "hoistway/UploadUrl.h"
#include "platform/sync.h"

namespace hoistway {

// What one run of a task hands its worker.
struct TransferContext {
  TransferContext();
  ~TransferContext();
  TransferContext(const TransferContext&) = delete;
  TransferContext& operator=(const TransferContext&) = delete;

  // Signals the cancel to a worker waiting on the platform clock or on sockets.
  void SignalCancel();
  bool CancelSignalled() const;

  plat::HANDLE cancelEvent;            // manual reset: every later wait sees it too
  std::atomic<bool> cancelled{false};  // the same, for the look taken at every block
  int wakeFd = -1;                     // readable once cancelled; transfers poll it beside their sockets
  FILE* file = nullptr;                // closed when the transfer ends, however it ends
  uint32_t fileSize = 0;
  UploadUrl url;
  std::string user;
  std::string password;
};

class CTask : public CCommTask {
 public:
  // The field sizes of the task records other programs hand over, kept as the limits of what a
  // task accepts.
  static constexpr size_t kMaxLocalFile = 1023;
  static constexpr size_t kMaxUrl = 1023;
  static constexpr size_t kMaxUser = 63;
  static constexpr size_t kMaxPassword = 71;

  // Null texts count as empty. Texts too long for their fields are kept aside and make the
  // run fail rather than be cut.
  CTask(CCommTaskManager* manager, uint32_t id, const char* localFile, const char* url, const char* user,
        const char* password);
  ~CTask() override;

  bool WaitForWorker(plat::DWORD ms) override;
  bool Cancel() override;
  bool Run() override;

  // Notifications of the transfers.
  void OnTaskBegin();
  void OnBlockTransmitSuc(uint64_t bytesSent);
  void OnTaskSuc();
  void OnTaskFailed(int code, bool release);
  void OnAuthFail();
  void OnTaskCanceled();
  bool IsCancelling() const { return State() == kTaskCancelling; }

  CCommTaskManager* Manager() const { return manager_; }

 private:
  void Transfer(const std::shared_ptr<TransferContext>& context);
  void ReleaseHandles();

  std::string localFile_, url_, user_, password_;
  bool localFileTooLong_ = false, urlTooLong_ = false, credentialsTooLong_ = false;
  UploadUrl parsed_;
  uint64_t percentBase_ = 0;
  int64_t lastPercent_ = 0;  // the progress last posted in this run
  std::shared_ptr<TransferContext> context_;
  plat::HANDLE worker_;  // set once the run's transfer has ended
};

// The two transfers, each run on the task's worker thread.
void RunHttpTransfer(CTask& task, TransferContext& context);
void RunBlockTransfer(CTask& task, TransferContext& context);

// Test hook: the pause after each block (100 ms unless changed).
void SetBlockPauseMs(uint32_t ms);
uint32_t BlockPauseMs();

}  // namespace hoistway
