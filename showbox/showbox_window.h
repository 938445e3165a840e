#pragma once
// Showbox: the stand-alone window around the player control. One instance owns the window; a
// later start hands its command line to it and ends.
#include <QWidget>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "platform/message.h"
#include "showbox/command_line.h"

namespace showbox {

inline constexpr const char* kMutexName = "RIVLO-MEDIAPLAY";
inline constexpr const char* kWindowClass = "RivloPlayWnd";
inline constexpr const char* kTitle = "Showbox";
inline constexpr const char* kControlProgId = "WAVELUMEN.WavelumenCtrl.1";
// Said when the control cannot be created (it was never registered): the window would stay black.
inline constexpr const char* kNoControlCaption = "提示";
inline constexpr const char* kNoControlText =
    "无法创建播放器控件，不能播放。\n请运行程序目录中的 register_controls 注册播放器控件后再试。";
inline constexpr int kWidth = 404;
inline constexpr int kHeight = 400;
// How long a second start looks for the first one's window.
inline constexpr uint32_t kFindWindowMs = 3000;
class CShowbox;

// The visible frame: its size, moves and close go to the platform window as its messages.
class TShowboxFrame : public QWidget {
 public:
  explicit TShowboxFrame(CShowbox& owner);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  CShowbox& owner_;
};

class CShowbox {
 public:
  CShowbox();
  ~CShowbox();
  CShowbox(const CShowbox&) = delete;
  CShowbox& operator=(const CShowbox&) = delete;

  // The main window, 404 x 400 centred on the desktop; false when it could not be made.
  bool Create(int desktopWidth, int desktopHeight);
  // The host over the client area, the control inside it, and the control's window looked up.
  // False when no control could be created.
  bool CreatePlayerControl();
  // Hands `text` to the control's PlayLoc.
  plat::HRESULT PlayUrl(const std::string& text);

  plat::HWND Window() const { return window_; }
  plat::HWND Host() const { return host_; }
  plat::HWND ControlWindow() const { return controlWindow_; }
  void SetControlWindow(plat::HWND window) { controlWindow_ = window; }
  TShowboxFrame* Frame() const { return frame_; }
  bool Destroyed() const { return destroyed_; }

  static plat::LRESULT ShowboxWndProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam,
                                      plat::LPARAM lParam);

 private:
  plat::LRESULT Handle(plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam);

  plat::HWND window_;
  plat::HWND host_;
  plat::HWND controlWindow_;
  TShowboxFrame* frame_ = nullptr;
  bool destroyed_ = false;
};

// A second start: sends the command line to the running window, looking for it up to
// `waitMs` (it may not have made its window yet). False when none was found.
bool PlayCommandLine(const std::string& commandLine, uint32_t waitMs = kFindWindowMs);

// The program: single instance, window, message loop; the exit code.
int RunShowbox(int argc, char** argv);

}  // namespace showbox
