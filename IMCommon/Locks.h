#pragma once
// Small locking helpers of the shared sources: a semaphore used as a mutex that any thread may
// release, and scope guards that release on every way out of a scope.
#include "platform/sync.h"

// A semaphore with the maximum count 65535. With the initial count 1 it is a mutex that any
// thread may release; it is not re-entrant (locking it twice on one thread waits forever).
// An inactive one never blocks.
class CSemaphoreMutex {
 public:
  explicit CSemaphoreMutex(bool active = true, long initialCount = 1);
  ~CSemaphoreMutex();
  CSemaphoreMutex(const CSemaphoreMutex&) = delete;
  CSemaphoreMutex& operator=(const CSemaphoreMutex&) = delete;

  void Lock();
  void Unlock();
  // Waits at most `ms`; true when taken (always true when inactive).
  bool TryLock(plat::DWORD ms);
  bool IsActive() const { return active_; }

  static constexpr long kMaxCount = 65535;

 private:
  bool active_;
  plat::HANDLE semaphore_;
};

class CSemaphoreGuard {
 public:
  explicit CSemaphoreGuard(CSemaphoreMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~CSemaphoreGuard() { mutex_.Unlock(); }
  CSemaphoreGuard(const CSemaphoreGuard&) = delete;
  CSemaphoreGuard& operator=(const CSemaphoreGuard&) = delete;

 private:
  CSemaphoreMutex& mutex_;
};

class CCriticalSectionGuard {
 public:
  explicit CCriticalSectionGuard(plat::CRITICAL_SECTION& cs) : cs_(cs) { plat::EnterCriticalSection(&cs_); }
  ~CCriticalSectionGuard() { plat::LeaveCriticalSection(&cs_); }
  CCriticalSectionGuard(const CCriticalSectionGuard&) = delete;
  CCriticalSectionGuard& operator=(const CCriticalSectionGuard&) = delete;

 private:
  plat::CRITICAL_SECTION& cs_;
};

// Waits without limit for a mutex handle (nothing for an empty handle) and releases it at the
// end of the scope.
class CMutexGuard {
 public:
  explicit CMutexGuard(const plat::HANDLE& mutex) : mutex_(mutex) {
    if (mutex_) {
      plat::DWORD r = plat::WaitForSingleObject(mutex_, plat::INFINITE);
      owned_ = r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED;
    }
  }
  ~CMutexGuard() {
    if (mutex_ && owned_) plat::ReleaseMutex(mutex_);
  }
  CMutexGuard(const CMutexGuard&) = delete;
  CMutexGuard& operator=(const CMutexGuard&) = delete;

 private:
  plat::HANDLE mutex_;
  bool owned_ = false;
};
