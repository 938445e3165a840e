#pragma once
// A "GUI thread" for tests: a thread that runs a platform message loop around one window, so
// code written for the GUI thread is tested without a toolkit. Run a lambda on it, send or post
// to its window, stop it.
#include <functional>
#include <optional>
#include <type_traits>

#include "platform/message.h"
#include "platform/sync.h"

namespace morvex::test {

class GuiThread {
 public:
  // Called for every message of the window on the GUI thread; nullopt passes the message to
  // DefWindowProc.
  using Handler =
      std::function<std::optional<plat::LRESULT>(plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM)>;

  // `title` non-null makes the window findable with FindWindow (also from other processes);
  // otherwise it is a message-only window.
  explicit GuiThread(Handler handler = nullptr, const char* title = nullptr);
  ~GuiThread();
  GuiThread(const GuiThread&) = delete;
  GuiThread& operator=(const GuiThread&) = delete;

  plat::HWND Window() const { return hwnd_; }
  plat::DWORD ThreadId() const { return tid_; }
  const plat::HANDLE& Thread() const { return thread_; }

  // Runs `fn` on the GUI thread and waits for it (a sent message).
  void Run(const std::function<void()>& fn);
  template <class F>
  auto Call(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      Run(fn);
    } else {
      std::optional<R> out;
      Run([&] { out.emplace(fn()); });
      return std::move(*out);
    }
  }
  // Queues `fn` to run on the GUI thread's loop (a posted message); false when it is gone.
  bool Post(std::function<void()> fn);
  // Ends the loop and waits for the thread. Called by the destructor.
  void Stop();

  // The message used to carry lambdas; window handlers never see it.
  static constexpr plat::UINT kRunMessage = plat::WM_APP + 0x3F00;

 private:
  static plat::LRESULT Proc(plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM);
  plat::DWORD Loop(const char* title);

  Handler handler_;
  plat::HANDLE thread_;
  plat::HANDLE ready_;
  plat::HWND hwnd_;
  plat::DWORD tid_ = 0;
  bool stopped_ = false;
};

}  // namespace morvex::test
