#pragma once
// Synchronisation objects under their Windows names: critical sections, events,
// mutexes, semaphores, waitable timers, and waits on one or several of them.
// Named events, mutexes and semaphores are shared with other processes of the same
// user and exist as long as some process holds a handle to them.
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/export.h"

namespace plat {

// A kernel object (event, mutex, semaphore, waitable timer, thread). Copies of a
// HANDLE share the object; the object goes away with the last copy.
class KernelObject;
using HANDLE = std::shared_ptr<KernelObject>;

// Drops this handle (other copies keep the object). FALSE for an empty handle.
PLATFORM_API BOOL CloseHandle(HANDLE& h);

// Per-thread last error, as set by the functions of this layer.
PLATFORM_API DWORD GetLastError();
PLATFORM_API void SetLastError(DWORD err);

// Error codes under their Windows spellings; macros (as in Windows), guarded so that
// another platform header may define the same values.
#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0L
#endif
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2L
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#ifndef ERROR_INVALID_HANDLE
#define ERROR_INVALID_HANDLE 6L
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif
#ifndef ERROR_ALREADY_EXISTS
#define ERROR_ALREADY_EXISTS 183L
#endif
#ifndef ERROR_NOT_OWNER
#define ERROR_NOT_OWNER 288L
#endif
#ifndef ERROR_TOO_MANY_POSTS
#define ERROR_TOO_MANY_POSTS 298L
#endif
#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif
#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444L
#endif
#ifndef ERROR_TIMEOUT
#define ERROR_TIMEOUT 1460L
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Wait results.
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080u;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080u;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Access rights (accepted and ignored: every handle has full access).
inline constexpr DWORD SYNCHRONIZE = 0x00100000u;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002u;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001u;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003u;
inline constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002u;

// ---- critical sections (re-entrant for the owning thread) ----
struct CRITICAL_SECTION {
  std::recursive_mutex m;
};
PLATFORM_API void InitializeCriticalSection(CRITICAL_SECTION* cs);
PLATFORM_API void DeleteCriticalSection(CRITICAL_SECTION* cs);
PLATFORM_API void EnterCriticalSection(CRITICAL_SECTION* cs);
PLATFORM_API BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
PLATFORM_API void LeaveCriticalSection(CRITICAL_SECTION* cs);

// ---- events ----
// A non-null `name` makes a named event; GetLastError() is ERROR_ALREADY_EXISTS when
// it existed already (the existing object is returned, its flags unchanged).
PLATFORM_API HANDLE CreateEvent(void* security, BOOL manualReset, BOOL initialState, const char* name);
// Fails (empty handle, ERROR_FILE_NOT_FOUND) when no live process holds the event.
PLATFORM_API HANDLE OpenEvent(DWORD access, BOOL inherit, const char* name);
PLATFORM_API BOOL SetEvent(const HANDLE& h);
PLATFORM_API BOOL ResetEvent(const HANDLE& h);

// ---- mutexes (re-entrant for the owning thread) ----
PLATFORM_API HANDLE CreateMutex(void* security, BOOL initialOwner, const char* name);
PLATFORM_API HANDLE OpenMutex(DWORD access, BOOL inherit, const char* name);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
PLATFORM_API BOOL ReleaseMutex(const HANDLE& h);

// ---- semaphores ----
PLATFORM_API HANDLE CreateSemaphore(void* security, LONG initialCount, LONG maximumCount, const char* name);
PLATFORM_API HANDLE OpenSemaphore(DWORD access, BOOL inherit, const char* name);
// FALSE with ERROR_TOO_MANY_POSTS when the count would pass the maximum.
PLATFORM_API BOOL ReleaseSemaphore(const HANDLE& h, LONG releaseCount, LONG* previousCount);

// ---- waitable timers (process-local) ----
PLATFORM_API HANDLE CreateWaitableTimer(void* security, BOOL manualReset, const char* name);
// `dueTime` in 100 ns units: negative is relative to now, positive an absolute wall
// time (FILETIME scale, since 1601). `periodMs` 0 is one-shot. The completion routine
// is not supported and must be null.
PLATFORM_API BOOL SetWaitableTimer(const HANDLE& h, const int64_t* dueTime, LONG periodMs,
                                   void* completionRoutine, void* arg, BOOL resume);
PLATFORM_API BOOL CancelWaitableTimer(const HANDLE& h);

// ---- waits ----
// Events, mutexes, semaphores, waitable timers and threads can be waited for.
PLATFORM_API DWORD WaitForSingleObject(const HANDLE& h, DWORD ms);
PLATFORM_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);

// Scope guard for a critical section.
class CritSecLock {
 public:
  explicit CritSecLock(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
  ~CritSecLock() { LeaveCriticalSection(&cs_); }
  CritSecLock(const CritSecLock&) = delete;
  CritSecLock& operator=(const CritSecLock&) = delete;

 private:
  CRITICAL_SECTION& cs_;
};

}  // namespace plat
