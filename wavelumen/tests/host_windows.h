#pragma once
// A stand-alone host as the control sees it: a top-level frame and the host's window inside it.
#include "platform/message.h"

namespace wavelumen::test {

struct HostWindows {
  plat::HWND frame;
  plat::HWND host;

  HostWindows() {
    static const bool registered = [] {
      plat::WNDCLASS wc;
      wc.lpfnWndProc = [](plat::HWND h, plat::UINT m, plat::WPARAM w, plat::LPARAM l) {
        return plat::DefWindowProc(h, m, w, l);
      };
      wc.lpszClassName = kClass;
      return plat::RegisterClass(&wc) != 0;
    }();
    (void)registered;
    frame = plat::CreateWindowEx(0, kClass, "frame", 0, 0, 0, 0, 0, plat::HWND(), nullptr, nullptr, nullptr);
    host = plat::CreateWindowEx(0, kClass, "", 0, 0, 0, 0, 0, frame, nullptr, nullptr, nullptr);
  }
  ~HostWindows() {
    plat::DestroyWindow(host);
    plat::DestroyWindow(frame);
  }
  HostWindows(const HostWindows&) = delete;
  HostWindows& operator=(const HostWindows&) = delete;

  static constexpr const char* kClass = "WavelumenTestHost";
};

}  // namespace wavelumen::test
