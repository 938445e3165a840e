/*
 * Turns messages sent to a hidden window into calls of a C++ function. The window's user data
 * holds the object's address: the constructor stores it once the window exists, Proc reads it back
 * for each message, and the destructor clears it before destroying the window.
 */
#include "nuvel/publishing/message_sink.h"

#include <mutex>

namespace publishing {

namespace {
constexpr const char* kSinkClass = "MorvexPublishingSink";
}

TMessageSink::TMessageSink(Handler handler) : handler_(std::move(handler)) {
  static std::once_flag registered;
  // A window class name can be registered only once in a process, however many sinks are made.
  std::call_once(registered, [] {
    plat::WNDCLASS wc;
    wc.lpfnWndProc = &TMessageSink::Proc;
    wc.lpszClassName = kSinkClass;
    plat::RegisterClass(&wc);
  });
  hwnd_ =
      plat::CreateWindowEx(0, kSinkClass, "", 0, 0, 0, 0, 0, plat::HWND_MESSAGE, nullptr, nullptr, nullptr);
  plat::SetWindowLongPtr(hwnd_, plat::GWLP_USERDATA, reinterpret_cast<plat::LONG_PTR>(this));
}

TMessageSink::~TMessageSink() {
  // Messages sent during DestroyWindow then find no object and go to DefWindowProc.
  plat::SetWindowLongPtr(hwnd_, plat::GWLP_USERDATA, 0);
  plat::DestroyWindow(hwnd_);
}

plat::LRESULT TMessageSink::Proc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM w, plat::LPARAM l) {
  auto* self = reinterpret_cast<TMessageSink*>(plat::GetWindowLongPtr(hwnd, plat::GWLP_USERDATA));
  if (self && self->handler_) {
    if (const auto r = self->handler_(msg, w, l)) return *r;
  }
  return plat::DefWindowProc(hwnd, msg, w, l);
}

}  // namespace publishing
