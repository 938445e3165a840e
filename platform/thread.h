#pragma once
// Threads: created running or suspended behind a start gate, joined with a time limit
// (WaitForSingleObject on the handle), stopped cooperatively. There is no way to kill
// a thread: one that does not stop in time is left to run on its own (StopThread), and
// whatever it uses must be kept alive through shared ownership.
#include <cstddef>
#include <functional>

#include "platform/clock.h"
#include "platform/export.h"
#include "platform/sync.h"

namespace plat {

using LPTHREAD_START_ROUTINE = DWORD (*)(void* param);

inline constexpr DWORD CREATE_SUSPENDED = 0x00000004u;
inline constexpr DWORD STILL_ACTIVE = 259;

inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// Starts `start(param)` on a new thread (`stackSize` is a hint; 0 takes the default).
// With CREATE_SUSPENDED the thread waits at its start gate until ResumeThread.
// The handle is signalled when the thread has ended.
PLATFORM_API HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, void* param,
                                 DWORD flags, DWORD* threadId);
// The same with a callable.
PLATFORM_API HANDLE CreateThread(std::function<DWORD()> body, DWORD flags = 0, DWORD* threadId = nullptr);

// Opens the start gate. Returns the previous suspend count (1 for a gated thread,
// 0 for a running one), or (DWORD)-1 for a handle that is not a thread.
PLATFORM_API DWORD ResumeThread(const HANDLE& thread);
// Only a thread that has not started yet can be held: returns the previous count then;
// a running thread cannot be suspended here and gives (DWORD)-1.
PLATFORM_API DWORD SuspendThread(const HANDLE& thread);

// STILL_ACTIVE while the thread runs, then the value its body returned.
PLATFORM_API BOOL GetExitCodeThread(const HANDLE& thread, DWORD* exitCode);

// Numeric id of the calling thread (unique among running threads of the system).
PLATFORM_API DWORD GetCurrentThreadId();
PLATFORM_API DWORD GetThreadId(const HANDLE& thread);

// Priorities are remembered, not applied (an unprivileged process may not raise them).
PLATFORM_API BOOL SetThreadPriority(const HANDLE& thread, int priority);
PLATFORM_API int GetThreadPriority(const HANDLE& thread);

// Cooperative stop: sets the thread's stop flag; the thread's body looks at it.
PLATFORM_API BOOL RequestThreadStop(const HANDLE& thread);
// The stop flag of the calling thread (false on threads not made by CreateThread).
PLATFORM_API bool ThreadStopRequested();
// The stop flag of a given thread.
PLATFORM_API bool ThreadStopRequested(const HANDLE& thread);

// Requests a stop, opens the start gate of a gated thread, and waits up to `ms` for the
// thread to end. TRUE when it ended; otherwise the thread is left running detached,
// a line naming it goes to the log, and FALSE is returned.
PLATFORM_API BOOL StopThread(const HANDLE& thread, DWORD ms);

}  // namespace plat
