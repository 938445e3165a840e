#pragma once
// The control bar under the picture and its owner-drawn sliders, placed by the bar's pixel
// table: status and time texts, file-type and channel icons, the flat toolbar with the volume
// slider on its placeholder. The arithmetic is CPlaySliderMath's; this only draws and takes input.
#include <QLabel>
#include <QSlider>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "wavelumen/bar_mixer.h"
#include "wavelumen/play_slider_math.h"

class QToolButton;

namespace wavelumen {

class CPlaySlider : public QSlider {
 public:
  CPlaySlider(CPlaySliderMath::Look look, int id, QWidget* parent);
  CPlaySliderMath::Look Look() const { return look_; }
  int Id() const { return id_; }
  bool Dragging() const { return dragging_; }
  // The arithmetic over the slider's current range, steps and position.
  CPlaySliderMath Math() const;
  // Trackbar notifications (code, position): the volume look's WM_HSCROLL.
  std::function<void(int code, int position)> notify;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void FromPoint(int x);
  void Notify(int code);

  CPlaySliderMath::Look look_;
  int id_;
  bool dragging_ = false;
  bool changed_ = false;
};

// A text on its parent's background: white by default, transparent unless a colour is given.
class CColorLabel : public QLabel {
 public:
  explicit CColorLabel(QWidget* parent);
  void SetTextColor(uint32_t colorRef);
  void SetBackColor(int64_t colorRef);  // -1: transparent
  uint32_t TextColor() const { return text_; }
  int64_t BackColor() const { return back_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  uint32_t text_ = 0xFFFFFF;
  int64_t back_ = -1;
};

class CPlayBarDlg : public QWidget {
 public:
  enum : int {
    kStatusId = 102,
    kTimeId = 103,
    kChannelId = 101,
    kInfoId = 107,
    kVolumeId = 32797,
    kPlaceholderId = 32798,
    kSoundOnId = 32793,
    kMutedId = 32789,
    kToolBarId = 0xE800
  };
  static constexpr int kHeight = 48;

  CPlayBarDlg(QWidget* parent, bool inBrowser);
  // Commands of the toolbar's buttons.
  std::function<void(int id)> command;
  void SetMixer(BarMixer* mixer);

  QLabel* Status() const { return status_; }
  QLabel* Time() const { return time_; }
  QLabel* Info() const { return info_; }
  CPlaySlider* Volume() const { return volume_; }
  QToolButton* Button(int id) const;
  QLabel* ChannelIcon(int mode) const { return channel_[mode]; }
  QLabel* FileIcon() const { return fileIcon_; }
  int Placeholder() const { return placeholder_; }
  // The tool tip of a child by its id: the part of its string after the first "\n".
  static std::string ToolTipText(int id);

  // The time text; the status text's room follows it in a narrow bar.
  void SetTimeText(const QString& text);
  void SetPressed(int id, bool on);
  void SetEnabled(int id, bool on);
  // The mute buttons as the mixer's flag has it.
  void ShowMuted(bool muted);
  // The channel icon of a mode, the other two hidden.
  void ShowChannelMode(int mode);
  void SetFileTypeIcon(int kind);
  void CycleChannelMode();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LayOut();
  static void Place(QWidget* w, const BarRect& r);

  const bool inBrowser_;
  BarMixer* mixer_ = nullptr;
  QLabel* status_;
  QLabel* time_;
  QLabel* channel_[3];
  QLabel* fileIcon_;
  QLabel* info_;
  CPlaySlider* volume_;
  QWidget* toolbar_;
  std::map<int, QToolButton*> buttons_;
  int placeholder_ = 0;
};

}  // namespace wavelumen
