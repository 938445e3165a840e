#pragma once
// The Qt side of the tray window: the notification-area icon (online and offline pictures, tip,
// balloons) and the popup menu drawn from the plain menu. Lives on the UI thread only; clicks
// come back to the window as its callback message, menu choices as WM_COMMAND.
#include <functional>
#include <memory>
#include <string>

#include "perchlight/tray_menu.h"
#include "perchlight/tray_requests.h"
#include "platform/message.h"

namespace perchlight {

// Window messages the platform layer has no use for itself.
inline constexpr plat::UINT kWmCommand = 0x0111, kWmSysCommand = 0x0112;
inline constexpr plat::WPARAM kScClose = 0xF060;
// The icon's callback: lParam 514 (left button up) or 517 (right button up).
inline constexpr plat::UINT kTrayCallbackMessageId = 0x8064;

class TrayUi {
 public:
  explicit TrayUi(plat::HWND window);
  ~TrayUi();
  // Adds the icon when the desktop has a notification area; false when it has none.
  bool AddIcon();
  bool IconShown() const;
  void RemoveIcon();
  void SetOnline(bool online);
  // Texts in GBK; the text is cut to 254 bytes and the title to 62, whole characters.
  void ShowBalloon(const std::string& text, const std::string& title, BalloonIcon icon);
  // Pops the menu up at the cursor; `build` makes its items each time it opens.
  void PopupMenu(std::function<TrayMenu()> build);
  void CloseMenu();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace perchlight
