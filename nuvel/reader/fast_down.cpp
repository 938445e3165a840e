/*
 * Drives one download through the outside library, with a message-only window as the channel's
 * handle. InitDownloader comes first, then the URL and target are set, then StartDownload passes
 * them on. Notices return as window messages, which Proc routes to the object.
 */
#include "nuvel/reader/fast_down.h"

#include "outside/tollgate/tollgate.h"
#include "platform/window_object.h"

namespace {
constexpr const char* kFastDownClass = "TFastDown";
}

TFastDown::TFastDown(bool flag) : flag_(flag) {
  // A static local registers the window class once, however many controls are made.
  static const bool registered = [] {
    plat::WNDCLASS wc;
    wc.lpfnWndProc = &TFastDown::Proc;
    wc.lpszClassName = kFastDownClass;
    return plat::RegisterClass(&wc) != 0;
  }();
  (void)registered;
  hwnd_ = plat::CreateWindowEx(0, kFastDownClass, nullptr, 0, 0, 0, 0, 0, plat::HWND_MESSAGE, nullptr,
                               nullptr, this);
}

TFastDown::~TFastDown() {
  // The channel is released while its window still exists.
  if (initialised_) FreeDowner(hwnd_);
  if (hwnd_) plat::DestroyWindow(hwnd_);
}

void TFastDown::InitDownloader() {
  initialised_ = true;
  InitializeDown(hwnd_, hwnd_, 0, flag_ ? -1 : 0);
}

bool TFastDown::StartDownload() { return StartDown(hwnd_, url_.c_str(), target_.c_str()) > 0; }

bool TFastDown::AbortDownload() { return AbortDown(hwnd_) > 0; }

void TFastDown::WMDownNotify(plat::WPARAM total, plat::LPARAM notice) {
  // Event 3 (started) carries nothing the reader uses; a total of 0 is still unknown.
  const int64_t size = static_cast<int64_t>(total);
  if ((notice & 0xFF) != kHttpEventProgress || !onProgress_ || size <= 0) return;
  // The low 8 bits name the event and the rest counts bytes: 1000 << 8 plus the event gives 1000
  // again.
  const int64_t done = static_cast<int64_t>(static_cast<uint64_t>(notice) >> 8);
  onProgress_(static_cast<int>(done * 100 / size), done, size);
}

plat::LRESULT TFastDown::Proc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM w, plat::LPARAM l) {
  if (plat::KeepWindowObject(hwnd, msg, l)) return TRUE;
  TFastDown* self = plat::WindowObject<TFastDown>(hwnd);
  if (self && msg == kHttpNotifyMessage) {
    self->WMDownNotify(w, l);
    return 0;
  }
  return plat::DefWindowProc(hwnd, msg, w, l);
}
