#pragma once
// Ending a helper thread at shutdown: the thread is asked to stop and waited for while the
// GUI thread goes on answering the messages it is sent (a thread blocked in SendMessage to
// the GUI gets its answer and can end). One that has not ended in time is left running
// detached; whatever it uses must stay alive (the caller keeps its library loaded).
#include "platform/sync.h"

// True when the thread ended within `ms`.
bool EndThreadWithin(plat::HANDLE& thread, plat::DWORD ms);
