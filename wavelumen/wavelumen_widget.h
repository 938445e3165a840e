#pragma once
// The control's window on screen, inside the host's widget that stands for its ActiveX host
// window: the hosted player's picture, the seek strip and the bar under it, the message label.
// Hooks are event filters: on the picture a double click toggles full screen and the right
// button does nothing; Esc ends full screen.
#include <QWidget>
#include <cstdint>
#include <memory>

#include "outside/mediaplayers/hosted_players.h"
#include "wavelumen/bar_mixer.h"
#include "wavelumen/control_window.h"
#include "wavelumen/play_bar.h"

class QLabel;
class QSlider;
class QToolButton;
class QTimer;

namespace wavelumen {

// The hosted player's picture, scaled to the widget; black without one.
class TPictureView : public QWidget {
 public:
  explicit TPictureView(QWidget* parent);
  void SetPlayer(plat::IUnknown* player);
  // Pictures drawn so far (the player's count at the last paint).
  uint64_t PaintedSerial() const { return painted_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Tick();
  mediaplayers::IHostedPlayer* player_ = nullptr;
  uint64_t painted_ = 0;
  QTimer* timer_;
};

class TWavelumenWidget : public QWidget, public ControlView {
 public:
  explicit TWavelumenWidget(QWidget* host, bool inBrowser = false);
  ~TWavelumenWidget() override;
  void SetWindow(CControlWindow* window);

  TPictureView* Picture() const { return picture_; }
  QSlider* SeekSlider() const { return seek_; }
  CPlayBarDlg* Bar() const { return bar_; }
  QLabel* StatusLabel() const { return status_; }
  QLabel* TimeLabel() const { return time_; }

  // ControlView
  void BarChanged() override;
  void ShowPicture(bool show) override;
  void PictureChanged(plat::IUnknown* player) override;
  void ShowBar(bool show) override;
  void SetFullScreen(bool on) override;
  void MoveHostFrame(const HostRect& rect) override;
  void MaximizedArea(int& width, int& height) const override;
  void SetHostTitle(const std::string& text) override;
  void ClientSize(int& width, int& height) const override;
  bool HostZoomed() const override;
  void MessageBox(const std::string& caption, const std::string& text) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Layout();
  void Send(plat::UINT msg, plat::WPARAM wParam = 0, plat::LPARAM lParam = 0);
  // The open-file button outside a browser: the file dialog's paths become the play list.
  void OpenLocalFiles();

  CControlWindow* window_ = nullptr;
  TPictureView* picture_;
  CPlaySlider* seek_;
  CPlayBarDlg* bar_;
  QLabel* status_;
  QLabel* time_;
  CColorLabel* message_;
  std::unique_ptr<BarMixer> mixer_;
  bool barShown_ = true;
  bool fullScreen_ = false;
  bool sliderHeld_ = false;
  bool inBrowser_;
};

// Registers the window maker of the controls in this process (once).
void RegisterControlWindowMaker();
// The control's window and widget in a host's widget, started; the window owns the widget.
CControlWindow* OpenControlWindow(CWavelumenCtrl& ctrl, QWidget* host, plat::HWND hostWindow,
                                  uint16_t enginePort = kVodControlPort);

}  // namespace wavelumen
