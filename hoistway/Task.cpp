#include "hoistway/Task.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "hoistway/CommTaskManager.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "scrivener/TraceManager.h"

namespace hoistway {

namespace {

std::atomic<uint32_t> g_blockPauseMs{100};

// Copies a caller's text; false when it does not fit in a field of `limit` characters.
bool CopyText(const char* text, size_t limit, std::string& out) {
  out = text ? text : "";
  if (out.size() <= limit) return true;
  out.clear();
  return false;
}

}  // namespace

void SetBlockPauseMs(uint32_t ms) { g_blockPauseMs = ms; }
uint32_t BlockPauseMs() { return g_blockPauseMs; }

TransferContext::TransferContext()
    : cancelEvent(plat::CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TransferContext::~TransferContext() {
  if (file) std::fclose(file);
  if (wakeFd >= 0) close(wakeFd);
}

void TransferContext::SignalCancel() {
  cancelled = true;
  plat::SetEvent(cancelEvent);
  const uint64_t one = 1;
  if (wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
}

bool TransferContext::CancelSignalled() const { return cancelled.load(std::memory_order_acquire); }

CTask::CTask(CCommTaskManager* manager, uint32_t id, const char* localFile, const char* url, const char* user,
             const char* password)
    : CCommTask(manager, id) {
  localFileTooLong_ = !CopyText(localFile, kMaxLocalFile, localFile_);
  urlTooLong_ = !CopyText(url, kMaxUrl, url_);
  credentialsTooLong_ = !CopyText(user, kMaxUser, user_);
  credentialsTooLong_ = !CopyText(password, kMaxPassword, password_) || credentialsTooLong_;
}

CTask::~CTask() = default;

bool CTask::WaitForWorker(plat::DWORD ms) {
  plat::HANDLE worker;
  {
    plat::CritSecLock g(lock_);
    if (state_ != kTaskRunning && state_ != kTaskCancelling) return true;
    worker = worker_;
  }
  if (!worker) return true;
  plat::Sleep(20);
  return plat::WaitForSingleObject(worker, ms) == plat::WAIT_OBJECT_0;
}

bool CTask::Cancel() {
  plat::CritSecLock g(lock_);
  if (state_ == kTaskRunning) {
    ChangeState(kTaskCancelling, 0);
    if (context_) context_->SignalCancel();
    return true;
  }
  return CCommTask::Cancel();
}

bool CTask::Run() {
  if (State() == kTaskRunning) return false;
  CTraceManager* trace = CTraceManager::Instance();
  trace->Trace(0, "CTask::Run\n");
  auto context = std::make_shared<TransferContext>();
  if (urlTooLong_ || !ParseUploadUrl(url_, context->url)) {
    trace->Trace(3, "CTask URL error : %s \n", url_.c_str());
    OnTaskFailed(e_TaskBadUrl, false);
    return false;
  }
  if (context->url.scheme == kSchemeHttp &&
      (credentialsTooLong_ || manager_->AuthRefused(context->url.host, user_, password_))) {
    trace->Trace("Run Task find authpool check auth failed donot run dotask\n");
    OnTaskFailed(e_TaskAuthFailed, false);
    return false;
  }
  struct stat st {};
  if (!localFileTooLong_) {
    context->file = std::fopen(plat::OsPath(localFile_).c_str(), "rb");
    // Blocks are read 4096 bytes at a time; the file is read ahead in larger pieces.
    if (context->file) std::setvbuf(context->file, nullptr, _IOFBF, 64 * 1024);
  }
  // Sizes travel as 32-bit numbers: a file of 4 GiB or more cannot be announced.
  if (context->file == nullptr || fstat(fileno(context->file), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    trace->Trace(3, "\nFailed to open local file %s.\n", localFile_.c_str());
    OnTaskFailed(e_TaskOpenLocalFileFailed, false);
    return false;
  }
  context->fileSize = static_cast<uint32_t>(st.st_size);
  context->user = user_;
  context->password = password_;
  {
    plat::CritSecLock g(lock_);
    parsed_ = context->url;
    percentBase_ = context->fileSize;
    context_ = context;
  }
  // Running from here on, so that a later scheduler pass can never start the task twice.
  OnTaskBegin();
  AddRef();
  plat::HANDLE worker = manager_->WorkerThreads().Run([this, context] {
    Transfer(context);
    Release();
  });
  if (!worker) {
    Release();
    OnTaskFailed(e_TaskInetOpenFailed, true);
    return false;
  }
  {
    plat::CritSecLock g(lock_);
    worker_ = worker;
  }
  manager_->AddWorker(worker);
  return true;
}

void CTask::Transfer(const std::shared_ptr<TransferContext>& context) {
  if (context->url.scheme == kSchemeHttp) {
    RunHttpTransfer(*this, *context);
  } else {
    RunBlockTransfer(*this, *context);
  }
  if (context->file) {
    std::fclose(context->file);
    context->file = nullptr;
  }
}

void CTask::OnTaskBegin() {
  CTraceManager::Instance()->Trace(0, "CTask::OnTaskBegin TaskID %d\n", static_cast<int>(id_));
  {
    plat::CritSecLock g(lock_);
    lastPercent_ = 0;  // what the begin message says
  }
  ChangeState(kTaskRunning, 0);
}

void CTask::OnBlockTransmitSuc(uint64_t bytesSent) {
  CTraceManager::Instance()->Trace(0, "CTask::OnBlockTransmitSuc TaskID %d\n", static_cast<int>(id_));
  plat::CritSecLock g(lock_);
  if (state_ != kTaskRunning) return;
  // An empty file is wholly sent once its (empty) transfer went through.
  const auto percent = static_cast<int64_t>(percentBase_ == 0 ? 100 : bytesSent * 100 / percentBase_);
  // A block that leaves the percentage where it was would post the message just posted again:
  // a large file would queue thousands of them (one per 4 KiB) that tell the window nothing.
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  Notify(percent);
}

void CTask::OnTaskSuc() {
  CTraceManager::Instance()->Trace(0, "CTask::OnTaskSuc\n");
  UploadUrl url;
  {
    plat::CritSecLock g(lock_);
    url = parsed_;
  }
  manager_->RecordAuth(url.host, user_, password_, true);
  ChangeState(kTaskDone, 0);
  ReleaseHandles();
}

void CTask::OnTaskFailed(int code, bool release) {
  CTraceManager::Instance()->Trace(3, "CTask::OnTaskFailed  %d\n", code);
  {
    plat::CritSecLock g(lock_);
    // A transfer that fails because it was cancelled (the uploader stopping shuts its socket)
    // ends as cancelled.
    if (state_ == kTaskCancelling) {
      OnTaskCanceled();
      return;
    }
    // Released before the failure shows: a scheduler pass may restart the task as soon as it
    // does, and a release after that would cancel the new transfer.
    if (release) ReleaseHandles();
    ChangeState(kTaskFailed, code);
  }
}

void CTask::OnAuthFail() {
  CTraceManager::Instance()->Trace(0, "CTask::OnAuthFail\n");
  UploadUrl url;
  {
    plat::CritSecLock g(lock_);
    url = parsed_;
  }
  manager_->RecordAuth(url.host, user_, password_, false);
  OnTaskFailed(e_TaskAuthFailed, true);
}

void CTask::OnTaskCanceled() {
  CTraceManager::Instance()->Trace(3, "CTask::OnTaskCanceled\n");
  ChangeState(kTaskIdle, 0);
  ReleaseHandles();
}

void CTask::ReleaseHandles() {
  plat::CritSecLock g(lock_);
  if (context_) context_->SignalCancel();
  context_.reset();
}

}  // namespace hoistway
