/*
 * Holds what the download dialog shows and decides when it closes or cancels, without drawing
 * anything itself. Each change ends in OnChanged, through which a view redraws. Time moves only
 * through PollAutoClose, so somebody has to keep calling it after StartAutoClose.
 */
#include "nuvel/reader/message_dialog.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"

void TfmMessage::SetStatus(const std::string& text) {
  status_ = text;
  Changed();
}

void TfmMessage::SetPaper(const std::string& text) {
  paper_ = text;
  Changed();
}

void TfmMessage::SetSpeed(const std::string& text) {
  speed_ = text;
  Changed();
}

void TfmMessage::SetProgressMax(int64_t total) {
  progressMax_ = total;
  Changed();
}

void TfmMessage::SetProgress(int64_t done) {
  progress_ = done;
  Changed();
}

void TfmMessage::StartConnecting() {
  progress_ = 0;
  connecting_ = true;
  Changed();
}

void TfmMessage::StopConnecting() {
  connecting_ = false;
  Changed();
}

// With a total of 1120 the scale is 2 bytes a pixel, so 300 bytes done give 150 pixels. A total of
// 0 falls back to scale 1, which also avoids dividing by zero.
int TfmMessage::BarWidth() const {
  double scale = double(progressMax_) / kBarWidth;
  if (scale <= 0) scale = 1.0;
  const double width = std::round(double(progress_) / scale);
  return static_cast<int>(std::clamp(width, 0.0, double(kBarWidth)));
}

void TfmMessage::StartAutoClose() {
  autoClosing_ = true;
  autoCloseStart_ = plat::GetTickCount64();
  Changed();
}

void TfmMessage::PollAutoClose() {
  if (!autoClosing_ || plat::GetTickCount64() - autoCloseStart_ < kAutoCloseMs) return;
  autoClosing_ = false;
  // The texts are emptied directly, so that Close reports everything in one change.
  status_.clear();
  paper_.clear();
  speed_.clear();
  Close();
}

void TfmMessage::Show() {
  visible_ = true;
  autoClosing_ = false;
  Changed();
}

void TfmMessage::Close() {
  visible_ = false;
  autoClosing_ = false;
  connecting_ = false;
  Changed();
}

void TfmMessage::CancelKey(bool english) {
  // An unset ShowsDownload counts as yes. The dialog stays visible after a cancel; closing it is
  // left to others.
  if (!visible_ || autoClosing_ || (ShowsDownload && !ShowsDownload())) return;
  SetStatus(english ? "Cancel..." : "正在取消...");
  if (OnCancel) OnCancel();
}

void TfmMessage::KeyDown(uint16_t key, uint8_t flags, bool english) {
  constexpr uint16_t kEnter = 13, kEscape = 27;
  constexpr int kReturnBack = 21;
  if (key == kEnter || key == kEscape || (HotKeys && HotKeys->FindHotKeyCommand(key, flags) == kReturnBack)) {
    CancelKey(english);
    return;
  }
  if (OnOtherKey) OnOtherKey(key, flags);
}
