#include "freshet/UpdateThread.h"

#include "freshet/ApplyLock.h"
#include "freshet/FreshetLog.h"
#include "freshet/ReaderControl.h"
#include "freshet/UpdateList.h"
#include "platform/thread.h"

namespace freshet {
namespace {

constexpr unsigned kSettleMs = 2500;
constexpr unsigned kLookIntervalMs = 500;
constexpr int kLooks = 5;
constexpr unsigned kAfterReaderEndMs = 3000;
constexpr unsigned kBeforeQuitMs = 500;

}  // namespace

TMyThread::TMyThread(std::shared_ptr<TUpdateContext> context) : context_(std::move(context)) {}

plat::HANDLE TMyThread::Start() {
  auto context = context_;
  return plat::CreateThread([context]() -> plat::DWORD {
    TMyThread(context).Execute();
    return 0;
  });
}

bool TMyThread::Stop(const std::shared_ptr<TUpdateContext>& context, const plat::HANDLE& thread,
                     unsigned ms) {
  plat::SetEvent(context->stopEvent);
  return plat::StopThread(thread, ms) != FALSE;
}

bool TMyThread::Pause(unsigned ms) const {
  return plat::WaitForSingleObject(context_->stopEvent, ms) == plat::WAIT_TIMEOUT;
}

bool TMyThread::WaitForReaderEnd() const {
  for (int looks = 0; IsReaderRunning(context_->programDir);) {
    if (!Pause(kLookIntervalMs)) return false;
    if (++looks == kLooks) {
      WriteLog("Update: the reader did not end, it is ended now");
      StopPaper(context_->programDir);
      break;
    }
  }
  return true;
}

void TMyThread::StartReaderUnlessRunning() const {
  // A reader started by hand meanwhile, or by another applier that finished first, is left
  // running: the end of an update never ends one, nor starts a second.
  if (!IsReaderRunning(context_->programDir)) StartReader(context_->programDir);
}

void TMyThread::Quit() const {
  if (!Pause(kBeforeQuitMs)) return;
  if (context_->quit) context_->quit();
}

void TMyThread::Execute() {
  // An update a crash or a kill cut short is never left half in; one that another applier is
  // still moving in is left to it until it is done.
  if (!RecoverInterruptedUpdate(context_->programDir, context_->stopEvent)) return;
  WriteLog("Update: waiting for the reader's hand-over");
  // One hand-over per run: after it the program quits, and a new run waits for the next one.
  const plat::HANDLE waits[2] = {context_->stopEvent, context_->paperEventDead};
  if (plat::WaitForMultipleObjects(2, waits, FALSE, plat::INFINITE) != plat::WAIT_OBJECT_0 + 1) return;
  WriteLog("Update: the reader handed over");
  if (!Pause(kSettleMs)) return;
  {
    // Whether there is still an update, the reader's end, the update and the reader's start, all
    // under the install's lock: an applier handed the same update as another that got there
    // first finds it applied and the reader that one started, which it must not end. The reader
    // is started as it was when the lock cannot be had.
    TApplyLock lock(context_->programDir);
    if (lock.Acquire(context_->stopEvent) == TApplyLock::Outcome::Stopped) return;
    if (!UpdateWaiting(context_->programDir)) {
      WriteLog(
          "Update: no update list to apply (applied already, or none was written); a running reader is left "
          "alone");
      StartReaderUnlessRunning();
    } else {
      if (!WaitForReaderEnd() || !Pause(kAfterReaderEndMs)) return;
      switch (ApplyUpdateList(context_->programDir, lock)) {
        case TApplyResult::Stopped:
          return;
        case TApplyResult::Unreadable:
          WriteLog("Update: the update list cannot be read; the reader is started again all the same");
          break;
        case TApplyResult::Failed:
          WriteLog("Update: not applied; the reader is started again as it was");
          break;
        case TApplyResult::Applied:
          WriteLog("Update: applied");
          break;
      }
      StartReaderUnlessRunning();
    }
  }
  Quit();
}

}  // namespace freshet
