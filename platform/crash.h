#pragma once
// Crash records: the last-chance handler for hardware faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL),
// presented the way Win32 hands an unhandled exception to its filter. The filter runs inside a
// signal handler, on an alternate stack where one was set up: it may only do
// async-signal-safe work (write(2), no stdio, no malloc, no locks that the faulting thread
// could hold). After it returns, the fault goes on to whatever handled it before (the default
// action ends the process).
#include <cstddef>
#include <cstdint>

#include "platform/export.h"

namespace plat {

using DWORD = uint32_t;
using LONG = int32_t;

inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
inline constexpr DWORD EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025u;
inline constexpr DWORD EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008Cu;
inline constexpr DWORD EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008Du;
inline constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu;
inline constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008Fu;
inline constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u;
inline constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091u;
inline constexpr DWORD EXCEPTION_FLT_STACK_CHECK = 0xC0000092u;
inline constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093u;
inline constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
inline constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095u;
inline constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096u;
inline constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
inline constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006u;

inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
inline constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode = 0;
  DWORD ExceptionFlags = 0;
  EXCEPTION_RECORD* ExceptionRecord = nullptr;  // nested record, null at the end of the chain
  void* ExceptionAddress = nullptr;             // instruction that faulted
};

// The registers a crash record uses, x86-64 names.
struct CONTEXT {
  uint64_t Rip = 0;
  uint64_t Rsp = 0;
  uint64_t Rbp = 0;  // frame pointer: the frame chain starts here
};

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord = nullptr;
  CONTEXT* ContextRecord = nullptr;
};

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* pointers);

// Installs `filter` for the whole process (null removes it) and returns the previous one. The
// first call also gives the calling thread an alternate signal stack, so that a stack overflow
// on it is still recorded; other threads can call SetCrashStack for themselves.
PLATFORM_API LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Gives the calling thread an alternate signal stack of 1 MiB unless it has one that large.
// False when none could be set up.
PLATFORM_API bool SetCrashStack();

// Copies up to `size` bytes starting at `address` into `out`, stopping at the first byte that
// cannot be read, and returns how many were copied. Never faults; async-signal-safe.
PLATFORM_API size_t ReadOwnMemory(const void* address, void* out, size_t size);

// The exception code Win32 would report for a signal and its si_code (0 when there is none).
PLATFORM_API DWORD ExceptionCodeFromSignal(int signal, int code);

}  // namespace plat
