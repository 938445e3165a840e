#include "nuvel/widgets/qt_tray_icon.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QStyleHints>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <cstring>

namespace {
// How often the desktop is asked whether a notification area exists (none reports its
// arrival to a QSystemTrayIcon that is not shown).
constexpr int kTrayWatchMs = 2000;
// The longest a popup waits for the application's deactivation: the X11 backend reports it
// some 400 ms after the focus left; a desktop that never does still gets its menu.
constexpr int kPendingPopupLimitMs = 1000;
}  // namespace

ThTrayIcon::ThTrayIcon(QWidget* mainForm, const QString& applicationTitle, const QIcon& applicationIcon)
    : mainForm_(mainForm), appIcon_(applicationIcon) {
  logic_ = std::make_unique<TCustomhTrayIcon>(this, this, applicationTitle.toStdU16String());
  connect(&tray_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason r) { OnActivated(r); });
  connect(&tray_, &QSystemTrayIcon::messageClicked, this, [this] {
    balloonTimeout_.stop();
    QPoint p = QCursor::pos();
    logic_->HandleCallback(1029, p.x(), p.y());
  });
  pendingPopupLimit_.setSingleShot(true);
  connect(&pendingPopupLimit_, &QTimer::timeout, this, [this] { OpenPendingPopup(); });
  connect(&animation_, &QTimer::timeout, this, [this] { logic_->AnimateTimer(); });
  balloonTimeout_.setSingleShot(true);
  connect(&balloonTimeout_, &QTimer::timeout, this, [this] {
    QPoint p = QCursor::pos();
    logic_->HandleCallback(1028, p.x(), p.y());
  });
  if (mainForm_) mainForm_->installEventFilter(this);
  // The session manager's query (commitDataRequest) is never refused, so it needs no
  // handler; when the session ends Qt quits the application, and the icon must not outlive
  // it in a notification area that may stay up.
  if (QCoreApplication::instance())
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
      trayWatch_.stop();
      logic_->EndSession();
    });
  WatchTrayAvailability();
  if (QCoreApplication::instance()) QCoreApplication::instance()->installNativeEventFilter(this);
}

ThTrayIcon::~ThTrayIcon() {
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  if (mainForm_) mainForm_->removeEventFilter(this);
  logic_.reset();
}

void ThTrayIcon::WatchTrayAvailability() {
  trayWasAvailable_ = TrayAvailable();
  connect(&trayWatch_, &QTimer::timeout, this, [this] {
    bool available = TrayAvailable();
    if (available && !trayWasAvailable_) logic_->TaskbarCreated();
    trayWasAvailable_ = available;
  });
  trayWatch_.start(kTrayWatchMs);
}

bool ThTrayIcon::eventFilter(QObject* watched, QEvent* event) {
  if (watched != mainForm_) return QObject::eventFilter(watched, event);
  if (event->type() == QEvent::WindowStateChange && mainForm_->isMinimized()) {
    // The form's own minimise: into the tray when that is asked for and possible. Decided
    // after the minimise completed (showMinimized shows the window after this event).
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!mainForm_ || !mainForm_->isMinimized() || !logic_->MinimizeRequested()) return;
          mainForm_->setWindowState(mainForm_->windowState() & ~Qt::WindowMinimized);
          mainForm_->hide();
        },
        Qt::QueuedConnection);
  } else if (event->type() == QEvent::Show && !mainForm_->isMinimized()) {
    mainForm_->raise();
    mainForm_->activateWindow();
  }
  return QObject::eventFilter(watched, event);
}

namespace {

// The X input extension's major opcode on the display, 0 when it has none (or there is no X).
uint8_t InputExtensionOpcode() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return 0;
  static constexpr char kName[] = "XInputExtension";
  xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
      connection, xcb_query_extension(connection, sizeof kName - 1, kName), nullptr);
  const uint8_t opcode = reply && reply->present ? reply->major_opcode : 0;
  std::free(reply);
  return opcode;
}

template <typename T>
T Field(const void* event, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(event) + offset, sizeof value);
  return value;
}

}  // namespace

bool ThTrayIcon::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) {
  // An application-modal dialog blocks every other window of the program, the icon's in an
  // XEmbed notification area too: its menu (退出 among it) must stay in reach, so its presses
  // are taken here, before the toolkit drops them. Without a modal dialog the toolkit's own
  // handling stands.
  if (eventType != "xcb_generic_event_t" || !QApplication::activeModalWidget() || !tray_.isVisible())
    return false;
  // The pointer's presses come as the input extension's device events: a generic event whose
  // first 32 bytes hold the extension, the kind (4 press, 5 release), the server time, the
  // button and the window.
  constexpr uint8_t kGenericEvent = 35;
  constexpr uint16_t kButtonPress = 4, kButtonRelease = 5;
  if ((Field<uint8_t>(message, 0) & 0x7F) != kGenericEvent) return false;
  if (inputOpcode_ < 0) inputOpcode_ = InputExtensionOpcode();
  const uint16_t kind = Field<uint16_t>(message, 8);
  if (inputOpcode_ == 0 || Field<uint8_t>(message, 1) != inputOpcode_ ||
      (kind != kButtonPress && kind != kButtonRelease))
    return false;
  const QWidget* on = QWidget::find(static_cast<WId>(Field<uint32_t>(message, 24)));
  // The icon's own window (a program may show more than one icon).
  if (!on || !on->inherits("QSystemTrayIconSys") ||
      QRect(on->mapToGlobal(QPoint(0, 0)), on->size()) != tray_.geometry())
    return false;
  if (kind == kButtonRelease) return true;
  const uint32_t time = Field<uint32_t>(message, 12);
  switch (Field<uint32_t>(message, 16)) {
    case 1: {
      const auto interval = static_cast<uint32_t>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
      const bool twice = blockedPress_ && time - blockedPressTime_ <= interval;
      blockedPress_ = !twice;
      blockedPressTime_ = time;
      OnActivated(twice ? QSystemTrayIcon::DoubleClick : QSystemTrayIcon::Trigger);
      break;
    }
    case 2:
      OnActivated(QSystemTrayIcon::MiddleClick);
      break;
    case 3:
      OnActivated(QSystemTrayIcon::Context);
      break;
    default:
      break;
  }
  return true;
}

