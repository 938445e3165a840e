#pragma once
// Instant messages between friends: one chat window per partner, and the IM events of the core
// library turned into windows, dialogs, tray balloons and friend-list updates.
#include <QFont>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nuvel/reader/core_proxy.h"

class TCustomhTrayIcon;
class TFrmChat;
class TfrmFace;
class TChatCtrl;

// The IM events the chat handler takes.
inline constexpr int kIMTextEvent = 310;
inline constexpr int kFriendRequestEvent = 315;
inline constexpr int kFriendAnswerEvent = 317;
inline constexpr int kFriendStatusEvent = 2001;
inline constexpr int kFriendListEvent = 2004;
inline constexpr int kLoginStateEvent = 2006;
// Reasons of event 2006.
inline constexpr intptr_t kLoginStateOnline = 0;
inline constexpr intptr_t kLoggedInElsewhere = 600;
inline constexpr intptr_t kNetworkFailure = 601;
// The name field of event 2001.
inline constexpr size_t kFriendNameField = 16;
// Windows that messages open; past this a sender's message shows in the group chat only.
inline constexpr int kMaxChatWindowsByMessage = 64;

// What chats need of the rest of the reader. Unset hooks stand for windows that do not exist:
// the friend list (its three hooks), the friend dialogs, the navigation window.
struct TChatEnvironment {
  TCoreProxy* core = nullptr;
  std::function<std::string()> MyName;  // the logged-in user (UTF-8)
  std::function<bool()> LoggedIn;
  std::function<void(bool)> SetLoggedIn;
  std::function<TCustomhTrayIcon*()> Tray;
  std::function<void(int status)> SetMyStatus;
  std::function<void(const QString& name, const QString& stateText, int state)> UpdateFriend;
  std::function<void()> LoadFriends;
  std::function<void(const QString& name, const QString& remark)> ShowFriendRequest;
  std::function<void(const QString& name, const QString& remark, bool accepted)> ShowFriendAnswer;
  std::function<void(const QString& name)> ShowFriendInfo;
  std::function<void(int kind)> OpenNavigation;
  std::function<TfrmFace*()> FacePicker;
  // Folders of the chat boxes' pictures (native, UTF-8); empty: the program folder's.
  QString graphicsFolder, emotionsFolder;
};

// One open chat window.
struct TChatRec {
  QString UserName;
  uintptr_t Handle = 0;
  QPointer<TFrmChat> Form;
};

class TChatList {
 public:
  size_t Count() const { return recs_.size(); }
  TChatRec& operator[](size_t i) { return *recs_[i]; }
  void Add(TChatRec rec) { recs_.push_back(std::make_unique<TChatRec>(std::move(rec))); }
  void DeleteRec(size_t index) { recs_.erase(recs_.begin() + static_cast<std::ptrdiff_t>(index)); }
  void Clear() { recs_.clear(); }

 private:
  std::vector<std::unique_ptr<TChatRec>> recs_;
};

class TIMMessageHandler : public TAbsPlamFormHandler {
 public:
  explicit TIMMessageHandler(TChatCtrl& ctrl) : ctrl_(ctrl) {}
  void OnPlatformEvent(int eventCode, intptr_t data) override;

 private:
  void FriendStatus(const char* name);
  void LoginState(intptr_t value);
  TChatCtrl& ctrl_;
};

class TChatCtrl {
 public:
  explicit TChatCtrl(TChatEnvironment env);
  ~TChatCtrl();
  TChatCtrl(const TChatCtrl&) = delete;
  TChatCtrl& operator=(const TChatCtrl&) = delete;

  void AddChat(const QString& userName, uintptr_t handle, TFrmChat* form);
  void RemoveChat(const QString& userName);
  bool FindChat(const QString& userName, uintptr_t* handle, TFrmChat** form);
  int IndexOfUser(const QString& userName);
  void CloseAll();
  size_t Count() const { return list_.Count(); }

  void OnIMText(const QString& sender, const QString& receiver, const QString& time, const QString& text,
                const std::string& fontText);
  void OnFriendRequest(const QString& userName, const QString& remark);
  void OnFriendAnswer(const QString& userName, const QString& remark, bool accepted);
  void ReloadFriends();
  // A window for the partner, opened when there is none (the friend list's chat item).
  TFrmChat* OpenChat(const QString& peerName, bool activate);

  TChatEnvironment& Env() { return env_; }
  QString MyName() const;

 private:
  TChatEnvironment env_;
  TChatList list_;
  std::unique_ptr<TIMMessageHandler> handler_;
};

// A peer's font text as a font and colour: a text that does not parse gives the default
// font; sizes are taken at the peer's pixels per inch and kept within 6..72 pt.
QFont ChatFontFromText(const std::string& fontText, QColor* color);
