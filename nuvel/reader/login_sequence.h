#pragma once
// The reader's login: with the credentials the settings file keeps or those the login dialog
// asks for, behind the progress window, with retries or offline use when it fails.
#include <QString>
#include <memory>
#include <string>

class QDialog;
class QWidget;
class TCoreProxy;
class TCustomhTrayIcon;
class TfrmLogin;
class TfrmLoginProp;

// What the login needs of the main window.
class TLoginHost {
 public:
  virtual ~TLoginHost() = default;
  virtual QWidget* MainWindow() = 0;
  // Null when there is no tray icon.
  virtual TCustomhTrayIcon* Tray() = 0;
  virtual bool English() const = 0;
  virtual int Edition() const = 0;
  // The short notice of the navigation's prompts.
  virtual void ShowPrompt(const std::string& text) = 0;
  // The old account is logged out: its chat windows go.
  virtual void AccountLoggedOut() = 0;
  // Logged in as `user`: the welcome text, the friend list and the emoticon picker, the
  // account's annexes.
  virtual void LoggedIn(const std::string& user) = 0;
  // Runs the login dialog (tests answer it themselves).
  virtual int RunLoginDialog(TfrmLogin& dialog);
  // The progress window was created, before each login call (tests look at it).
  virtual void ProgressShown(TfrmLoginProp&) {}
};

class TLoginSequence {
 public:
  TLoginSequence(TCoreProxy& core, TLoginHost& host, std::string settingsFile);
  ~TLoginSequence();

  // True when logged in. Without the core library's login, false at once and no dialog.
  // While a login runs, another call returns false at once and changes nothing.
  bool LoginToServer(bool changeUser);
  bool Busy() const { return busy_; }
  // The user name of the last successful login (UTF-8).
  const std::string& LastUserName() const { return lastUser_; }

 private:
  // The dialog; false unless it ended with OK, which fills the two texts.
  bool AskCredentials(QWidget* owner, const std::string& prefill, std::string* user, std::string* password);
  void EndOffline();

  TCoreProxy& core_;
  TLoginHost& host_;
  std::string settingsFile_;
  std::string lastUser_;
  bool busy_ = false;
};

// The login results the sequence tells apart.
inline constexpr int kLoginUnreachable = -2;
inline constexpr int kLoginCancelled = -3;
