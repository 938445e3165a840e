/*
 * Connects the login and the chats to the main window. LoggedIn marks the form as logged in, makes
 * the face picker and the friend list the first time and reuses them at later logins;
 * AccountLoggedOut clears the login state and closes the chats but keeps both objects. The two
 * environment builders return callbacks that look up the host, its list and its picker at each
 * call, so they can be built before a login. They hold the form by reference, and the form must
 * outlive them.
 */
#include "nuvel/reader/account_host.h"

#include "nuvel/reader/adver_core.h"
#include "nuvel/reader/friend_list.h"
#include "nuvel/reader/login_dialogs.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/main_window_commands.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/reader/user_config.h"
#include "nuvel/widgets/face_picker.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/msn_popup.h"

TFormLoginHost::TFormLoginHost(TForm1& form) : form_(form) {}
TFormLoginHost::~TFormLoginHost() {
  // The dialogs of the list go before the list; the list before the notices it raises.
  friends_.reset();
  popup_.reset();
}

namespace {

// The notices as the main window keeps them: 196 x 128, texts in the 12-pixel 宋体 (blue and
// underlined under the mouse, bold in the title), sliding in and stacking.
void SetUpMainWindowNotices(TMSNPopUp& popup) {
  popup.Text = "text";
  popup.Title = "title";
  popup.Settings.Width = 196;
  popup.Settings.Height = 128;
  popup.Settings.ScrollSpeed = 9;
  popup.Settings.PopupMarge = 2;
  popup.Settings.PopupStartX = 16;
  popup.Settings.PopupStartY = 2;
  popup.Settings.Cascade = popup.Settings.AllowScroll = true;
  popup.GradientColor1 = QColor(0x99, 0xCC, 0xFF);
  popup.GradientColor2 = Qt::white;
  QFont font(QString::fromUtf8("宋体"));
  font.setPixelSize(12);
  // All three fonts are set first and the copies changed afterwards; in the other order this
  // assignment would wipe out the underline and the bold.
  popup.Font = popup.HoverFont = popup.TitleFont = font;
  popup.HoverFont.setUnderline(true);
  popup.TitleFont.setBold(true);
  popup.FontColor = popup.TitleFontColor = Qt::black;
  popup.HoverFontColor = Qt::blue;
  popup.TextCursor = Qt::ArrowCursor;
}

}  // namespace

// Made at first use and kept by the host, so callers get the same object each time and must not
// delete it.
TMSNPopUp* TFormLoginHost::Popup() {
  if (!popup_) {
    popup_ = std::make_unique<TMSNPopUp>();
    SetUpMainWindowNotices(*popup_);
  }
  return popup_.get();
}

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
  // The welcome names the account that is gone; a login that follows puts the new one there.
  form_.SetWelcomeText(QString());
  if (TChatCtrl* chats = form_.ChatCtrl()) chats->CloseAll();
}

void TFormLoginHost::LoggedIn(const std::string& user) {
  form_.SetLoggedIn(true);
  form_.SetWelcomeText(QString::fromUtf8("%1 欢迎使用").arg(QString::fromStdString(user)));
  if (!face_) face_ = std::make_unique<TfrmFace>(&form_);
  if (!friends_) {
    // The callbacks ask the form when they are called, so a different user or tray is seen without
    // building the list again. They capture this, which is why the list must not outlive the host.
    TFriendEnvironment env;
    env.core = &form_.CoreProxy();
    env.MyName = [this] { return form_.UserName(); };
    env.Tray = [this] { return form_.Tray(); };
    env.Popup = [this] { return Popup(); };
    env.MainWindow = [this] { return static_cast<QWidget*>(&form_); };
    env.Chats = [this] { return form_.ChatCtrl(); };
    env.ShowSettings = [this](int page) {
      // Without settings the request is dropped. Otherwise each request builds a new window, which
      // lives on the stack until ShowModal returns.
      if (!form_.Settings()) return;
      TfrmUserConfig config(form_.CoreProxy(), *form_.Settings(), form_.Settings()->FileName(), &form_);
      config.ShowPage(page);
      ShowModal(&config);
    };
    friends_ = std::make_unique<TFrmUserList>(std::move(env));
  }
  // Outside the block above, so that it runs at every login: the list survives a logout and would
  // otherwise keep the name of the previous user.
  friends_->SetMyName(QString::fromStdString(user));
  if (TAdverCore* adver = form_.AdverCore()) adver->QueryAdvers(-2, -2);
}

TChatEnvironment MainFormChatEnvironment(TForm1& form) {
  TChatEnvironment env;
  env.core = &form.CoreProxy();
  env.MyName = [&form] { return form.UserName(); };
  env.LoggedIn = [&form] { return form.LoggedIn(); };
  env.SetLoggedIn = [&form](bool on) { form.SetLoggedIn(on); };
  env.Tray = [&form] { return form.Tray(); };
  // Null while there is no host or no login has made the picker yet, so the chat has to check the
  // result.
  env.FacePicker = [&form] { return form.LoginHost() ? form.LoginHost()->FacePicker() : nullptr; };
  env.OpenNavigation = [&form](int kind) {
    if (TMainWindowCommands* c = form.Commands()) c->OpenNavigation(kind, false);
  };
  // The friend hooks below share this look-up. Before the first login it gives null and the hook
  // does nothing. They capture it by value; it holds only the reference to the form, so they stay
  // valid after this function returns.
  auto list = [&form]() -> TFrmUserList* {
    return form.LoginHost() ? form.LoginHost()->FriendList() : nullptr;
  };
  env.SetMyStatus = [list](int status) {
    if (TFrmUserList* l = list()) l->SetMyStatus(status, false);
  };
  env.UpdateFriend = [list](const QString& name, const QString& stateText, int state) {
    // The chat supplies only the name, the state text and the state; the empty string and the 0
    // fill the arguments it has no value for.
    if (TFrmUserList* l = list()) l->UpdateFriend(name, QString(), stateText, 0, state);
  };
  env.LoadFriends = [list] {
    if (TFrmUserList* l = list()) l->LoadFriends();
  };
  env.ShowFriendRequest = [list](const QString& name, const QString& remark) {
    if (TFrmUserList* l = list()) l->ShowRequest(name, remark);
  };
  env.ShowFriendAnswer = [list](const QString& name, const QString& remark, bool accepted) {
    if (TFrmUserList* l = list()) l->ShowAnswer(name, remark, accepted);
  };
  env.ShowFriendInfo = [list](const QString& name) {
    if (TFrmUserList* l = list()) l->ShowUser(name);
  };
  return env;
}

TTextChatEnvironment MainFormTextChatEnvironment(TForm1& form) {
  TTextChatEnvironment env;
  env.core = &form.CoreProxy();
  env.MyName = [&form] { return form.UserName(); };
  env.FacePicker = [&form] { return form.LoginHost() ? form.LoginHost()->FacePicker() : nullptr; };
  env.OpenNavigation = [&form](int kind) {
    // Passes true where the hook of the other chat environment passes false; the two are otherwise
    // alike.
    if (TMainWindowCommands* c = form.Commands()) c->OpenNavigation(kind, true);
  };
  return env;
}