bool ThTrayIcon::TrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void ThTrayIcon::SetIcons(const QVector<QIcon>& icons) {
  icons_ = icons;
  logic_->SetIconCount(icons.size());
}

bool ThTrayIcon::Notify(uint32_t message, const TNotifyIconData& data) {
  if (message == NIM_DELETE) {
    tray_.hide();
    return true;
  }
  if (message == NIM_ADD && !TrayAvailable()) return false;
  tray_.setIcon(data.icon >= 0 && data.icon < icons_.size() ? icons_[data.icon] : appIcon_);
  tray_.setToolTip((data.flags & NIF_TIP) ? QString::fromStdU16String(data.tip) : QString());
  if (message == NIM_ADD) tray_.show();
  if ((data.flags & NIF_INFO) && tray_.isVisible()) {
    static const QSystemTrayIcon::MessageIcon kIcons[] = {
        QSystemTrayIcon::NoIcon, QSystemTrayIcon::Information, QSystemTrayIcon::Warning,
        QSystemTrayIcon::Critical};
    tray_.showMessage(QString::fromStdU16String(data.infoTitle), QString::fromStdU16String(data.info),
                      kIcons[data.infoFlags & 3], static_cast<int>(data.timeout));
    balloonTimeout_.start(static_cast<int>(data.timeout));
    QPoint p = QCursor::pos();
    QTimer::singleShot(0, this, [this, p] { logic_->HandleCallback(1026, p.x(), p.y()); });
  }
  return true;
}

void ThTrayIcon::HideMainForm() {
  if (mainForm_) mainForm_->hide();
}

void ThTrayIcon::RestoreMainForm() {
  if (!mainForm_) return;
  if (mainForm_->isMinimized()) mainForm_->showNormal();
  mainForm_->show();
  mainForm_->raise();
  mainForm_->activateWindow();
}

void ThTrayIcon::PopupMenu(int x, int y) {
  if (!menu_) return;
  if (mainForm_) mainForm_->activateWindow();
  // The focus still names a window that was hidden (the main form just went into the
  // tray): the toolkit deactivates the application once it learns the focus is gone, and
  // that closes every open popup, this menu too if it opened meanwhile. It opens after.
  const QWindow* focus = QGuiApplication::focusWindow();
  if (QGuiApplication::applicationState() == Qt::ApplicationActive && focus && !focus->isVisible()) {
    pendingPopupAt_ = QPoint(x, y);
    if (popupPending_) return;
    popupPending_ = true;
    // Queued: the toolkit closes its popups only after it announced the change.
    pendingOnStateChange_ = connect(
        qApp, &QGuiApplication::applicationStateChanged, this, [this] { OpenPendingPopup(); },
        Qt::QueuedConnection);
    pendingOnFocusChange_ = connect(
        qApp, &QGuiApplication::focusWindowChanged, this, [this] { OpenPendingPopup(); },
        Qt::QueuedConnection);
    pendingPopupLimit_.start(kPendingPopupLimitMs);
    return;
  }
  menu_->popup(QPoint(x, y));
}

void ThTrayIcon::OpenPendingPopup() {
  if (!popupPending_) return;  // a second queued notice
  popupPending_ = false;
  disconnect(pendingOnStateChange_);
  disconnect(pendingOnFocusChange_);
  pendingPopupLimit_.stop();
  if (menu_) menu_->popup(pendingPopupAt_);
}

void ThTrayIcon::SetAnimationTimer(bool on, uint32_t intervalMs) {
  if (on)
    animation_.start(static_cast<int>(intervalMs));
  else
    animation_.stop();
}

void ThTrayIcon::OnActivated(QSystemTrayIcon::ActivationReason reason) {
  QPoint p = QCursor::pos();
  switch (reason) {
    case QSystemTrayIcon::Trigger:  // a left click
      logic_->HandleCallback(513, p.x(), p.y());
      logic_->HandleCallback(514, p.x(), p.y());
      break;
    case QSystemTrayIcon::DoubleClick:
      logic_->HandleCallback(515, p.x(), p.y());
      break;
    case QSystemTrayIcon::Context:
      logic_->HandleCallback(516, p.x(), p.y());
      logic_->HandleCallback(517, p.x(), p.y());
      break;
    case QSystemTrayIcon::MiddleClick:
      logic_->HandleCallback(519, p.x(), p.y());
      logic_->HandleCallback(520, p.x(), p.y());
      break;
    default:
      break;
  }
}
