/*
 * Shows the player control with Qt widgets and carries input and state between them and the
 * CControlWindow. Button commands, slider releases and dropped files go to the window as direct
 * calls, while full-screen toggles and maximize changes go as messages through Send. State comes
 * back through the ControlView methods, chiefly BarChanged, which copies the window's bar state
 * into the widgets. The picture takes another path: TPictureView polls the hosted player on a
 * timer and repaints when the frame serial changes. SetWindow has to connect the two sides before
 * input has any effect, and OpenControlWindow does this in the needed order.
 */
#include "wavelumen/wavelumen_widget.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include "platform/codepage.h"
#include "wavelumen/play_list.h"

namespace wavelumen {

using namespace plat;
using mediaplayers::IHostedPlayer;
using mediaplayers::IID_IHostedPlayer;

namespace {
constexpr int kBarHeight = 48;
constexpr int kStripTop = 72;  // the seek strip: from height - 72 to height - 48
// Two more than kStripTop, so a thin gap stays between the picture and the seek strip.
constexpr int kPictureGap = 74;
// How often the picture looks for a new frame of its player.
constexpr int kFrameCheckMs = 15;
}  // namespace

TPictureView::TPictureView(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  // paintEvent fills the whole rectangle itself, so Qt need not erase the background before it.
  setAttribute(Qt::WA_OpaquePaintEvent);
  connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
}

// Holds one counted reference, obtained by QueryInterface and released on the next call. The old
// reference goes first, so a caller passing the same player again must hold its own. Null, or an
// object without IHostedPlayer, stops the timer and leaves the view black.
void TPictureView::SetPlayer(IUnknown* player) {
  if (player_) player_->Release();
  player_ = nullptr;
  if (player) player->QueryInterface(IID_IHostedPlayer, reinterpret_cast<void**>(&player_));
  // Serials are compared per player, so the last one painted must not carry over to the next
  // player.
  painted_ = 0;
  if (player_) {
    timer_->start(kFrameCheckMs);
  } else {
    timer_->stop();
  }
  update();
}

// Only paintEvent records the serial. If a paint finds no usable frame, the mismatch remains and
// the next tick asks again.
void TPictureView::Tick() {
  if (player_ && player_->Picture().serial != painted_) update();
}

void TPictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (!player_) return;
  const mediaplayers::PictureFrame& frame = player_->Picture();
  if (frame.width <= 0 || frame.height <= 0 || frame.pixels.empty()) return;
  // QImage wraps the player's pixels without copying them, so the buffer must stay in place until
  // drawImage returns. The stride is given because rows may be longer than width * 4 bytes.
  const QImage image(frame.pixels.data(), frame.width, frame.height, qsizetype(frame.stride),
                     QImage::Format_RGBX8888);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Stretches the frame to the full widget; the aspect ratio is not kept.
  p.drawImage(rect(), image);
  painted_ = frame.serial;
}

TWavelumenWidget::TWavelumenWidget(QWidget* host, bool inBrowser) : QWidget(host), inBrowser_(inBrowser) {
  // Closing must not delete the widget, because the control window owns it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setAcceptDrops(true);
  picture_ = new TPictureView(this);
  picture_->installEventFilter(this);
  picture_->setMouseTracking(true);
  picture_->hide();
  seek_ = new CPlaySlider(CPlaySliderMath::kProgress, 0, this);
  seek_->setPageStep(1);
  seek_->setEnabled(false);
  connect(seek_, &QSlider::sliderPressed, this, [this] { sliderHeld_ = true; });
  // The held flag is cleared before the window is told, so a BarChanged caused by the seek can
  // move the slider again.
  connect(seek_, &QSlider::sliderReleased, this, [this] {
    sliderHeld_ = false;
    if (window_) window_->SliderReleased(uint32_t(std::max(0, seek_->value())));
  });
  bar_ = new CPlayBarDlg(this, inBrowser_);
  // Outside a browser the open command is handled here with a file dialog; other commands go to
  // the window. BarChanged then sets the buttons from the window's state, whatever the click did
  // to them.
  bar_->command = [this](int id) {
    if (id == kCmdOpenFiles && !inBrowser_) {
      OpenLocalFiles();
    } else if (window_) {
      window_->Command(id);
    }
    BarChanged();
  };
  status_ = bar_->Status();
  time_ = bar_->Time();
  // Named for the tools that read a page as a viewer sees it.
  seek_->setObjectName("seek");
  message_ = new CColorLabel(this);
  message_->hide();
  QFont font("宋体");
  font.setPixelSize(12);
  message_->setFont(font);
  // Filtering on the application lets Esc end full screen whichever widget has the focus. Picture
  // events can therefore reach eventFilter twice, but returning true the first time stops the
  // event, so a double click toggles once.
  qApp->installEventFilter(this);
  if (host) resize(host->size());
}

