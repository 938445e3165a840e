#pragma once
// The login dialog and the login progress window.
#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <functional>
#include <string>

class QLineEdit;
class QPushButton;

// How many GBK bytes the two fields take.
inline constexpr int kUserNameBytes = 15;
inline constexpr int kPasswordBytes = 16;

// The credentials asked for: name and password, borderless, dragged by its top rows.
class TfrmLogin : public QDialog {
 public:
  explicit TfrmLogin(QWidget* owner = nullptr);

  // The user name as the user typed it, trimmed; the password as typed.
  std::string UserName() const;
  std::string Password() const;
  void SetUserName(const std::string& utf8);

  // Whether a press at this client point drags the window (the caption rows, not the buttons).
  static bool DragsAt(QPoint p);

  void btnLoginClick();

  // The account dialogs of the buttons; unset ones log that they are missing. The register
  // dialog fills the two fields through the pointers when it ends with OK.
  std::function<bool(QWidget* owner, std::string* user, std::string* password)> OnRegister;
  std::function<void(QWidget* owner, const std::string& user)> OnForget;
  std::function<void(QWidget* owner)> OnProxyConfig;

  QLabel* lblTitle;
  QLineEdit* edtUserName;
  QLineEdit* edtPassword;
  QPushButton* btnLogin;
  QPushButton* btnCancel;
  QPushButton* btnRegister;
  QPushButton* btnForget;
  QPushButton* btnProxyConfig;
  QPushButton* btnMinize;
  QPushButton* btnClose;
  QLabel* imgIcon;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
};

// Shown around each login call, with a bar that creeps along; also the reader's short notices.
class TfrmLoginProp : public QWidget {
 public:
  explicit TfrmLoginProp(QWidget* owner = nullptr);
  ~TfrmLoginProp() override;

  // Timer1: one step of the bar.
  void Timer1Timer();
  int BarX() const { return img3->x(); }
  // Cancels a waiting login: the handler the window's close button runs.
  std::function<void()> OnCancel;

  // The text until clicked or for 5 s of the platform clock; the caller waits meanwhile.
  void ShowNotice(const QString& text);
  // Ends a notice being shown (a click on it does the same).
  void EndNotice();
  bool NoticeShown() const { return noticeLoop_ != nullptr; }

  QLabel* img1;
  QLabel* img3;
  QLabel* lblHind;
  QPushButton* btnClose;
  QTimer Timer1;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void btnCloseClick();
  QEventLoop* noticeLoop_ = nullptr;
};

// The notice time.
inline constexpr uint64_t kNoticeMs = 5000;
