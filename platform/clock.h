#pragma once
// Time for the whole process: tick count, wall time, local time, Sleep.
// Every time-out in the platform layer is measured on this one clock, so a test
// that installs the virtual clock moves all of them at once.
#include <cstdint>

#include "platform/export.h"

namespace plat {

// Scalar types under their Windows names. Redeclaring an identical alias is legal,
// so other platform headers may repeat these lines.
using DWORD = uint32_t;
using UINT = uint32_t;
using BOOL = int;
using WORD = uint16_t;
using BYTE = uint8_t;
using LONG = int32_t;

// Wait forever.
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Milliseconds since an arbitrary start; wraps at 2^32 like the Windows tick count.
PLATFORM_API uint32_t GetTickCount();
PLATFORM_API uint64_t GetTickCount64();
// The same tick count read from the kernel's last timer tick: a few nanoseconds instead of tens,
// never ahead of GetTickCount and at most a few milliseconds behind it. For hot paths that
// only bucket time (rate meters); the virtual clock is honoured as by GetTickCount.
PLATFORM_API uint32_t GetCoarseTickCount();

// Wrap-aware difference: how many milliseconds lie between `earlier` and `later`.
inline uint32_t TickDiff(uint32_t later, uint32_t earlier) { return later - earlier; }

// Blocks the calling thread for `ms` milliseconds of clock time (0 just yields).
PLATFORM_API void Sleep(DWORD ms);

struct SYSTEMTIME {
  WORD wYear = 0;
  WORD wMonth = 0;      // 1..12
  WORD wDayOfWeek = 0;  // 0 = Sunday
  WORD wDay = 0;        // 1..31
  WORD wHour = 0;
  WORD wMinute = 0;
  WORD wSecond = 0;
  WORD wMilliseconds = 0;
};

// Wall time broken down, in UTC and in the local time zone.
PLATFORM_API void GetSystemTime(SYSTEMTIME* st);
PLATFORM_API void GetLocalTime(SYSTEMTIME* st);

// Wall time as milliseconds since 1970-01-01 UTC, and as whole seconds (what time() gives).
PLATFORM_API int64_t GetWallTimeMs();
PLATFORM_API int64_t GetUnixTime();

// The replaceable clock. While installed, the tick count and wall time stand still
// unless the test moves them; every timed wait in the platform layer (Sleep, object
// waits, message waits, timers, cross-process time-outs) wakes when the time is moved
// and re-checks its deadline. Install before starting threads that wait, uninstall
// after they are gone.
class PLATFORM_API VirtualClock {
 public:
  // `startTick` is the first GetTickCount64 value (start near 2^32 to test the wrap);
  // `wallStartMs` the wall time (ms since 1970 UTC) at that tick.
  static void Install(uint64_t startTick = 1000, int64_t wallStartMs = 1700000000000);
  static void Uninstall();
  static bool Installed();
  // Moves time forward by `ms` and wakes every timed wait.
  static void Advance(uint64_t ms);
  // The earliest deadline any thread is waiting for right now, if any.
  static bool NextDeadline(uint64_t* tick);
  // Moves time to the earliest pending deadline (no move when there is none, or
  // it lies beyond `limitMs` from now). Returns whether time moved.
  static bool AdvanceToNextDeadline(uint64_t limitMs = UINT64_MAX);
  // Number of threads currently blocked in a timed platform wait; lets a test wait
  // until the code under test has reached its wait before advancing.
  static int TimedWaiters();
};

}  // namespace plat
