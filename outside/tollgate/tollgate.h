#pragma once
// The HTTP download library's interface as the reader links it. A channel is a window handle;
// progress goes to the notify window as message kHttpNotifyMessage, sent (not posted), so it
// arrives before anything the downloading thread posts after StartDown returns.
#include <cstdint>

#include "platform/message.h"

#if defined(TOLLGATE_API_BUILD)
#define TOLLGATE_API extern "C" __attribute__((visibility("default")))
#else
#define TOLLGATE_API extern "C"
#endif

inline constexpr plat::UINT kHttpNotifyMessage = 5555;
// lParam bits 0-7; bits 8-63 hold the bytes received so far, wParam the total (0 while unknown).
inline constexpr int kHttpEventStarted = 3;
inline constexpr int kHttpEventProgress = 4;

TOLLGATE_API void InitializeDown(plat::HWND channel, plat::HWND notify, int32_t reserved, int32_t flag);
// Greater than 0 when the file was written; blocks until the transfer ends.
TOLLGATE_API int32_t StartDown(plat::HWND channel, const char* url, const char* path);
TOLLGATE_API int32_t AbortDown(plat::HWND channel);
TOLLGATE_API void FreeDowner(plat::HWND channel);
TOLLGATE_API void UnRegisiterAllHttpNotifyWnd();
