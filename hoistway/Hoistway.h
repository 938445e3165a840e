#pragma once
// The uploader's interface: five plain C functions. InitUploader comes first; after
// UnInitUploader the others wait for the next InitUploader.
#include "hoistway/export.h"
#include "platform/message.h"

extern "C" {

// Starts the uploader; every task state change is then posted to `notifyWindow` as message
// 10025 (wParam = task id << 16 | state, lParam = percent, failure code or 0). Returns 1.
HOISTWAY_API int InitUploader(plat::HWND notifyWindow);
// Cancels what runs, waits for it and ends the uploader. Returns 1.
HOISTWAY_API int UnInitUploader();
// Queues an upload of `localFile` to `url` ("http://..." or "morvextp://..."); returns its id.
HOISTWAY_API int AddUploadTask(const char* localFile, const char* url, const char* user,
                               const char* password);
// 0 for an unknown id, else 1.
HOISTWAY_API int CancelTask(int id);
// 0 for an unknown id or a running task; else the task is removed and 1 returned.
HOISTWAY_API int DeleteTask(int id);
}
