#pragma once
// The update applier's main window, never shown: the one-second timer that checks the settings
// file and registers the hot key, the hot key that toggles the reader, and the update thread.
#include <memory>

#include "freshet/UpdateThread.h"
#include "platform/message.h"
#include "platform/sync.h"

namespace freshet {

// The message box text when the settings file is missing.
inline constexpr const char* kConfigErrorText = "程序配置严重错误,将退出!";
inline constexpr const char* kApplicationTitle = "Freshet";
inline constexpr int kHotKeyId = 1;
inline constexpr unsigned kTimerId = 1;
inline constexpr unsigned kTimerMs = 1000;

class TForm1 {
 public:
  TForm1() = default;
  ~TForm1();  // FormDestroy
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Window, timer, the event "PaperEventDead" and the update thread; false when the window or
  // the event cannot be made.
  bool FormCreate();
  void Timer1Timer();
  void OnHotKey(plat::WPARAM id);

  plat::HWND Handle() const { return handle_; }
  // 0, or 1 when the program ended for a missing settings file.
  int ExitCode() const { return exitCode_; }

 private:
  static plat::LRESULT WndProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam);
  void FormDestroy();

  plat::HWND handle_;
  bool timerOn_ = false;
  bool hotKeyRegistered_ = false;
  bool refusalLogged_ = false;
  bool unreadableLogged_ = false;
  bool destroyed_ = false;
  int exitCode_ = 0;
  std::shared_ptr<TUpdateContext> update_;
  plat::HANDLE thread_;
};

// The program: the main window and its message loop until the program ends; the exit code.
int RunFreshet();

}  // namespace freshet
