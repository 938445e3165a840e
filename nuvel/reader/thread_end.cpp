/*
 * Spends a single time budget over repeated waits, each given only the milliseconds the earlier
 * ones left.
 */
#include "nuvel/reader/thread_end.h"

#include "platform/clock.h"
#include "platform/message.h"
#include "platform/thread.h"

bool EndThreadWithin(plat::HANDLE& thread, plat::DWORD ms) {
  plat::RequestThreadStop(thread);
  const uint64_t start = plat::GetTickCount64();
  for (;;) {
    uint64_t spent = plat::GetTickCount64() - start;
    // With ms 500 and 620 spent, left becomes 0; without the test the unsigned difference would
    // wrap.
    plat::DWORD left = spent >= ms ? 0 : static_cast<plat::DWORD>(ms - spent);
    plat::DWORD r = plat::MsgWaitForMultipleObjects(1, &thread, FALSE, left, plat::QS_SENDMESSAGE);
    if (r == plat::WAIT_OBJECT_0) return true;
    if (r == plat::WAIT_OBJECT_0 + 1) continue;  // a sent message was answered
    break;
  }
  plat::StopThread(thread, 0);  // detaches it and logs
  return false;
}
