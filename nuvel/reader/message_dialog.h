#pragma once
// The download progress dialog's state: three texts, a progress bar, the connecting
// animation and whether it shows. The page downloads drive it on the GUI thread; a view, when
// one is attached, redraws from it after every change.
#include <cstdint>
#include <functional>
#include <string>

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
  void StartConnecting();
  void StopConnecting();
  bool IsConnecting() const { return connecting_; }
  // The count after which the dialog closes itself; it is closed at once here as well.
  void StartAutoClose();
  bool AutoClosing() const { return autoClosing_; }

  void Show();
  void Close();
  void SendToBack() {}
  bool Visible() const { return visible_; }

  // Esc, Enter or the close button while a download shows: the user cancels it.
  void CancelKey(bool english);
  std::function<void()> OnCancel;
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
  bool visible_ = false;
};
