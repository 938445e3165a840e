/*
 * Logs the user in through the core library and repeats until that works, is cancelled or is given
 * up. LoginToServer drives it: saved credentials are decrypted, or AskCredentials runs the dialog,
 * and each failed attempt leads back to that dialog. Name and password travel as GBK bytes inside
 * the sequence and turn into UTF-8 for the dialog and the host. Dialogs and message processing let
 * other events in meanwhile, so busy_ covers the whole run.
 */
#include "nuvel/reader/login_sequence.h"

#include <QLineEdit>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/forget_pswd.h"
#include "nuvel/reader/login_dialogs.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/proxy_config.h"
#include "nuvel/reader/register_form.h"
#include "nuvel/reader/settings.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/tray_icon.h"
#include "platform/codepage.h"
#include "platform/profile.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
std::u16string U(const QString& s) { return s.toStdU16String(); }

// Text of blanks and tabs alone gives an empty string; the test keeps npos from reaching substr,
// which would throw. For "  ab " the first index is 2, the last 3, so two characters are kept.
std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The core library's texts are GBK; the dialogs' UTF-8.
std::string Gbk(const std::string& utf8) { return plat::Utf8ToGbkLossy(utf8); }
std::string Utf8(const std::string& gbk) { return plat::GbkToUtf8Lossy(gbk); }

std::string Decrypted(TCoreProxy& core, const std::string& hex) {
  std::string out;
  return core.Decrypt(hex, &out) < 0 ? std::string() : DecryptedText(out);
}

// A failure gives an empty text. LoginToServer then stores an empty value, and the next start
// finds no saved name and asks for it.
std::string Encrypted(TCoreProxy& core, const std::string& text) {
  std::string out;
  return core.Encrypt(text, &out) < 0 ? std::string() : out;
}

// Clears a flag when the scope ends, however it ends.
struct TFlagScope {
  // Holds a reference, so the flag must outlive this object.
  explicit TFlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~TFlagScope() { flag_ = false; }
  bool& flag_;
};

}  // namespace

int TLoginHost::RunLoginDialog(TfrmLogin& dialog) { return ShowModal(&dialog); }

TLoginSequence::TLoginSequence(TCoreProxy& core, TLoginHost& host, std::string settingsFile)
    : core_(core), host_(host), settingsFile_(std::move(settingsFile)) {}

TLoginSequence::~TLoginSequence() = default;

// The two outputs change only after OK, so a dismissed dialog leaves the caller's credentials as
// they were.
bool TLoginSequence::AskCredentials(QWidget* owner, const std::string& prefill, std::string* user,
                                    std::string* password) {
  TfrmLogin dialog(owner);
  if (!prefill.empty()) dialog.SetUserName(prefill);
  // The login dialog's own buttons: a new account fills its fields, the other two only help.
  dialog.OnRegister = [this](QWidget* parent, std::string* newUser, std::string* newPassword) {
    TfrmRegisterMain registration(core_, host_.Edition(), parent);
    // OK without a registered name counts as no registration, and the login fields stay untouched.
    if (ShowModal(&registration) != QDialog::Accepted || registration.FRegisteredName.isEmpty()) return false;
    *newUser = registration.FRegisteredName.toStdString();
    *newPassword = registration.FRegisteredPassword.toStdString();
    return true;
  };
  dialog.OnForget = [this](QWidget* parent, const std::string& name) {
    TfrmForgetPswd forget(core_, parent);
    forget.edtUserName->setText(QString::fromStdString(name));
    ShowModal(&forget);
  };
  dialog.OnProxyConfig = [this](QWidget* parent) {
    TfrmProxyConfig proxy(parent, settingsFile_);
    ShowModal(&proxy);
  };
  // 1 is QDialog::Accepted.
  if (host_.RunLoginDialog(dialog) != 1) return false;
  *user = Gbk(dialog.UserName());
  *password = Gbk(dialog.Password());
  return true;
}

void TLoginSequence::EndOffline() {
  if (TCustomhTrayIcon* tray = host_.Tray()) {
    tray->SetAnimate(false);
    tray->SetIconIndex(0);
  }
}

