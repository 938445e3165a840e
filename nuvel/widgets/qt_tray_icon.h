#pragma once
// The tray icon on a Qt desktop: the notification area is a QSystemTrayIcon, whose signals
// become the callback codes of the tray logic, and the main window is a QWidget whose events
// the icon watches: minimising it goes into the tray, showing it brings it to the front. A
// notification area that appears later (or again) gets the icon back.
#include <QAbstractNativeEventFilter>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVector>
#include <memory>

#include "nuvel/widgets/tray_icon.h"

class QMenu;
class QWidget;

class ThTrayIcon : public QObject, public QAbstractNativeEventFilter, public ShellNotify, public TrayHost {
 public:
  ThTrayIcon(QWidget* mainForm, const QString& applicationTitle, const QIcon& applicationIcon);
  ~ThTrayIcon() override;

  TCustomhTrayIcon& Logic() { return *logic_; }
  void SetIcons(const QVector<QIcon>& icons);
  void SetPopupMenu(QMenu* menu) { menu_ = menu; }
  // True when the desktop has a notification area.
  static bool TrayAvailable();
  // Where the notification area shows the icon (empty when it does not).
  QRect Geometry() const { return tray_.geometry(); }

  // ShellNotify
  bool Notify(uint32_t message, const TNotifyIconData& data) override;
  // TrayHost
  void HideMainForm() override;
  void RestoreMainForm() override;
  bool HasPopupMenu() override { return menu_ != nullptr; }
  void PopupMenu(int x, int y) override;
  void SetAnimationTimer(bool on, uint32_t intervalMs) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The icon's clicks while a modal dialog is up, which the toolkit would drop.
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void OnActivated(QSystemTrayIcon::ActivationReason reason);
  void WatchTrayAvailability();
  void OpenPendingPopup();

  QPointer<QWidget> mainForm_;
  QPointer<QMenu> menu_;
  QSystemTrayIcon tray_;
  QIcon appIcon_;
  QVector<QIcon> icons_;
  QTimer animation_;
  QTimer balloonTimeout_;
  QTimer trayWatch_;
  bool trayWasAvailable_ = false;
  // A popup asked for while the application's deactivation is still to come.
  bool popupPending_ = false;
  QPoint pendingPopupAt_;
  QMetaObject::Connection pendingOnStateChange_;
  QMetaObject::Connection pendingOnFocusChange_;
  QTimer pendingPopupLimit_;
  // The last left press on the icon taken past a modal dialog (server time, ms), for double clicks.
  int inputOpcode_ = -1;  // the input extension's, once asked
  bool blockedPress_ = false;
  uint32_t blockedPressTime_ = 0;
  std::unique_ptr<TCustomhTrayIcon> logic_;
};
