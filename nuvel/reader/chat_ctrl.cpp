#include "nuvel/reader/chat_ctrl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nuvel/reader/frm_chat.h"
#include "nuvel/reader/group_chat_text.h"
#include "nuvel/reader/im_event_records.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/widgets/font_qt.h"
#include "nuvel/widgets/tray_icon.h"
#include "platform/codepage.h"
#include "rosterly/NodeRecords.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

constexpr int kMinPeerPoints = 6;
constexpr int kMaxPeerPoints = 72;
constexpr int kScreenPpi = 96;

}  // namespace

QFont ChatFontFromText(const std::string& fontText, QColor* color) {
  TFontSpec spec;
  QFont font;
  *color = Qt::black;
  if (fontText.empty() || !StringToFont(fontText, &spec)) return font;
  font = ToQFont(spec);
  // The size was the peer's at its pixels per inch: the same pixels here, within bounds.
  const double points = std::round(double(spec.size) * spec.ppi / kScreenPpi);
  font.setPointSize(static_cast<int>(std::clamp<double>(points, kMinPeerPoints, kMaxPeerPoints)));
  *color = ToQColor(spec.color);
  return font;
}

// ---- TIMMessageHandler

void TIMMessageHandler::OnPlatformEvent(int eventCode, intptr_t data) {
  TAbsPlamFormHandler::OnPlatformEvent(eventCode, data);
  switch (eventCode) {
    case kIMTextEvent: {
      if (!data) return;
      const auto& record = *reinterpret_cast<const instant_msg_info*>(data);
      // A message to the readers of a page is the group chat's alone: a window of its own here
      // would show its font prefix as text.
      if (IsGroupChatText(ReadIMTextBytes(record))) return;
      const TIMTextEvent e = ReadIMTextEvent(record);
      ctrl_.OnIMText(e.sender, e.receiver, e.time, e.text, e.fontText);
      return;
    }
    case kFriendRequestEvent: {
      if (!data) return;
      const TFriendEvent e = ReadFriendRequest(*reinterpret_cast<const FriendRequestRecord*>(data));
      ctrl_.OnFriendRequest(e.firstName, e.remark);
      return;
    }
    case kFriendAnswerEvent: {
      if (!data) return;
      const TFriendEvent e = ReadFriendAnswer(*reinterpret_cast<const FriendAnswerRecord*>(data));
      // The answering user is the one of the two names that is not our own.
      const QString who = e.firstName == ctrl_.MyName() ? e.secondName : e.firstName;
      ctrl_.OnFriendAnswer(who, e.remark, e.accepted);
      return;
    }
    case kFriendStatusEvent:
      if (data) FriendStatus(reinterpret_cast<const char*>(data));
      return;
    case kFriendListEvent:
      ctrl_.ReloadFriends();
      return;
    case kLoginStateEvent:
      LoginState(data);
      return;
    default:
      return;
  }
}

void TIMMessageHandler::FriendStatus(const char* field) {
  const QString name = ReadTextField(field, kFriendNameField);
  TChatEnvironment& env = ctrl_.Env();
  if (!env.core || !env.UpdateFriend) return;
  uint8_t state = 0;
  std::string stateText;
  if (env.core->QueryFriendInfoOfName(plat::Utf8ToGbkLossy(name.toStdString()), &state, &stateText) != 1)
    return;
  env.UpdateFriend(name, QString::fromStdString(plat::GbkToUtf8Lossy(stateText)), state);
}

