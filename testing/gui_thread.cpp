/*
 * Runs a message loop on its own thread and carries functions to it as window messages. The
 * constructor returns only after Loop has tried to create the window and set the event, so callers
 * can use the handle at once. Proc runs the carried functions itself and offers other messages to
 * the handler first, then to DefWindowProc.
 */
#include "testing/gui_thread.h"

#include <memory>
#include <string>

#include "platform/thread.h"
#include "platform/window_object.h"

namespace morvex::test {

namespace {
constexpr const char* kClassName = "MorvexTestGuiThread";
}

GuiThread::GuiThread(Handler handler, const char* title) : handler_(std::move(handler)) {
  plat::WNDCLASS wc;
  wc.lpfnWndProc = &GuiThread::Proc;
  wc.lpszClassName = kClassName;
  plat::RegisterClass(&wc);  // fails harmlessly when an earlier harness registered it
  ready_ = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::string titleCopy = title ? title : "";
  // Keeps a null title apart from an empty one: only null makes a message-only window.
  bool hasTitle = title != nullptr;
  thread_ = plat::CreateThread(
      [this, titleCopy, hasTitle]() { return Loop(hasTitle ? titleCopy.c_str() : nullptr); }, 0, &tid_);
  plat::WaitForSingleObject(ready_, plat::INFINITE);
}

GuiThread::~GuiThread() { Stop(); }

plat::DWORD GuiThread::Loop(const char* title) {
  hwnd_ = plat::CreateWindowEx(0, kClassName, title, 0, 0, 0, 0, 0, title ? plat::HWND() : plat::HWND_MESSAGE,
                               nullptr, nullptr, this);
  plat::SetEvent(ready_);
  plat::MSG msg;
  while (plat::GetMessage(&msg, plat::HWND(), 0, 0) > 0) {
    plat::TranslateMessage(&msg);
    plat::DispatchMessage(&msg);
  }
  // A handler may have destroyed the window already.
  if (plat::IsWindow(hwnd_)) plat::DestroyWindow(hwnd_);
  return 0;
}

plat::LRESULT GuiThread::Proc(plat::HWND h, plat::UINT m, plat::WPARAM w, plat::LPARAM l) {
  if (plat::KeepWindowObject(h, m, l)) return TRUE;
  auto* self = plat::WindowObject<GuiThread>(h);
  if (m == kRunMessage) {
    auto* fn = reinterpret_cast<std::function<void()>*>(static_cast<uintptr_t>(l));
    if (w) {  // posted: the message owns the function
      std::unique_ptr<std::function<void()>> owned(fn);
      (*owned)();
    } else {
      (*fn)();
    }
    return 0;
  }
  if (self && self->handler_) {
    if (auto r = self->handler_(h, m, w, l)) return *r;
  }
  return plat::DefWindowProc(h, m, w, l);
}

void GuiThread::Run(const std::function<void()>& fn) {
  // The copy can live on this stack because SendMessage returns only after Proc has run it.
  auto copy = fn;
  plat::SendMessage(hwnd_, kRunMessage, 0, static_cast<plat::LPARAM>(reinterpret_cast<uintptr_t>(&copy)));
}

bool GuiThread::Post(std::function<void()> fn) {
  // The caller may return before the loop gets to the message, so the function lives on the heap;
  // Proc frees it, or this method does when posting fails.
  auto* heap = new std::function<void()>(std::move(fn));
  if (plat::PostMessage(hwnd_, kRunMessage, 1, static_cast<plat::LPARAM>(reinterpret_cast<uintptr_t>(heap))))
    return true;
  delete heap;
  return false;
}

void GuiThread::Stop() {
  // The destructor calls this again after an explicit Stop. Calling it on the GUI thread would
  // make that thread wait for itself.
  if (stopped_) return;
  stopped_ = true;
  if (!plat::PostThreadMessage(tid_, plat::WM_QUIT, 0, 0)) return;
  plat::WaitForSingleObject(thread_, plat::INFINITE);
}

}  // namespace morvex::test