// Child widgets are deleted by the QWidget base destructor, after mixer_ is already gone. The bar
// must therefore drop its mixer pointer here, and the picture its player reference.
TWavelumenWidget::~TWavelumenWidget() {
  qApp->removeEventFilter(this);
  picture_->SetPlayer(nullptr);
  bar_->SetMixer(nullptr);
}

void TWavelumenWidget::SetWindow(CControlWindow* window) {
  window_ = window;
  // The bar lets go of the old mixer before reset destroys it.
  bar_->SetMixer(nullptr);
  mixer_.reset();
  if (!window_) return;
  mixer_ = std::make_unique<CMixerVolumeBar>(window_->Ctrl().mixer(), window_->Ctrl().mixer().Device());
  bar_->SetMixer(mixer_.get());
}

void TWavelumenWidget::OpenLocalFiles() {
  if (!window_) return;
  QFileDialog dialog(this);
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // The toolkit's own dialog: its filter's patterns match without regard to case everywhere.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // The user reads the filter's name; its case-free patterns stay behind it.
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setNameFilter(QString::fromStdString(OpenFileFilter()));
  // A cancelled dialog still reaches the window, with an empty list.
  std::vector<std::string> paths;
  if (dialog.exec() == QDialog::Accepted) {
    for (const QString& f : dialog.selectedFiles()) paths.push_back(f.toStdString());
  }
  window_->OpenLocalFiles(paths);
}

void TWavelumenWidget::Send(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (window_) SendMessage(window_->Window(), msg, wParam, lParam);
}

bool TWavelumenWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == picture_) {
    switch (event->type()) {
      case QEvent::MouseButtonDblClick:
        Send(CControlWindow::kToggleFullScreen);
        return true;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
        // No context menu of the hosted player.
        return static_cast<QMouseEvent*>(event)->button() == Qt::RightButton;
      case QEvent::MouseMove:
        picture_->setCursor(Qt::ArrowCursor);
        return true;
      default:
        return false;
    }
  }
  // Maximized or restored by the window manager (system menu or caption): the host frame's own
  // system commands.
  if (watched == window() && event->type() == QEvent::WindowStateChange) {
    // The event carries the old state and the window already has the new one. Comparing just the
    // maximized bit filters out other changes: minimizing a normal window gives false and false,
    // so nothing is sent.
    const bool was = static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMaximized;
    const bool now = window()->isMaximized();
    if (now != was)
      Send(CControlWindow::WM_SYSCOMMAND, now ? CControlWindow::SC_MAXIMIZE : CControlWindow::SC_RESTORE);
    return false;
  }
  // Full screen without a picture (a song after a film): a double click anywhere ends it.
  if (watched == this && fullScreen_ && event->type() == QEvent::MouseButtonDblClick) {
    Send(CControlWindow::kToggleFullScreen);
    return true;
  }
  if (event->type() == QEvent::KeyPress && fullScreen_ &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    Send(CControlWindow::kToggleFullScreen);
    return true;
  }
  return false;
}

void TWavelumenWidget::resizeEvent(QResizeEvent*) { Layout(); }

// At height 400 the picture takes 0 to 326, the slider starts at 330 with 21 rows, and the bar
// starts at 352. At height 60 the bar still counts as shown and the picture height is clamped to
// 0. At 48 or less, or with the bar hidden, the picture gets the full height.
void TWavelumenWidget::Layout() {
  const int w = width(), h = height();
  if (fullScreen_) {
    picture_->setGeometry(0, 0, w, h);
    return;
  }
  const bool bar = barShown_ && h > kBarHeight;
  picture_->setGeometry(0, 0, w, bar ? std::max(0, h - kPictureGap) : h);
  seek_->setGeometry(0, std::max(0, h - kStripTop) + 2, w, 21);
  bar_->setGeometry(0, h - kBarHeight, w, kBarHeight);
  if (message_->isVisible()) message_->setGeometry(0, 5, w, 30);
}

void TWavelumenWidget::BarChanged() {
  if (!window_) return;
  const CBarState& bar = window_->Bar();
  status_->setText(QString::fromUtf8(bar.status.c_str()));
  status_->setVisible(bar.statusShown);
  bar_->SetTimeText(QString::fromUtf8(bar.time.c_str()));
  // While the user drags the handle, playback progress must not pull it away or change its range.
  if (!sliderHeld_) {
    seek_->setRange(0, int(bar.sliderMax));
    seek_->setValue(int(bar.sliderPos));
  }
  seek_->setEnabled(bar.sliderEnabled);
  for (int id : {kCmdPlay, kCmdPause, kCmdStop}) bar_->SetPressed(id, bar.Pressed(id));
  bar_->SetFileTypeIcon(window_->Ctrl().state().kind);
  for (int id : {kCmdWindow1x, kCmdWindow2x, kCmdFullScreen, kCmdPrevious, kCmdNext}) {
    // Inside a browser the window and play-list buttons stay off.
    const bool browserOff = inBrowser_ && id != kCmdFullScreen;
    bar_->SetEnabled(id, bar.Enabled(id) && !browserOff);
  }
  message_->setText(QString::fromUtf8(bar.message.c_str()));
  message_->setVisible(bar.messageShown);
  // Layout places the message only while it is visible, so it has to run after setVisible.
  Layout();
}

