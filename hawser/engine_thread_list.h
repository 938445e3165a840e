#pragma once
// Every thread the engine starts is listed here, so that `terminal` can wait for all of them
// before the host unloads the library: once it is unmapped, no code of the engine may still run.
#include <cstddef>
#include <functional>

#include "platform/thread.h"

namespace hawser {

// CreateThread, and the thread is listed until it has ended.
plat::HANDLE StartEngineThread(std::function<plat::DWORD()> body, plat::DWORD* threadId = nullptr);

// Asks every listed thread to stop and waits up to `ms` in all for them to end; true when none
// is left. A thread that runs on keeps the library loaded for the rest of the process.
bool JoinEngineThreads(plat::DWORD ms);

// Listed threads that have not ended yet.
size_t RunningEngineThreads();

}  // namespace hawser
