#include "freshet/ApplyLock.h"

#include <filesystem>
#include <system_error>

#include "freshet/FreshetLog.h"
#include "platform/files.h"

namespace freshet {
namespace {

// The install's own name for the lock: the same folder reached by another spelling or through a
// link is the same install.
std::string LockName(const std::string& programDir) {
  std::string native;
  if (!plat::ResolveNativePath(programDir, native)) native = programDir;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(native, ec);
  return "FreshetApply " + (ec ? native : canonical.string());
}

}  // namespace

TApplyLock::TApplyLock(const std::string& programDir)
    : mutex_(plat::CreateMutex(nullptr, FALSE, LockName(programDir).c_str())) {}

TApplyLock::~TApplyLock() {
  if (held_) plat::ReleaseMutex(mutex_);
}

bool TApplyLock::Acquire(const plat::HANDLE& stop) {
  if (!mutex_) {
    WriteLog("Update: cannot make the lock of this install; nothing is applied");
    return false;
  }
  plat::DWORD result = plat::WaitForSingleObject(mutex_, 0);
  const bool waited = result == plat::WAIT_TIMEOUT;
  if (waited) {
    WriteLog("Update: another applier is at work on this install; waiting for it to finish");
    const plat::HANDLE waits[2] = {stop, mutex_};
    result = plat::WaitForMultipleObjects(2, waits, FALSE, plat::INFINITE);
    if (result == plat::WAIT_OBJECT_0) return false;
    if (result == plat::WAIT_OBJECT_0 + 1) result = plat::WAIT_OBJECT_0;
    if (result == plat::WAIT_ABANDONED_0 + 1) result = plat::WAIT_ABANDONED;
  }
  if (result == plat::WAIT_ABANDONED) {
    WriteLog("Update: the applier before ended without finishing");
  } else if (result != plat::WAIT_OBJECT_0) {
    WriteLog("Update: cannot take the lock of this install; nothing is applied");
    return false;
  } else if (waited) {
    WriteLog("Update: the other applier is done");
  }
  held_ = true;
  return true;
}

}  // namespace freshet