void TIMMessageHandler::LoginState(intptr_t value) {
  TChatEnvironment& env = ctrl_.Env();
  TCustomhTrayIcon* tray = env.Tray ? env.Tray() : nullptr;
  const QString user = ctrl_.MyName();
  QString balloon;
  if (value == kLoginStateOnline) {
    // The link is back. Only a session that still stands is online again: after a kick or a
    // refused relogin the account stays off.
    const bool session = env.LoggedIn && env.LoggedIn();
    if (session) {
      if (env.SetMyStatus) env.SetMyStatus(1);
      if (tray) tray->SetIconIndex(1);
      if (!user.isEmpty()) balloon = Q("用户%1上线").arg(user);
    }
  } else {
    if (env.SetMyStatus) env.SetMyStatus(0);
    if (tray) tray->SetIconIndex(0);
    // A network loss is logged in again in the background; anything else ends the session.
    if (value != kNetworkFailure && env.SetLoggedIn) env.SetLoggedIn(false);
    if (value == kLoggedInElsewhere)
      balloon = Q("用户%1在其他机器登录，此处被迫下线").arg(user);
    else if (value == kNetworkFailure)
      balloon = Q("由于网络问题，用户%1下线").arg(user);
    else
      balloon = Q("由于未知问题，用户%1下线").arg(user);
  }
  if (!tray) return;
  tray->SetBalloonTitle(Q(kApplicationTitle).toStdU16String());
  tray->SetBalloonFlags(bfInfo);
  if (!balloon.isEmpty()) tray->SetBalloonHint(balloon.toStdU16String());
  tray->ShowBalloonHint();
}

// ---- TChatCtrl

TChatCtrl::TChatCtrl(TChatEnvironment env) : env_(std::move(env)) {
  handler_ = std::make_unique<TIMMessageHandler>(*this);
}

TChatCtrl::~TChatCtrl() {
  CloseAll();
  handler_.reset();
}

QString TChatCtrl::MyName() const { return env_.MyName ? QString::fromStdString(env_.MyName()) : QString(); }

void TChatCtrl::AddChat(const QString& userName, uintptr_t handle, TFrmChat* form) {
  list_.Add({userName, handle, form});
}

void TChatCtrl::RemoveChat(const QString& userName) {
  const int i = IndexOfUser(userName);
  if (i >= 0) list_.DeleteRec(static_cast<size_t>(i));
}

bool TChatCtrl::FindChat(const QString& userName, uintptr_t* handle, TFrmChat** form) {
  const int i = IndexOfUser(userName);
  if (i < 0) return false;
  if (handle) *handle = list_[i].Handle;
  if (form) *form = list_[i].Form;
  return true;
}

int TChatCtrl::IndexOfUser(const QString& userName) {
  const QString name = TrimControls(userName);
  for (size_t i = 0; i < list_.Count(); ++i) {
    // A window that went without telling (never expected) gives its place up.
    if (!list_[i].Form) continue;
    if (TrimControls(list_[i].UserName) == name) return static_cast<int>(i);
  }
  return -1;
}

void TChatCtrl::CloseAll() {
  // Freeing a window takes it off the list: free them from a copy.
  std::vector<QPointer<TFrmChat>> forms;
  for (size_t i = 0; i < list_.Count(); ++i) forms.push_back(list_[i].Form);
  for (auto& f : forms) delete f.data();
  list_.Clear();
}

TFrmChat* TChatCtrl::OpenChat(const QString& peerName, bool activate) {
  TFrmChat* form = nullptr;
  if (FindChat(peerName, nullptr, &form) && form) return form;
  form = new TFrmChat(*this);
  form->StartChat(TrimControls(peerName), activate);
  return form;
}

void TChatCtrl::OnIMText(const QString& sender, const QString&, const QString& time, const QString& text,
                         const std::string& fontText) {
  const QString name = TrimControls(sender);
  // Nobody to answer: the group chat shows it.
  if (name.isEmpty()) return;
  TFrmChat* form = nullptr;
  if (!FindChat(name, nullptr, &form) || !form) {
    if (list_.Count() >= static_cast<size_t>(kMaxChatWindowsByMessage)) return;
    form = OpenChat(name, false);
  }
  QColor color;
  const QFont font = ChatFontFromText(fontText, &color);
  form->AddChatText(name, time, text, font, color);
}

void TChatCtrl::OnFriendRequest(const QString& userName, const QString& remark) {
  if (!env_.ShowFriendRequest) return LogMissing("the friend request dialog");
  env_.ShowFriendRequest(userName, remark);
}

void TChatCtrl::OnFriendAnswer(const QString& userName, const QString& remark, bool accepted) {
  if (!env_.ShowFriendAnswer) return LogMissing("the friend answer dialog");
  env_.ShowFriendAnswer(userName, remark, accepted);
}

void TChatCtrl::ReloadFriends() {
  if (env_.LoadFriends) env_.LoadFriends();
}
