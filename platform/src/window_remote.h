#pragma once
// Windows of other processes: each process that has findable windows listens on
// "wnd-<pid>.sock" in the runtime folder; others find its windows and send to them there.
#include <cstdint>
#include <string>

#include "platform/message.h"

namespace plat::detail {

// Starts listening in the current runtime folder (once per folder).
void RemoteEnsureServer();

// Looks for a window of another process; on success the socket and the window's
// handle value in its own process.
bool RemoteFind(const char* className, const char* windowName, std::string* socketPath, uint64_t* remoteHwnd);

// Sends (or posts) to a window of another process. A WM_COPYDATA lParam is read as
// COPYDATASTRUCT and its bytes travel along. Runs messages sent to the calling thread
// while it waits. False (last error set) when the process is gone, the window is gone,
// the request is refused or `deadline` (clock ticks) passed.
bool RemoteSend(const std::string& socketPath, uint64_t remoteHwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                bool post, uint64_t deadline, LRESULT* result);

// Removes the window sockets in `dir` of processes that ended without removing them.
void RemoveDeadSockets(const std::string& dir);
// Once per process and folder: removes what processes that ended without a word left in the
// runtime folder, their window sockets and the named objects nobody holds any more.
void SweepRuntimeDir(const std::string& dir);

// Is the process behind the socket still there?
bool RemoteAlive(const std::string& socketPath);

// Local side, for the server: find a findable window of this process; run messages
// sent to the calling thread (a sender waiting on a socket keeps pumping).
HWND LocalFindWindow(const char* className, const char* windowName);
int RunSentMessagesOfCurrentThread();  // how many ran
// A window of this process that other processes may address.
bool IsLocalFindableWindow(HWND h);

}  // namespace plat::detail