bool TLoginSequence::LoginToServer(bool changeUser) {
  // Without the library's login there is nothing to ask the user for.
  if (busy_ || !core_.Ready() || !core_.Functions().Login) return false;
  // Set after the early return, so that a refused second call does not clear the flag of the login
  // still running.
  TFlagScope busy(busy_);
  // 1-3: the saved credentials (GBK), or the dialog's.
  std::string user, password;
  // For a change of user both texts stay empty, which forces the dialog below, prefilled with the
  // last name.
  if (!changeUser) {
    user = ReadSettingsString(settingsFile_, "CFGSYSTEM", "E164NAME", "");
    password = ReadSettingsString(settingsFile_, "CFGSYSTEM", "PASSWORD", "");
  }
  if (!Trimmed(user).empty()) {
    user = Decrypted(core_, user);
    password = Decrypted(core_, password);
  } else if (!AskCredentials(nullptr, changeUser ? lastUser_ : std::string(), &user, &password)) {
    return false;
  }
  // 4
  if (changeUser) {
    // The old account is logged out after the dialog was confirmed; cancelling the dialog keeps it
    // logged in.
    core_.Logout();
    host_.AccountLoggedOut();
  }
  // 5
  const QString title = Q(kApplicationTitle);
  if (TCustomhTrayIcon* tray = host_.Tray()) {
    tray->SetBalloonHint(U(Q("正在登录晨星阅览Nuvel Reader")));
    tray->SetBalloonTitle(U(title));
    tray->SetBalloonFlags(bfInfo);
    tray->ShowBalloonHint();
  }
  // 6
  TfrmLoginProp progress;
  // Runs while Login is still waiting, so it does not end the loop itself; that happens when Login
  // returns kLoginCancelled.
  progress.OnCancel = [this] {
    if (TCustomhTrayIcon* tray = host_.Tray()) {
      tray->SetAnimate(false);
      tray->SetIconIndex(0);
    }
    core_.Logout();
    core_.CancelAllSyncPendingRequest();
  };
  ProcessMessages();
  progress.lblHind->setText(host_.English() ? Q("Login...")
                                            : Q("正在登录晨星阅览(Nuvel Reader 3 Beta)，请稍候……"));
  // 7
  bool loggedIn = false;
  for (;;) {
    progress.show();
    host_.ProgressShown(progress);
    const int r = core_.Login(user, password, host_.Edition());
    progress.hide();
    if (r > 0) {
      loggedIn = true;
      break;
    }
    // The cancel handler puts the tray back itself, so this way out skips EndOffline.
    if (r == kLoginCancelled) break;
    bool again = false;
    if (r == kLoginUnreachable) {
      const QString text = Q("无法连接到服务器，可能是网络故障，单击\"确定\"重试,单击\"取消\"离线浏览");
      if (ShowMessageBox(host_.MainWindow(), text, title, MB_OKCANCEL | MB_ICONQUESTION) == IDOK)
        again = AskCredentials(host_.MainWindow(), Utf8(user), &user, &password);
    } else {
      host_.ShowPrompt("用户或密码错误，请重新输入");
      again = AskCredentials(nullptr, Utf8(user), &user, &password);
    }
    // Reached with false when the user chose offline reading or dismissed the credentials dialog.
    if (!again) {
      EndOffline();
      break;
    }
  }
  // 8
  if (loggedIn) {
    lastUser_ = Utf8(user);
    if (TCustomhTrayIcon* tray = host_.Tray()) {
      tray->SetHint(U(title + "\r\n" + QString::fromStdString(lastUser_) + Q(" 在线")));
      tray->SetIconIndex(1);
      tray->SetAnimate(false);
    }
    host_.LoggedIn(lastUser_);
    // The GBK bytes are encrypted, matching what Decrypted returns at the next start. Writing
    // waits for a success, so rejected credentials never replace saved ones.
    const std::string u = Encrypted(core_, user), p = Encrypted(core_, password);
    plat::WritePrivateProfileString("CFGSYSTEM", "E164NAME", u.c_str(), settingsFile_.c_str());
    plat::WritePrivateProfileString("CFGSYSTEM", "PASSWORD", p.c_str(), settingsFile_.c_str());
  }
  return loggedIn;
}
