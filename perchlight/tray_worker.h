#pragma once
// The tray's worker thread: requests copied by the window wait in its queue and are carried out
// in order. It shares with the window only what outlives both: the engine's entry and the
// window's handle, through which its balloons go.
#include <atomic>
#include <memory>

#include "perchlight/engine_link.h"
#include "perchlight/tray_requests.h"
#include "platform/message.h"

namespace perchlight {

inline constexpr plat::UINT kMsgRequest = 0x464, kMsgEndWorker = 0x465;
// A balloon for the window: lParam owns a Balloon.
inline constexpr plat::UINT kMsgBalloon = plat::WM_APP + 0x100;

struct Balloon {
  std::string text, title;  // GBK
  BalloonIcon icon = BalloonInformation;
};

// Balloons handed to the window's thread; dropped when the window is gone.
class WindowBalloons : public TrayServices {
 public:
  explicit WindowBalloons(plat::HWND window) : window_(window) {}
  void ShowBalloon(const std::string& text, const std::string& title, BalloonIcon icon) override;

 private:
  plat::HWND window_;
};

class TrayWorker {
 public:
  TrayWorker(const EngineLink& engine, plat::HWND window);
  ~TrayWorker();
  bool Running() const;
  // False when the worker is gone or already holds the most it queues.
  bool Post(TrayRequestCopy request);
  // Asks the worker to end after what is queued; waits up to `waitMs`.
  void Stop(unsigned waitMs);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace perchlight
