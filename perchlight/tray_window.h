#pragma once
// The tray window "rvmorvex" on a UI thread of its own: the notification-area icon, balloons,
// the status tick, the menu, and the requests of other processes (WM_COPYDATA). The UI thread
// makes the Qt application, so Qt runs on it and on no other thread.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "perchlight/engine_link.h"
#include "perchlight/tray_worker.h"
#include "platform/message.h"

namespace perchlight {

inline constexpr const char* kTrayWindowName = "rvmorvex";
inline constexpr const char* kLoaderWindowName = "rvmorvexloader";
inline constexpr uintptr_t kStatusTimer = 275;
inline constexpr plat::UINT kStatusIntervalMs = 3000;

class ProgressRegistry;
// The progress dialogs of the tray's UI thread, for code that runs there (null elsewhere).
ProgressRegistry* UiProgress();

class TrayWindow : public TrayServices {
 public:
  explicit TrayWindow(const EngineLink& engine);
  ~TrayWindow();
  // Starts the UI thread and returns once its window exists (or its start failed); false when
  // no window came up within 5 s.
  bool Start();
  // Ends a UI thread that still runs and waits up to `waitMs` for it.
  void End(unsigned waitMs);
  plat::HWND Window() const;
  TrayServices& Balloons() { return *this; }
  // Posted to the UI thread; dropped when the window is gone.
  void ShowBalloon(const std::string& text, const std::string& title, BalloonIcon icon) override;

 private:
  void Run();

  const EngineLink& engine_;
  std::thread thread_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false, ended_ = false;
  plat::HWND window_;
  plat::DWORD threadId_ = 0;
};

}  // namespace perchlight
