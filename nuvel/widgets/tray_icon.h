#pragma once
// The tray icon's logic: the notification record, its texts and limits, animation, balloons
// and the callback codes of clicks and balloons. The notification area is reached through
// ShellNotify (the Qt backend is a QSystemTrayIcon; tests use a recorder); what the icon
// does to the main window goes through TrayHost.
#include <cstdint>
#include <functional>
#include <string>

inline constexpr uint32_t NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2;
inline constexpr uint32_t NIF_MESSAGE = 0x1, NIF_ICON = 0x2, NIF_TIP = 0x4, NIF_INFO = 0x10;
inline constexpr uint32_t kTrayCallbackMessage = 1025;
inline constexpr size_t kTipChars = 127, kBalloonTextChars = 255, kBalloonTitleChars = 63;

enum TBalloonFlags { bfNone, bfInfo, bfWarning, bfError };

// The record handed to the notification area. Texts are UTF-16, cut to their limits.
struct TNotifyIconData {
  uint32_t flags = NIF_MESSAGE | NIF_ICON;
  uint32_t callbackMessage = kTrayCallbackMessage;
  int icon = -1;  // index into the icon list; -1 the default (application) icon
  std::u16string tip;
  std::u16string info;
  std::u16string infoTitle;
  uint32_t timeout = 3000;
  uint32_t infoFlags = 0;
};

class ShellNotify {
 public:
  virtual ~ShellNotify() = default;
  // False when there is no notification area (or it refused).
  virtual bool Notify(uint32_t message, const TNotifyIconData& data) = 0;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual void HideMainForm() = 0;
  virtual void RestoreMainForm() = 0;
  virtual bool HasPopupMenu() = 0;
  virtual void PopupMenu(int x, int y) = 0;
  // The animation timer on or off, with its interval.
  virtual void SetAnimationTimer(bool on, uint32_t intervalMs) = 0;
};

class TCustomhTrayIcon {
 public:
  TCustomhTrayIcon(ShellNotify* shell, TrayHost* host, const std::u16string& applicationTitle);
  ~TCustomhTrayIcon();

  // False when the notification area took no icon: Visible stays false, nothing is thrown.
  bool SetVisible(bool visible);
  bool Visible() const { return visible_; }
  void SetIconCount(int count);  // the icon list; 0 for none
  void SetIconIndex(int index);
  int IconIndex() const { return iconIndex_; }
  int CurrentIcon() const { return data_.icon; }
  void SetHint(const std::u16string& hint);
  void SetBalloonHint(const std::u16string& text);
  void SetBalloonTitle(const std::u16string& title);
  void SetBalloonFlags(TBalloonFlags flags) { balloonFlags_ = flags; }
  void SetBalloonTimeout(uint32_t ms) { data_.timeout = ms; }
  // Shows the balloon once.
  bool ShowBalloonHint();
  void SetAnimate(bool on);
  bool Animate() const { return animate_; }
  void SetAnimateInterval(uint32_t ms);
  // The animation timer's tick.
  void AnimateTimer();
  const TNotifyIconData& Data() const { return data_; }

  bool RestoreDBClick = true;
  bool LeftPopup = false;
  bool MinimizeToTray = false;
  bool StartupToTray = false;

  // After the owner form was built: whether it is shown (not StartupToTray, then OnStartup
  // may change it); when not, it goes into the tray at once.
  bool Loaded();
  // The notification area was (re)created: the icon is added again when it is to be visible.
  void TaskbarCreated();
  // The desktop session ends: the icon leaves the notification area and stays out of it
  // (no animation step or re-created tray brings it back).
  void EndSession();
  // The application (not the form's own button) was minimised: into the tray when
  // MinimizeToTray is set and there is a tray; true when it went there.
  bool ApplicationMinimized();

  // A callback of the notification area: `code` is the mouse or balloon message (512-521,
  // 1026-1029), x and y the cursor's screen position.
  void HandleCallback(uint32_t code, int x, int y);
  // The owner window is being minimised; true when it went into the tray instead.
  bool MinimizeRequested();

  std::function<void()> OnClick, OnDblClick, OnAnimate, OnMinimizeToTray, OnBalloonHintShow,
      OnBalloonHintHide, OnBalloonHintTimeout, OnBalloonHintClick;
  enum MouseButton { mbLeft, mbRight, mbMiddle };
  std::function<void(MouseButton, int x, int y)> OnMouseDown, OnMouseUp;
  std::function<void(int x, int y)> OnMouseMove;
  std::function<void(bool& showMainForm)> OnStartup;

 private:
  void RefreshIcon();
  void UseDefaultIcon();
  // Hides the form into the tray; false (nothing hidden) when no tray takes the icon.
  bool DoMinimizeToTray();
  bool AddIcon();

  ShellNotify* shell_;
  TrayHost* host_;
  TNotifyIconData data_;
  bool visible_ = false;
  bool wantVisible_ = false;  // the Visible property as set, also while no tray exists
  bool animate_ = false;
  uint32_t animateInterval_ = 1000;
  int iconCount_ = 0;
  int iconIndex_ = 0;
  int staticIcon_ = -1;  // the Icon property: a copy of the animated icon once animation stops
  std::u16string hint_, balloonHint_, balloonTitle_;
  TBalloonFlags balloonFlags_ = bfNone;
  bool leftDown_ = false;
};
