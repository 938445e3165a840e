/*
 * Takes and gives back one unit of a counting semaphore; every operation passes straight through
 * when the mutex is inactive or has no semaphore handle.
 */
#include "IMCommon/Locks.h"

CSemaphoreMutex::CSemaphoreMutex(bool active, long initialCount) : active_(active) {
  if (active_) semaphore_ = plat::CreateSemaphore(nullptr, initialCount, kMaxCount, nullptr);
}

CSemaphoreMutex::~CSemaphoreMutex() {
  if (semaphore_) plat::CloseHandle(semaphore_);
}

void CSemaphoreMutex::Lock() {
  if (active_ && semaphore_) plat::WaitForSingleObject(semaphore_, plat::INFINITE);
}

void CSemaphoreMutex::Unlock() {
  if (active_ && semaphore_) plat::ReleaseSemaphore(semaphore_, 1, nullptr);
}

bool CSemaphoreMutex::TryLock(plat::DWORD ms) {
  // With nothing to wait for, the lock counts as taken.
  if (!active_ || !semaphore_) return true;
  return plat::WaitForSingleObject(semaphore_, ms) == plat::WAIT_OBJECT_0;
}
