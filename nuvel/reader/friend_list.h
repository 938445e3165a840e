#pragma once
// The friend list: the own name and presence, and a tree of friends with their presence; the
// dialogs of friend requests and answers, and the read-only profile window.
#include <QCheckBox>
#include <QComboBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QTreeWidget>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "nuvel/reader/core_proxy.h"

class TChatCtrl;
class TCustomhTrayIcon;
class TMSNPopUp;
class QAbstractButton;
class TResizableFrame;
class TFrmFindUser;

// What the friend windows need of the rest of the reader; unset hooks stand for windows that
// do not exist.
struct TFriendEnvironment {
  TCoreProxy* core = nullptr;
  std::function<std::string()> MyName;  // the logged-in user (UTF-8)
  std::function<TCustomhTrayIcon*()> Tray;
  std::function<TMSNPopUp*()> Popup;  // the main window's notices
  std::function<QWidget*()> MainWindow;
  std::function<TChatCtrl*()> Chats;
  std::function<void(int page)> ShowSettings;  // the settings dialog on a page
};

// Presence states as the list shows them; anything above away shows as online.
enum TUserState : uint8_t { usOffline = 0, usOnline = 1, usBusy = 2, usLeave = 3 };
uint8_t ShownState(int state);
// "离线", "在线", "忙碌", "离开".
QString StatusCaption(int state);
// The notice when a friend changes to the state: "%s 上线了" and so on.
QString StatusNoticeText(int state, const QString& name);
// "name(state text)".
QString FriendNodeText(const QString& name, const QString& stateText);
// Picture 4 × face + state of the lists, within them.
int StatePicture(int faceIndex, int state);

// One friend node's data.
struct TUserInfo {
  QString UserName;
  uint8_t State = 0;
  int32_t FaceIndex = 0;
  QString NickName;
  QString StateText;
};

inline constexpr int kFaceCount = 2;  // pictures of each list: faces × 4 states
inline constexpr int kTreePicture = 26, kOwnPicture = 50;
inline constexpr int kMaxFriends = 10000;

class TFrmUserList : public QWidget {
 public:
  explicit TFrmUserList(TFriendEnvironment env, QWidget* owner = nullptr);
  ~TFrmUserList() override;

  void SetMyName(const QString& userName);
  void SetMyStatus(int status, bool notify);
  void LoadFriends();
  void AddFriend(const QString& userName);
  void UpdateFriend(const QString& userName, const QString& nickName, const QString& stateText, int faceIndex,
                    int state);
  void ShowPopup(const QString& title, const QString& text);
  void ResizeFrame();

  // The friend dialogs, as the IM events and the menus open them.
  void OpenFindUser();
  void ShowRequest(const QString& userName, const QString& remark);
  void ShowAnswer(const QString& userName, const QString& remark, bool accepted);
  void ShowUser(const QString& userName);

  // The menu actions on the friend the menu was opened for (an empty name: none).
  void PrepareFriendMenu();
  void mniDeleteUserClick();
  void mniUserInfoClick();
  void mniChatClick();
  void StatusMenuClick(int tag);

  const QString& MyName() const { return FMyName; }
  int MyStatus() const { return status_; }
  const QString& MenuName() const { return menuName_; }
  // The node of a friend (first in tree order), or null.
  QTreeWidgetItem* FindNode(const QString& userName) const;
  TUserInfo NodeInfo(const QTreeWidgetItem* node) const;
  int NodePicture(const QTreeWidgetItem* node) const;
  int OwnPicture() const { return ownPicture_; }
  TFrmFindUser* FindUserDialog() { return FrmFindUser.data(); }
  TFriendEnvironment& Env() { return env_; }

  QLabel* lbl1;
  QLabel* lblUserName;
  QPushButton* btnUserStatus;
  QLabel* imgFace;
  QLabel* imgFaceBG;
  QPushButton* btnChangeFace;
  QTreeWidget* tvUserList;
  QPushButton* btnHome;
  QPushButton* btnConfig;
  QPushButton* btnNotify;
  QPushButton* btnFind;
  QAbstractButton* btnClose;  // the frame's title buttons
  QAbstractButton* btnMin;
  QAbstractButton* btnMax;
  QMenu* pm1;
  QAction *mniOnline, *mniBusy, *mniLeave, *mniUserConfig, *mniSystemConfig;
  QMenu* pm2;
  QAction *mniAddUser, *mniDeleteUser, *mniUserInfo, *mniChat;
  std::vector<QImage> il1, il2;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QTreeWidgetItem* AddNode(const TUserInfo& info);
  void SetNode(QTreeWidgetItem* node, const TUserInfo& info);
  void ShowOwnPicture(int state);
  void ApplyStatus(int status);
  void SetTrayHint();

  TFriendEnvironment env_;
  QString FMyName;
  int32_t FFaceIndex = 0;
  int status_ = 0;
  int ownPicture_ = 0;
  QString menuName_;
  QPointer<TFrmFindUser> FrmFindUser;
  std::vector<QIcon> treeIcons_;  // il1 made once
  TResizableFrame* frame_;
};

// The dialogs' common look: frameless, rounded, light blue, a task-bar entry of their own.
class TFriendDialog : public QWidget {
 public:
  TFriendDialog(TFrmUserList& list, const char* caption, int width, int height);

 protected:
  void CenterOn(QWidget* window);
  QPointer<TFrmUserList> list_;
  QLabel* lblCaption;
  QAbstractButton* btnClose;
};

class TFrmFindUser : public TFriendDialog {
 public:
  explicit TFrmFindUser(TFrmUserList& list);
  void Open();
  void btnAddClick();
  // False (the dialog stays, with a line saying so) when the request did not go out.
  bool SendRequest(const QString& userName, const QString& remark);

  QLineEdit* edtUserName;
  QLineEdit* edtRemark;
  QLabel* lblResult;
  QPushButton* btnAdd;
  QPushButton* btnCancel;
};

class TFrmAddUserRep : public TFriendDialog {
 public:
  explicit TFrmAddUserRep(TFrmUserList& list);
  void ShowRequest(const QString& userName, const QString& remark);
  void btnOKClick();

  QString FRequester;
  QLabel* lblUserName;
  QLabel* lblRemark;
  QRadioButton* rbAccept;
  QRadioButton* rbReject;
  QLineEdit* edtRemark;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

class TFrmAddUserRespone : public TFriendDialog {
 public:
  explicit TFrmAddUserRespone(TFrmUserList& list);
  void ShowAnswer(const QString& userName, const QString& remark, bool accepted);
  void btnOKClick();

  QString FUserName;
  bool FAccepted = false;
  QLabel* lblUserName;
  QLabel* lblResult;
  QLineEdit* edtRemark;
  QPushButton* btnOK;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

class TFrmUserInfo : public TFriendDialog {
 public:
  explicit TFrmUserInfo(TFrmUserList& list);
  void ShowUser(const QString& userName, bool refresh);

  QString FUserName;
  QLineEdit *edtID, *edtName, *edtNickName, *edtBirth, *edtCity, *edtOfficeTel, *edtHomeTel, *edtMobile,
      *edtEmail, *edtHomeURL;
  QComboBox *cbbSex, *cbbProvince;
  QPushButton* btnRefresh;
  QPushButton* btnClose2;
};
