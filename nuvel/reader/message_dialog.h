#pragma once
// The download progress dialog's state: three texts, a progress bar, the connecting
// animation and whether it shows. The page downloads drive it on the GUI thread; a view, when
// one is attached, redraws from it after every change.
#include <cstdint>
#include <functional>
#include <string>

#include "nuvel/keydeal/KeyDealU.h"

class TfmMessage {
 public:
  void SetStatus(const std::string& text);
  const std::string& GetStatus() const { return status_; }
  void SetPaper(const std::string& text);
  const std::string& GetPaper() const { return paper_; }
  void SetSpeed(const std::string& text);
  const std::string& GetSpeed() const { return speed_; }
  void SetProgressMax(int64_t total);
  void SetProgress(int64_t done);
  int64_t ProgressMax() const { return progressMax_; }
  int64_t Progress() const { return progress_; }
  // The bar's width: bytes per pixel of the total over 560 pixels (one a pixel for a total
  // of 0), within 0..560 whatever the counts say.
  int BarWidth() const;
  static constexpr int kBarWidth = 560;
  void StartConnecting();
  void StopConnecting();
  bool IsConnecting() const { return connecting_; }
  // Four ticks of 500 ms on the platform clock, then the texts go and the dialog closes.
  void StartAutoClose();
  bool AutoClosing() const { return autoClosing_; }
  // The auto-close timer's tick: closes once the time is up.
  void PollAutoClose();
  static constexpr uint64_t kAutoCloseMs = 4 * 500;

  void Show();
  void Close();
  void SendToBack() {}
  bool Visible() const { return visible_; }

  // Esc, Enter or the close button while a download shows: the user cancels it. Nothing
  // while the dialog shows no download (hidden, closing by itself, or ShowsDownload says no).
  void CancelKey(bool english);
  std::function<void()> OnCancel;
  std::function<bool()> ShowsDownload;
  // A key pressed in the dialog: Esc, Enter and the RETURN_BACK command cancel, any other
  // goes to OnOtherKey (the main window's keys).
  void KeyDown(uint16_t key, uint8_t flags, bool english);
  const KeyDealU::THotKeyTable* HotKeys = nullptr;
  std::function<void(uint16_t key, uint8_t flags)> OnOtherKey;
  // Called after every change (a view redraws).
  std::function<void()> OnChanged;

 private:
  void Changed() {
    if (OnChanged) OnChanged();
  }

  std::string status_;
  std::string paper_;
  std::string speed_;
  int64_t progressMax_ = 0;
  int64_t progress_ = 0;
  bool connecting_ = false;
  bool autoClosing_ = false;
  uint64_t autoCloseStart_ = 0;
  bool visible_ = false;
};