void TWavelumenWidget::ShowPicture(bool show) { picture_->setVisible(show); }

void TWavelumenWidget::PictureChanged(IUnknown* player) { picture_->SetPlayer(player); }

void TWavelumenWidget::ShowBar(bool show) {
  barShown_ = show;
  bar_->setVisible(show);
  seek_->setVisible(show);
  Layout();
}

void TWavelumenWidget::SetFullScreen(bool on) {
  if (on == fullScreen_) return;
  // Set before the window changes size, since the resize event runs Layout, which reads this flag.
  fullScreen_ = on;
  // barShown_ keeps the host's wish during full screen, so a bar hidden before stays hidden
  // afterwards.
  bar_->setVisible(!on && barShown_);
  seek_->setVisible(!on && barShown_);
  if (on) {
    window()->showFullScreen();
  } else {
    window()->showNormal();
  }
  Layout();
}

void TWavelumenWidget::MoveHostFrame(const HostRect& rect) {
  window()->setGeometry(rect.x, rect.y, rect.width, rect.height);
}

void TWavelumenWidget::MaximizedArea(int& width, int& height) const {
  const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  // Without any screen a fixed area is reported, so callers still get usable numbers.
  const QRect area = s ? s->availableGeometry() : QRect(0, 0, 1024, 738);
  width = area.width();
  height = area.height();
}

void TWavelumenWidget::SetHostTitle(const std::string& text) {
  // Names come in the system code page, as the engine and the file system give them.
  window()->setWindowTitle(QString::fromStdString(GbkToUtf8Lossy(text)));
}

bool TWavelumenWidget::HostZoomed() const { return window()->isMaximized(); }

void TWavelumenWidget::MessageBox(const std::string& caption, const std::string& text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(caption.c_str()), QString::fromUtf8(text.c_str()),
                  QMessageBox::Ok, window());
  // Paths are shown as they are, never as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TWavelumenWidget::dragEnterEvent(QDragEnterEvent* event) {
  // Qt delivers the drop only if the drag was accepted here. Web links pass this test too;
  // dropEvent sorts them out.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TWavelumenWidget::dropEvent(QDropEvent* event) {
  std::vector<std::string> paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    // Non-local URLs are skipped, so the window may receive an empty list.
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  event->acceptProposedAction();
  if (window_) window_->DropFiles(paths);
}

void TWavelumenWidget::ClientSize(int& width, int& height) const {
  width = this->width();
  height = this->height();
}

// The window needs the view in its constructor, so the widget is made first and gets its window
// pointer afterwards. That pointer is set before Start, so calls back into the view find it.
// AdoptView passes ownership of the widget to the window, and the last BarChanged shows the state
// Start left behind.
CControlWindow* OpenControlWindow(CWavelumenCtrl& ctrl, QWidget* host, HWND hostWindow, uint16_t enginePort) {
  auto* widget = new TWavelumenWidget(host, ctrl.InBrowser());
  auto* window = new CControlWindow(ctrl, *widget, hostWindow, enginePort);
  widget->SetWindow(window);
  window->AdoptView(widget);
  widget->show();
  window->Start();
  widget->BarChanged();
  return window;
}

namespace {

ControlActions* MakeControlWindow(CWavelumenCtrl& ctrl, void* hostWidget, HWND hostWindow) {
  // The cast from void* is unchecked: the caller must have converted a QWidget* itself, not a
  // pointer to some other base. The engine port takes its default.
  return OpenControlWindow(ctrl, static_cast<QWidget*>(hostWidget), hostWindow);
}

}  // namespace

// Run by a static initializer below when the module loads, so CWavelumenCtrl can open windows
// through the function pointer without calling this widget code by name.
void RegisterControlWindowMaker() { CWavelumenCtrl::SetWindowMaker(&MakeControlWindow); }

}  // namespace wavelumen

namespace wavelumen {
namespace {
// Every control made in this process can open its window.
[[maybe_unused]] const bool gMakerRegistered = (RegisterControlWindowMaker(), true);
}  // namespace
}  // namespace wavelumen
