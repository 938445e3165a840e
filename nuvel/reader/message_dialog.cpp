#include "nuvel/reader/message_dialog.h"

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

void TfmMessage::StartAutoClose() {
  autoClosing_ = true;
  Changed();
}

void TfmMessage::Show() {
  visible_ = true;
  autoClosing_ = false;
  Changed();
}

void TfmMessage::Close() {
  visible_ = false;
  Changed();
}

void TfmMessage::CancelKey(bool english) {
  SetStatus(english ? "Cancel..." : "正在取消...");
  if (OnCancel) OnCancel();
}
