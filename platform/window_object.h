#pragma once
// Window procedures that forward to an object of their window: the object's address goes to
// CreateWindowEx as the creation parameter and is kept in the window's GWLP_USERDATA.
#include <cstdint>

#include "platform/message.h"

namespace plat {

// On WM_NCCREATE keeps the creation parameter as the window's object and is true (the window
// procedure then returns TRUE); false for every other message.
inline bool KeepWindowObject(HWND hwnd, UINT msg, LPARAM lParam) {
  if (msg != WM_NCCREATE) return false;
  const auto* create = reinterpret_cast<const CREATESTRUCT*>(static_cast<uintptr_t>(lParam));
  SetWindowLongPtr(hwnd, GWLP_USERDATA,
                   static_cast<LONG_PTR>(reinterpret_cast<uintptr_t>(create->lpCreateParams)));
  return true;
}

// The object kept for the window, or null before WM_NCCREATE.
template <class T>
T* WindowObject(HWND hwnd) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(GetWindowLongPtr(hwnd, GWLP_USERDATA)));
}

}  // namespace plat
