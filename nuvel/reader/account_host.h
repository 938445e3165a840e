#pragma once
// The main window as the host of the login and of the chats: the tray, the prompts, the own
// name and the windows that the friend list and the account dialogs will own.
#include <memory>

#include "nuvel/reader/chat_ctrl.h"
#include "nuvel/reader/login_sequence.h"
#include "nuvel/reader/text_chat.h"

class TForm1;
class TfrmFace;
class TFrmUserList;
class TMSNPopUp;

class TFormLoginHost : public TLoginHost {
 public:
  explicit TFormLoginHost(TForm1& form);
  ~TFormLoginHost() override;

  QWidget* MainWindow() override;
  TCustomhTrayIcon* Tray() override;
  bool English() const override;
  int Edition() const override;
  void ShowPrompt(const std::string& text) override;
  void AccountLoggedOut() override;
  void LoggedIn(const std::string& user) override;

  // The emoticon picker and the friend list, made at the first login.
  TfrmFace* FacePicker() { return face_.get(); }
  TFrmUserList* FriendList() { return friends_.get(); }
  // The main window's notices.
  TMSNPopUp* Popup();

 private:
  TForm1& form_;
  std::unique_ptr<TfrmFace> face_;
  std::unique_ptr<TMSNPopUp> popup_;
  std::unique_ptr<TFrmUserList> friends_;
};

// The chats' hooks into the main window.
TChatEnvironment MainFormChatEnvironment(TForm1& form);
TTextChatEnvironment MainFormTextChatEnvironment(TForm1& form);
