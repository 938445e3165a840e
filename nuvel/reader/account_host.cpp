#include "nuvel/reader/account_host.h"

#include "nuvel/reader/adver_core.h"
#include "nuvel/reader/login_dialogs.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/widgets/face_picker.h"

TFormLoginHost::TFormLoginHost(TForm1& form) : form_(form) {}
TFormLoginHost::~TFormLoginHost() = default;

QWidget* TFormLoginHost::MainWindow() { return &form_; }
TCustomhTrayIcon* TFormLoginHost::Tray() { return form_.Tray(); }
bool TFormLoginHost::English() const { return form_.English(); }
int TFormLoginHost::Edition() const { return form_.Edition(); }

void TFormLoginHost::ShowPrompt(const std::string& text) {
  TfrmLoginProp notice;
  notice.ShowNotice(QString::fromStdString(text));
}

void TFormLoginHost::AccountLoggedOut() {
  form_.SetLoggedIn(false);
  if (TChatCtrl* chats = form_.ChatCtrl()) chats->CloseAll();
}

void TFormLoginHost::LoggedIn(const std::string& user) {
  form_.SetLoggedIn(true);
  form_.SetWelcomeText(QString::fromUtf8("%1 欢迎使用").arg(QString::fromStdString(user)));
  LogMissing("the friend list");
  if (!face_) face_ = std::make_unique<TfrmFace>(&form_);
  if (TAdverCore* adver = form_.AdverCore()) adver->QueryAdvers(-2, -2);
}

TChatEnvironment MainFormChatEnvironment(TForm1& form) {
  TChatEnvironment env;
  env.core = &form.CoreProxy();
  env.MyName = [&form] { return form.UserName(); };
  env.LoggedIn = [&form] { return form.LoggedIn(); };
  env.SetLoggedIn = [&form](bool on) { form.SetLoggedIn(on); };
  env.Tray = [&form] { return form.Tray(); };
  env.FacePicker = [&form] { return form.LoginHost() ? form.LoginHost()->FacePicker() : nullptr; };
  env.OpenNavigation = [](int) { LogMissing("the content navigation window"); };
  return env;
}
