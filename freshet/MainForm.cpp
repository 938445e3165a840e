/*
 * Runs the applier around a message-only window: RunFreshet creates the form and dispatches
 * messages until WM_QUIT. WndProc sends timer ticks to Timer1Timer, which retries the hot key
 * until it is registered, and key presses to OnHotKey, which toggles the reader. The update thread
 * is given the shared TUpdateContext, whose quit callback ends the loop by posting WM_QUIT.
 */
#include "freshet/MainForm.h"

#include "freshet/FreshetLog.h"
#include "freshet/HotKeyChoice.h"
#include "freshet/MessageDialog.h"
#include "freshet/ReaderControl.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/hotkey.h"
#include "platform/thread.h"
#include "platform/window_object.h"

namespace freshet {
namespace {

constexpr const char* kWindowClass = "TFreshetForm";
constexpr unsigned kThreadStopMs = 1000;

}  // namespace

plat::LRESULT TForm1::WndProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam) {
  if (plat::KeepWindowObject(hwnd, msg, lParam)) return 1;
  auto* form = plat::WindowObject<TForm1>(hwnd);
  // Null while no form is tied to the window; such messages get the default handling.
  if (form) {
    if (msg == plat::WM_TIMER && wParam == kTimerId) {
      form->Timer1Timer();
      return 0;
    }
    if (msg == plat::WM_HOTKEY) {
      form->OnHotKey(wParam);
      return 0;
    }
  }
  return plat::DefWindowProc(hwnd, msg, wParam, lParam);
}

bool TForm1::FormCreate() {
  OpenLog();
  static const bool classRegistered = [] {
    plat::WNDCLASS wc;
    wc.lpszClassName = kWindowClass;
    wc.lpfnWndProc = &TForm1::WndProc;
    return plat::RegisterClass(&wc) != 0;
  }();
  if (!classRegistered) return false;
  handle_ = plat::CreateWindowEx(0, kWindowClass, kApplicationTitle, 0, 0, 0, 0, 0, plat::HWND_MESSAGE,
                                 nullptr, nullptr, this);
  if (!handle_) return false;
  timerOn_ = plat::SetTimer(handle_, kTimerId, kTimerMs, nullptr) != 0;

  update_ = std::make_shared<TUpdateContext>();
  update_->programDir = plat::GetProgramDir();
  update_->paperEventDead = plat::CreateEvent(nullptr, FALSE, FALSE, kPaperEventName);
  // Manual-reset, unlike the event above: once signalled it stays so for every later wait.
  update_->stopEvent = plat::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (!update_->paperEventDead || !update_->stopEvent) {
    WriteLog("Cannot create the event PaperEventDead");
    return false;
  }
  const plat::HWND window = handle_;
  // Holds the window handle by value, not the form, so the callback does not depend on the form's
  // lifetime. It is set before the thread starts, as are both events.
  update_->quit = [window] { plat::PostMessage(window, plat::WM_QUIT, 0, 0); };
  thread_ = TMyThread(update_).Start();
  return true;
}

void TForm1::Timer1Timer() {
  const std::string ini = plat::GetProgramDir() + "Morvex.ini";
  if (!plat::FileExists(ini)) {
    // Stopped before the message box, which blocks: a tick handled meanwhile would find the file
    // still missing and open another.
    plat::KillTimer(handle_, kTimerId);
    timerOn_ = false;
    // The log takes the system code page, the message box UTF-8, hence the conversion here only.
    WriteLog(plat::Utf8ToGbkLossy(kConfigErrorText));
    ShowErrorMessage(kApplicationTitle, kConfigErrorText);
    exitCode_ = 1;
    plat::PostMessage(handle_, plat::WM_QUIT, 0, 0);
    return;
  }
  KeyDealU::THotKeyTable table;
  LoadKeyboardHotKeys(table, ini, [this](const std::string& name, const std::string& text) {
    // Each tick reads the settings again, so without the flag a bad text would be logged every
    // second while the registration is refused.
    if (name != "CLOSE_OPEN" || unreadableLogged_) return;
    unreadableLogged_ = true;
    WriteLog("KEYBOARD " + name + "=" + text + " is not a shortcut; Alt+F9 is used");
  });
  const THotKeyChoice key = ChooseCloseOpenHotKey(table);
  // Refused (held by another program, or no display yet): the next tick tries again.
  if (plat::RegisterHotKey(handle_, kHotKeyId, key.modifiers, key.vk)) {
    hotKeyRegistered_ = true;
    // No tick follows, so a key changed in the settings later is not picked up by this form.
    plat::KillTimer(handle_, kTimerId);
    timerOn_ = false;
    WriteLog("Hot key registered");
  } else if (!refusalLogged_) {
    refusalLogged_ = true;
    WriteLog("Hot key refused (held by another program, or no X display); retrying every second");
  }
}

void TForm1::OnHotKey(plat::WPARAM id) {
  if (id == kHotKeyId) StartPaper(plat::GetProgramDir());
}

void TForm1::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // The hot key and the timer belong to the window, so they go before it does; the log closes
  // last.
  if (hotKeyRegistered_) plat::UnregisterHotKey(handle_, kHotKeyId);
  if (timerOn_) plat::KillTimer(handle_, kTimerId);
  if (update_ && thread_) TMyThread::Stop(update_, thread_, kThreadStopMs);
  update_.reset();  // closes the event, unless a thread that did not stop still holds it
  if (handle_) plat::DestroyWindow(handle_);
  CloseLog();
}

TForm1::~TForm1() { FormDestroy(); }

int RunFreshet() {
  TForm1 form;
  // On failure the form's destructor releases whatever FormCreate had already made.
  if (!form.FormCreate()) return 1;
  plat::MSG msg;
  while (plat::GetMessage(&msg, plat::HWND(), 0, 0) > 0) {
    plat::TranslateMessage(&msg);
    plat::DispatchMessage(&msg);
  }
  return form.ExitCode();
}

}  // namespace freshet
