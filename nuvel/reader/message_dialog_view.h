#pragma once
// The download progress dialog on screen: borderless, above the other windows, its three
// labels and the bar drawn from the dialog's state over its background picture after every
// change; Esc, Enter and the close button cancel the download it shows.
#include <QDialog>
#include <QTimer>

class QLabel;
class QPushButton;
class TfmMessage;
class QPixmap;

// The dialog's background: the skinned windows' light blue under a darker frame, with the
// progress bar's trough; drawn in code at the dialog's size.
QPixmap MessageDialogBackground(int width, int height);

class TfmMessageView : public QDialog {
 public:
  static constexpr int kBarWidth = 560;
  static constexpr int kConnectingWrap = 542;

  TfmMessageView(TfmMessage* state, bool english, QWidget* parent = nullptr);
  ~TfmMessageView() override;

  QLabel* img1;  // the background picture
  QLabel* lblMessage;
  QLabel* lblPaper;
  QLabel* lblSpeed;
  QWidget* img3;  // the progress bar
  QPushButton* btnClose;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void reject() override;

 private:
  void Refresh();
  // In the middle of the owner window while it shows, else of the screen.
  void PlaceInTheMiddle();

  TfmMessage* state_;
  bool english_;
  QTimer timeConn_;
  QTimer timeCount_;
};
