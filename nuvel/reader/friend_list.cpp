/*
 * Shows the user's friends and own state, with small windows for finding a user, answering a
 * request, reading an answer and viewing a profile. Each friend is a top-level tree node that
 * carries its TUserInfo and is found by user name; SetNode writes record, text and icon together.
 * The outside world is reached through env_, whose entries may be unset and are tested before use.
 * A call to the core can outlast the window that made it, so the dialogs and the status and delete
 * actions hold a QPointer across it and stop when it has become null.
 */
#include "nuvel/reader/friend_list.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <algorithm>

#include "nuvel/reader/account_record.h"
#include "nuvel/reader/chat_ctrl.h"
#include "nuvel/reader/frm_chat.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/msn_popup.h"
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"
#include "nuvel/widgets/tray_icon.h"
#include "platform/codepage.h"
#include "rosterly/NodeRecords.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
std::string ToGbk(const QString& text) { return plat::Utf8ToGbkLossy(text.toStdString()); }
QString FromGbk(const std::string& gbk) {
  // Most names are plain ASCII: no converter needed.
  if (std::all_of(gbk.begin(), gbk.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return QString::fromLatin1(gbk.data(), static_cast<qsizetype>(gbk.size()));
  return QString::fromStdString(plat::GbkToUtf8Lossy(gbk));
}

constexpr int kFormHeight = 532, kMinWidth = 200, kMaxWidth = 210, kMinHeight = 400;

// A friend's node keeps what the list knows of the friend as fields beside what it shows: a
// reload of a thousand friends sets two values per node, not eight.
class TFriendNode : public QTreeWidgetItem {
 public:
  // A type number above UserType belongs to the application, so FriendOf can tell these nodes from
  // plain ones.
  static constexpr int kType = QTreeWidgetItem::UserType + 1;
  TFriendNode() : QTreeWidgetItem(kType) {}
  QTreeWidgetItem* clone() const override { return new TFriendNode(*this); }

  TUserInfo info;
  int picture = -1;
};

// The type is checked before the cast, so null and nodes of another type give null.
TFriendNode* FriendOf(QTreeWidgetItem* node) {
  return node && node->type() == TFriendNode::kType ? static_cast<TFriendNode*>(node) : nullptr;
}
// Borrows the test of the other overload; the result is const again and nothing is written.
const TFriendNode* FriendOf(const QTreeWidgetItem* node) {
  return FriendOf(const_cast<QTreeWidgetItem*>(node));
}
constexpr const char* kNoticeTitle = "晨星阅览";

// A face in a state: a head and shoulders in the state's colour.
QImage StateImage(int size, int face, int state) {
  static const QColor colours[4] = {QColor(150, 150, 150), QColor(40, 170, 60), QColor(210, 50, 40),
                                    QColor(230, 150, 20)};
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // The mask keeps the index within the four colours.
  const QColor c = colours[state & 3];
  p.setPen(c.darker(140));
  p.setBrush(face == 0 ? c : c.lighter(125));
  // The shapes are fractions of the size: at 40 pixels the head is 16 wide and starts 12 from the
  // left.
  const double s = size;
  p.drawEllipse(QRectF(s * 0.3, s * 0.08, s * 0.4, s * 0.4));
  p.drawRoundedRect(QRectF(s * 0.15, s * 0.52, s * 0.7, s * 0.42), s * 0.2, s * 0.2);
  return img;
}

// The order matters: all four states of face 0, then those of face 1 and so on, which is the
// numbering StatePicture computes. Changing one means changing the other.
std::vector<QImage> StateImages(int size) {
  std::vector<QImage> out;
  for (int face = 0; face < kFaceCount; ++face)
    for (int state = 0; state < 4; ++state) out.push_back(StateImage(size, face, state));
  return out;
}

QPushButton* Button(QWidget* parent, const char* text, const char* hint = nullptr) {
  auto* b = new QPushButton(Q(text), parent);
  if (hint) b->setToolTip(Q(hint));
  // Clicking such a button leaves the keyboard focus where it was.
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

QLabel* Label(QWidget* parent, const char* text, int x, int y, int w = 200) {
  auto* l = new QLabel(Q(text), parent);
  // Names and remarks written by other users end up in these labels. Without this, QLabel would
  // guess the format and might render them as rich text.
  l->setTextFormat(Qt::PlainText);
  l->setGeometry(x, y, w, 20);
  return l;
}

QLineEdit* Edit(QWidget* parent, int x, int y, int w) {
  auto* e = new QLineEdit(parent);
  e->setGeometry(x, y, w, 22);
  return e;
}

void Message(QWidget* owner, const char* text, int kind) {
  ShowMessageBox(owner, Q(text), Q(kApplicationTitle), kind);
}

}  // namespace

// Brings any number into the four known states: -1 becomes offline and 9 online. The caption,
// notice and picture lookups index by the result, so it must stay within their tables.
uint8_t ShownState(int state) {
  if (state < 0) return usOffline;
  return static_cast<uint8_t>(state > usLeave ? static_cast<int>(usOnline) : state);
}

QString StatusCaption(int state) {
  // Ordered by state number, like the notices below; a new state needs an entry in both and a
  // colour in StateImage.
  static const char* captions[4] = {"离线", "在线", "忙碌", "离开"};
  return Q(captions[ShownState(state)]);
}

QString StatusNoticeText(int state, const QString& name) {
  static const char* texts[4] = {"%1 下线了", "%1 上线了", "%1 忙碌", "%1 离开"};
  return Q(texts[ShownState(state)]).arg(name);
}

QString FriendNodeText(const QString& name, const QString& stateText) { return name + '(' + stateText + ')'; }

// Where face 1 exists, its state 2 is picture 4 * 1 + 2 = 6. A face out of range counts as face 0,
// so the index stays within the images that StateImages built.
int StatePicture(int faceIndex, int state) {
  const int face = faceIndex >= 0 && faceIndex < kFaceCount ? faceIndex : 0;
  return 4 * face + ShownState(state);
}

// ---- TFrmUserList

TFrmUserList::TFrmUserList(TFriendEnvironment env, QWidget* owner)
    : QWidget(owner, Qt::Window), env_(std::move(env)) {
  setObjectName("FrmUserList");
  setWindowTitle(Q("好友列表"));
  resize(kMinWidth, kFormHeight);
  frame_ = new TResizableFrame(this, Q("晨星阅览3 Beta"));
  setMinimumSize(kMinWidth, kMinHeight);
  setMaximumWidth(kMaxWidth);
  il1 = StateImages(kTreePicture);
  il2 = StateImages(kOwnPicture);
  // The tree's pixmaps are converted once, here; nodes then pick theirs by index.
  for (const QImage& image : il1) treeIcons_.emplace_back(QPixmap::fromImage(image));
  lbl1 = frame_->lblTitle;
  lblUserName = new QLabel(this);
  lblUserName->setTextFormat(Qt::PlainText);
  lblUserName->setStyleSheet("color: blue; text-decoration: underline;");
  lblUserName->setCursor(Qt::PointingHandCursor);
  // A QLabel has no click signal, so eventFilter watches for the mouse release.
  lblUserName->installEventFilter(this);
  btnUserStatus = new QPushButton(Q("在线"), this);
  btnUserStatus->setFocusPolicy(Qt::NoFocus);
  imgFaceBG = new QLabel(this);
  imgFaceBG->setStyleSheet("background: #eef6ff; border: 1px solid #8aa8c8; border-radius: 4px;");
  imgFace = new QLabel(this);
  btnChangeFace = Button(this, "…");
  tvUserList = new QTreeWidget(this);
  tvUserList->setObjectName("tvUserList");
  tvUserList->setHeaderHidden(true);
  tvUserList->setRootIsDecorated(false);
  tvUserList->setIndentation(29);
  tvUserList->setIconSize(QSize(kTreePicture, kTreePicture));
  tvUserList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvUserList->setContextMenuPolicy(Qt::CustomContextMenu);
  btnHome = Button(this, "⌂", "浏览首页");
  btnConfig = Button(this, "⚙", "个人设置");
  btnNotify = Button(this, "!");
  btnFind = Button(this, "+", "查找用户");
  btnClose = frame_->btnClose;
  btnMin = frame_->btnMin;
  btnMax = frame_->btnMax;
  // Minimising the friend list hides it.
  QObject::disconnect(btnMin, nullptr, this, nullptr);
  btnMin->setVisible(false);
  btnMax->setVisible(false);
  pm1 = new QMenu(this);
  mniOnline = pm1->addAction(Q("在线"));
  mniBusy = pm1->addAction(Q("忙碌"));
  mniLeave = pm1->addAction(Q("离开"));
  pm1->addSeparator();
  mniUserConfig = pm1->addAction(Q("个人资料"));
  mniSystemConfig = pm1->addAction(Q("系统设置"));
  pm2 = new QMenu(this);
  mniAddUser = pm2->addAction(Q("添加好友"));
  mniDeleteUser = pm2->addAction(Q("删除好友"));
  mniUserInfo = pm2->addAction(Q("查看资料"));
  pm2->addSeparator();
  mniChat = pm2->addAction(Q("聊天"));
  connect(mniOnline, &QAction::triggered, this, [this] { StatusMenuClick(0); });
  connect(mniBusy, &QAction::triggered, this, [this] { StatusMenuClick(1); });
  connect(mniLeave, &QAction::triggered, this, [this] { StatusMenuClick(2); });
  connect(mniUserConfig, &QAction::triggered, this, [this] { ShowUser(lblUserName->text()); });
  // Shared by the menu entry and the button at the bottom.
  auto settings = [this] {
    if (env_.ShowSettings)
      env_.ShowSettings(2);
    else
      LogMissing("the settings dialog");
  };
  connect(mniSystemConfig, &QAction::triggered, this, settings);
  connect(btnConfig, &QPushButton::clicked, this, settings);
  connect(mniAddUser, &QAction::triggered, this, [this] { OpenFindUser(); });
  connect(btnFind, &QPushButton::clicked, this, [this] { OpenFindUser(); });
  connect(mniDeleteUser, &QAction::triggered, this, [this] { mniDeleteUserClick(); });
  connect(mniUserInfo, &QAction::triggered, this, [this] { mniUserInfoClick(); });
  connect(mniChat, &QAction::triggered, this, [this] { mniChatClick(); });
  // Runs each time before the menu appears and fixes which friend its actions are for.
  connect(pm2, &QMenu::aboutToShow, this, [this] { PrepareFriendMenu(); });
  // The point arrives in the coordinates of the tree's viewport, so it is mapped to the screen
  // from there.
  connect(tvUserList, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { pm2->popup(tvUserList->viewport()->mapToGlobal(p)); });
  connect(btnUserStatus, &QPushButton::clicked, this,
          [this] { pm1->popup(btnUserStatus->mapToGlobal(QPoint(0, btnUserStatus->height()))); });
  connect(btnMin, &QAbstractButton::clicked, this, [this] { hide(); });
  // Places the children by hand, so it has to follow the creation of all of them.
  ResizeFrame();
  ShowOwnPicture(0);
}

// The find window has no parent to delete it. The other dialogs delete themselves when they close.
TFrmUserList::~TFrmUserList() { delete FrmFindUser.data(); }

void TFrmUserList::SetMyName(const QString& userName) {
  FFaceIndex = 0;
  // Another account's friends are not this one's.
  if (userName != FMyName) tvUserList->clear();
  FMyName = userName;
  lblUserName->setText(userName);
  // Shows the user as online without telling the server and without a balloon; the tray hint is
  // still refreshed.
  SetMyStatus(1, false);
}

// Changes only what this window shows. SetMyStatus uses it both to show a new state and to return
// to the old one.
void TFrmUserList::ApplyStatus(int status) {
  status_ = status;
  btnUserStatus->setText(StatusCaption(status));
  ShowOwnPicture(status);
}

void TFrmUserList::ShowOwnPicture(int state) {
  ownPicture_ = StatePicture(FFaceIndex, state);
  imgFace->setPixmap(QPixmap::fromImage(il2[static_cast<size_t>(ownPicture_)]));
  imgFace->update();
}

// Reads name and state back from the widgets, so it has to run after they have changed.
void TFrmUserList::SetTrayHint() {
  TCustomhTrayIcon* tray = env_.Tray ? env_.Tray() : nullptr;
  if (!tray) return;
  const QString hint = Q(kApplicationTitle) + "\r\n" + lblUserName->text() + ' ' + btnUserStatus->text();
  tray->SetHint(hint.toStdU16String());
}

// With notify set, a known state other than offline is shown at once, sent to the server and taken
// back unless the answer is 1. Other known states are only shown, and so is each one when there is
// no core. A number outside the known range leaves the shown state as it was.
void TFrmUserList::SetMyStatus(int status, bool notify) {
  const bool known = status >= usOffline && status <= usLeave;
  if (known && status != usOffline && notify && env_.core) {
    const int before = status_;
    // The window may be destroyed during the request below, and then no member may be touched
    // again.
    QPointer<TFrmUserList> self(this);
    // No second change can start from this button during the request, so before remains the right
    // state to return to.
    btnUserStatus->setEnabled(false);
    ApplyStatus(status);
    const int r = env_.core->ModifyUserPresent(static_cast<uint8_t>(status), std::string());
    if (!self) return;
    btnUserStatus->setEnabled(true);
    if (r != 1) {
      // The server kept the old state: so does the window, and nothing says it changed.
      ApplyStatus(before);
      SetTrayHint();
      return;
    }
  } else if (known) {
    ApplyStatus(status);
  }
  imgFace->repaint();
  if (notify) {
    if (TCustomhTrayIcon* tray = env_.Tray ? env_.Tray() : nullptr) {
      tray->SetBalloonHint((lblUserName->text() + ' ' + btnUserStatus->text()).toStdU16String());
      tray->SetBalloonTitle(Q("用户状态改变").toStdU16String());
      tray->SetBalloonFlags(bfInfo);
      tray->ShowBalloonHint();
    }
  }
  SetTrayHint();
}

// The menu offers no offline entry: its tags 0, 1 and 2 become the states 1, 2 and 3, online, busy
// and leave.
void TFrmUserList::StatusMenuClick(int tag) { SetMyStatus(tag + 1, true); }

QTreeWidgetItem* TFrmUserList::AddNode(const TUserInfo& info) {
  // Filled before it joins the tree: one change for the view, not one per field.
  auto* node = new TFriendNode();
  SetNode(node, info);
  tvUserList->addTopLevelItem(node);
  return node;
}

// Replaces the whole record, so fields the caller left unset fall back to the defaults of
// TUserInfo. A node that isn't a friend's is left alone.
void TFrmUserList::SetNode(QTreeWidgetItem* node, const TUserInfo& info) {
  TFriendNode* own = FriendOf(node);
  if (!own) return;
  const int picture = StatePicture(info.FaceIndex, info.State);
  own->info = info;
  own->picture = picture;
  node->setText(0, FriendNodeText(info.UserName, info.StateText));
  // StatePicture keeps the index in range, so no further check is needed.
  node->setIcon(0, treeIcons_[static_cast<size_t>(picture)]);
}

// Gives a copy that outlives the node; null or a foreign node gives a default record.
TUserInfo TFrmUserList::NodeInfo(const QTreeWidgetItem* node) const {
  const TFriendNode* own = FriendOf(node);
  return own ? own->info : TUserInfo();
}

int TFrmUserList::NodePicture(const QTreeWidgetItem* node) const {
  const TFriendNode* own = FriendOf(node);
  return own ? own->picture : -1;
}

// Goes through the nodes in order and compares exactly, so "Tom" does not find "tom". The first
// match wins, and null means the friend isn't listed.
QTreeWidgetItem* TFrmUserList::FindNode(const QString& userName) const {
  for (int i = 0; i < tvUserList->topLevelItemCount(); ++i) {
    QTreeWidgetItem* node = tvUserList->topLevelItem(i);
    const TFriendNode* own = FriendOf(node);
    if (own && own->info.UserName == userName) return node;
  }
  return nullptr;
}

// Reloads the list in one go: asks for the count, queries each friend by index and collects the
// nodes outside the tree.
void TFrmUserList::LoadFriends() {
  int count = 0;
  const int r = env_.core ? env_.core->QueryFriendCount(&count) : 0;
  // Emptied before the result is looked at, so a failed query, like a missing core, leaves an
  // empty list.
  tvUserList->clear();
  if (r != 1) return;
  // The count comes from outside and drives both the reservation and the loop: -5 becomes 0, and a
  // huge number stops at kMaxFriends.
  count = std::clamp(count, 0, kMaxFriends);
  QList<QTreeWidgetItem*> nodes;
  nodes.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::string name, stateText;
    uint8_t state = 0;
    // A friend whose data can't be had is passed over and the rest still load, so the tree may
    // hold fewer nodes than count.
    if (env_.core->QueryFriendBasicInfoByIndex(static_cast<unsigned>(i), &name, &state, &stateText) != 1)
      continue;
    TUserInfo info;
    info.UserName = FromGbk(name);
    info.State = ShownState(state);
    info.StateText = FromGbk(stateText);
    auto* node = new TFriendNode();
    SetNode(node, info);
    nodes.append(node);
  }
  // A single insertion spares the view an update per friend. From here on the tree owns the nodes.
  tvUserList->addTopLevelItems(nodes);
}

void TFrmUserList::AddFriend(const QString& userName) {
  // A friend listed already (an answer and a reload both adding it) keeps its one node.
  if (userName.isEmpty() || FindNode(userName)) return;
  uint8_t state = 0;
  std::string stateText;
  TUserInfo info;
  info.UserName = userName;
  // If the core can't tell the state, the friend is still listed, with the default state and text.
  if (env_.core && env_.core->QueryFriendInfoOfName(ToGbk(userName), &state, &stateText) == 1) {
    info.State = ShownState(state);
    info.StateText = FromGbk(stateText);
  }
  AddNode(info);
}

// Takes in a friend's new data. A name that isn't listed is ignored and brings no popup, and a
// listed friend's node is rewritten from these arguments alone.
void TFrmUserList::UpdateFriend(const QString& userName, const QString& nickName, const QString& stateText,
                                int faceIndex, int state) {
  QTreeWidgetItem* node = FindNode(userName);
  if (!node) return;
  TUserInfo info;
  info.UserName = userName;
  info.NickName = nickName;
  info.StateText = stateText;
  info.FaceIndex = faceIndex;
  info.State = ShownState(state);
  SetNode(node, info);
  // The state may be passed on as it came, since StatusNoticeText brings it into range itself.
  ShowPopup(Q(kNoticeTitle), StatusNoticeText(state, userName));
}

void TFrmUserList::ShowPopup(const QString& title, const QString& text) {
  TMSNPopUp* popup = env_.Popup ? env_.Popup() : nullptr;
  if (!popup) return;
  popup->Title = title;
  popup->Text = text;
  popup->ShowPopUp();
}

void TFrmUserList::PrepareFriendMenu() {
  QTreeWidgetItem* node = tvUserList->currentItem();
  // In Qt an item can be current without being selected. The menu then applies to nobody and its
  // friend actions are greyed out.
  if (node && !node->isSelected()) node = nullptr;
  // The actions work from this stored name, not from the current item, which may change or vanish
  // before they run.
  menuName_ = node ? NodeInfo(node).UserName : QString();
  const bool any = !menuName_.isEmpty();
  mniDeleteUser->setEnabled(any);
  mniUserInfo->setEnabled(any);
  mniChat->setEnabled(any);
}

void TFrmUserList::mniDeleteUserClick() {
  // The name the menu was opened for: the node may be gone by the time each wait ends.
  const QString name = menuName_;
  if (name.isEmpty()) return;
  // Both the question box and the request wait, and the window may go away during either, hence a
  // check after each.
  QPointer<TFrmUserList> self(this);
  const QString question = Q("您确认要删除好友 %1 吗？").arg(name);
  const int answer = ShowMessageBox(this, question, Q(kApplicationTitle), MB_ICONQUESTION | MB_YESNO);
  if (!self || answer != IDYES || !env_.core) return;
  mniDeleteUser->setEnabled(false);
  // The 2 ends a friendship, where SendRequest passes 0 to ask for one.
  const int r = env_.core->ModifyFriendShip(ToGbk(name), 2, std::string());
  if (!self) return;
  mniDeleteUser->setEnabled(true);
  if (r != 1) return Message(this, "删除好友失败", MB_ICONINFORMATION);
  // Looked up only now, since a reload during the wait replaces the nodes. Deleting an item takes
  // it out of its tree, and a friend already gone gives null, which delete ignores.
  delete FindNode(name);
}

void TFrmUserList::mniUserInfoClick() {
  if (!menuName_.isEmpty()) ShowUser(menuName_);
}

void TFrmUserList::mniChatClick() {
  const QString name = menuName_;
  TChatCtrl* chats = env_.Chats ? env_.Chats() : nullptr;
  if (name.isEmpty() || !chats) return;
  TFrmChat* form = nullptr;
  // A chat already open with this friend is brought to the front instead of being opened a second
  // time.
  if (chats->FindChat(name, nullptr, &form) && form) {
    form->show();
    form->raise();
    form->activateWindow();
    return;
  }
  chats->OpenChat(name, true);
}

// One find window is kept and reused, because closing it only hides it. Open clears what was typed
// the last time.
void TFrmUserList::OpenFindUser() {
  if (!FrmFindUser) FrmFindUser = new TFrmFindUser(*this);
  FrmFindUser->Open();
}

// No pointer is kept: the window deletes itself on closing, so several requests can stand open
// side by side.
void TFrmUserList::ShowRequest(const QString& userName, const QString& remark) {
  (new TFrmAddUserRep(*this))->ShowRequest(userName, remark);
}

void TFrmUserList::ShowAnswer(const QString& userName, const QString& remark, bool accepted) {
  (new TFrmAddUserRespone(*this))->ShowAnswer(userName, remark, accepted);
}

// Opened from a name, the profile is asked for without a refresh; its own button asks for one.
void TFrmUserList::ShowUser(const QString& userName) { (new TFrmUserInfo(*this))->ShowUser(userName, false); }

// At 200 by 532 the tree takes 180 by 398 from y = 97 and ends at 495. The line painted at 502 and
// the buttons from 508 to 528 follow below, so a change to one of these offsets has to fit the
// others and paintEvent.
void TFrmUserList::ResizeFrame() {
  const int w = width(), h = height();
  imgFaceBG->setGeometry(9, 31, 66, 66);
  imgFace->setGeometry(18, 39, kOwnPicture, kOwnPicture);
  btnChangeFace->setGeometry(imgFaceBG->x() + imgFaceBG->width() + 1, imgFaceBG->y() + 4, 18, 18);
  lblUserName->setGeometry(96, 40, w - 100, 20);
  btnUserStatus->setGeometry(96, 64, 60, 22);
  tvUserList->setGeometry(10, 97, w - 20, h - 134);
  const int lefts[4] = {17, 45, 74, 104};
  QPushButton* bottom[4] = {btnHome, btnConfig, btnNotify, btnFind};
  for (int i = 0; i < 4; ++i) bottom[i]->setGeometry(lefts[i], h - 24, 24, 20);
}

bool TFrmUserList::eventFilter(QObject* watched, QEvent* e) {
  if (watched == lblUserName && e->type() == QEvent::MouseButtonRelease) {
    ShowUser(lblUserName->text());
    // The release is used up here; other events take the usual way.
    return true;
  }
  return QWidget::eventFilter(watched, e);
}

void TFrmUserList::closeEvent(QCloseEvent* e) {
  // Closing only hides.
  hide();
  // Ignoring the event stops Qt from closing the window itself, so the tree and the state live on
  // until it is shown again.
  e->ignore();
}

void TFrmUserList::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  ResizeFrame();
}

void TFrmUserList::paintEvent(QPaintEvent*) {
  // Over the frame's background: the line above the bottom buttons.
  QPainter p(this);
  p.setPen(QColor(0x8A, 0xA8, 0xC8));
  p.drawLine(8, height() - 30, width() - 8, height() - 30);
}

// ---- the dialogs

TFriendDialog::TFriendDialog(TFrmUserList& list, const char* caption, int width, int height)
    : QWidget(nullptr, Qt::Window), list_(&list) {
  // The dialog has no parent and so isn't destroyed together with the list, which is why the
  // dialogs test list_ before each use.
  SetUpSkinnedWindow(this, Q(caption), width, height);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor::fromRgb(kSkinLightBlue));
  setPalette(pal);
  setAutoFillBackground(true);
  auto* frame = new TCaptionStripFrame(this, Q(caption), TDragRuleKind::CloseButton);
  lblCaption = frame->lblTitle;
  btnClose = frame->btnClose;
}

// Subtracts half the dialog from the centre of the target: for a centre of (800, 500) a 300 by 210
// dialog, whose own centre is (149, 104), moves to (651, 396). Without a window the primary screen
// serves as target.
void TFriendDialog::CenterOn(QWidget* window) {
  if (window) {
    move(window->geometry().center() - rect().center());
  } else if (QScreen* s = QGuiApplication::primaryScreen()) {
    move(s->availableGeometry().center() - rect().center());
  }
}

namespace {
// Null when there is no list or no main window, and CenterOn then falls back to the screen.
QWidget* MainWindowOf(TFrmUserList* list) {
  return list && list->Env().MainWindow ? list->Env().MainWindow() : nullptr;
}
}  // namespace

TFrmFindUser::TFrmFindUser(TFrmUserList& list) : TFriendDialog(list, "添加好友", 300, 210) {
  setObjectName("FrmFindUser");
  Label(this, "请输入你要查找的用户帐号：", 16, 34);
  edtUserName = Edit(this, 16, 56, 268);
  Label(this, "发送给对方的邀请好友请求：", 16, 86);
  edtRemark = Edit(this, 16, 108, 268);
  lblResult = Label(this, "", 16, 138, 268);
  lblResult->setStyleSheet("color: red;");
  btnAdd = new QPushButton(Q("添加好友"), this);
  btnAdd->setGeometry(120, 170, 76, 26);
  btnCancel = new QPushButton(Q("取消"), this);
  btnCancel->setGeometry(208, 170, 76, 26);
  connect(btnAdd, &QPushButton::clicked, this, [this] { btnAddClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { close(); });
}

void TFrmFindUser::Open() {
  edtUserName->clear();
  edtRemark->clear();
  lblResult->clear();
  CenterOn(MainWindowOf(list_));
  show();
  raise();
  activateWindow();
}

void TFrmFindUser::btnAddClick() {
  const QString name = edtUserName->text().trimmed();
  const QString own =
      list_ && list_->Env().MyName ? QString::fromStdString(list_->Env().MyName()) : QString();
  // An empty name or the user's own is not sent; the focus goes back to the name field.
  if (name.isEmpty() || name == own) {
    edtUserName->setFocus();
    return;
  }
  SendRequest(name, edtRemark->text().trimmed());
}

// True only when the server took the request. The window then closes, while after a failure it
// stays open with its texts, ready for another try.
bool TFrmFindUser::SendRequest(const QString& userName, const QString& remark) {
  TCoreProxy* core = list_ ? list_->Env().core : nullptr;
  if (!core) return false;
  QPointer<TFrmFindUser> self(this);
  btnAdd->setEnabled(false);
  lblResult->clear();
  const int r = core->ModifyFriendShip(ToGbk(userName), 0, ToGbk(remark));
  // Here false says only that the window is gone, not that the request failed.
  if (!self) return false;
  btnAdd->setEnabled(true);
  if (r != 1) {
    lblResult->setText(Q("好友请求发送失败"));
    return false;
  }
  close();
  return true;
}

TFrmAddUserRep::TFrmAddUserRep(TFrmUserList& list) : TFriendDialog(list, "添加好友回应", 320, 250) {
  setObjectName("FrmAddUserRep");
  // ShowRequest's caller keeps no pointer, so closing has to free the window.
  setAttribute(Qt::WA_DeleteOnClose);
  lblUserName = Label(this, "", 16, 34, 140);
  lblUserName->setStyleSheet("color: blue; text-decoration: underline;");
  lblUserName->setCursor(Qt::PointingHandCursor);
  lblUserName->installEventFilter(this);
  Label(this, "请求你为好友", 160, 34, 140);
  Label(this, "邀请信息：", 16, 60, 80);
  lblRemark = Label(this, "", 96, 60, 208);
  lblRemark->setWordWrap(true);
  rbAccept = new QRadioButton(Q("接受请求"), this);
  rbAccept->setGeometry(16, 96, 120, 22);
  rbAccept->setChecked(true);
  rbReject = new QRadioButton(Q("拒绝请求"), this);
  rbReject->setGeometry(150, 96, 120, 22);
  Label(this, "理由：", 16, 130, 60);
  edtRemark = Edit(this, 16, 152, 288);
  btnOK = new QPushButton(Q("确定"), this);
  btnOK->setGeometry(140, 210, 76, 26);
  btnCancel = new QPushButton(Q("取消"), this);
  btnCancel->setGeometry(228, 210, 76, 26);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { close(); });
}

void TFrmAddUserRep::ShowRequest(const QString& userName, const QString& remark) {
  // The answer and the profile link use this copy of the name and not the label's text.
  FRequester = userName;
  lblUserName->setText(userName);
  lblRemark->setText(remark);
  CenterOn(MainWindowOf(list_));
  show();
  raise();
}

void TFrmAddUserRep::btnOKClick() {
  // Read before the wait, so the friend is listed according to the answer that was sent, even if
  // the choice changes meanwhile.
  const bool accepted = rbAccept->isChecked();
  TCoreProxy* core = list_ ? list_->Env().core : nullptr;
  QPointer<TFrmAddUserRep> self(this);
  btnOK->setEnabled(false);
  const int r = core ? core->ModifyFriendShipRespnose(ToGbk(FRequester), 0,
                                                      ToGbk(edtRemark->text().trimmed()), accepted)
                     : -1;
  // After the request the window may already have deleted itself.
  if (!self) return;
  // The friend is listed only once the server took the answer.
  if (accepted && r == 1 && list_) list_->AddFriend(FRequester);
  close();
}

bool TFrmAddUserRep::eventFilter(QObject* watched, QEvent* e) {
  if (watched == lblUserName && e->type() == QEvent::MouseButtonRelease) {
    if (list_) list_->ShowUser(FRequester);
    return true;
  }
  return TFriendDialog::eventFilter(watched, e);
}

TFrmAddUserRespone::TFrmAddUserRespone(TFrmUserList& list) : TFriendDialog(list, "添加好友确认", 320, 200) {
  setObjectName("FrmAddUserRespone");
  setAttribute(Qt::WA_DeleteOnClose);
  lblUserName = Label(this, "", 16, 38, 140);
  lblUserName->setStyleSheet("color: blue; text-decoration: underline;");
  lblUserName->setCursor(Qt::PointingHandCursor);
  lblUserName->installEventFilter(this);
  lblResult = Label(this, "", 160, 38, 150);
  Label(this, "理由：", 16, 76, 60);
  edtRemark = Edit(this, 16, 98, 288);
  // Holds the other user's reason, for reading only.
  edtRemark->setReadOnly(true);
  btnOK = new QPushButton(Q("确定"), this);
  btnOK->setGeometry(228, 160, 76, 26);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
}

void TFrmAddUserRespone::ShowAnswer(const QString& userName, const QString& remark, bool accepted) {
  lblUserName->setText(userName);
  edtRemark->setText(remark);
  // Kept with FAccepted until OK is pressed, since nothing is added to the list when the answer
  // arrives.
  FUserName = userName;
  FAccepted = accepted;
  lblResult->setText(accepted ? Q("通过你的好友请求。") : Q("拒绝你的好友请求。"));
  CenterOn(MainWindowOf(list_));
  show();
  raise();
}

void TFrmAddUserRespone::btnOKClick() {
  // AddFriend passes over a name already listed, so confirming twice does no harm to the list.
  if (FAccepted && list_) list_->AddFriend(FUserName);
  close();
}

bool TFrmAddUserRespone::eventFilter(QObject* watched, QEvent* e) {
  if (watched == lblUserName && e->type() == QEvent::MouseButtonRelease) {
    if (list_) list_->ShowUser(FUserName);
    return true;
  }
  return TFriendDialog::eventFilter(watched, e);
}

// Lays out a read-only profile in two columns; ShowUser fills it afterwards.
TFrmUserInfo::TFrmUserInfo(TFrmUserList& list) : TFriendDialog(list, "查看资料", 420, 330) {
  setObjectName("FrmUserInfo");
  setAttribute(Qt::WA_DeleteOnClose);
  // Points to the member that will hold the field, so the loops below can create each edit and
  // store it in one step.
  struct Row {
    const char* label;
    QLineEdit** edit;
  };
  const Row left[] = {{"用户名：", &edtID},  {"姓名：", &edtName}, {"昵称：", &edtNickName},
                      {"生日：", &edtBirth}, {"城市：", &edtCity}, {"办公号码：", &edtOfficeTel}};
  const Row right[] = {{"住宅号码：", &edtHomeTel},
                       {"移动号码：", &edtMobile},
                       {"邮箱地址：", &edtEmail},
                       {"个人主页：", &edtHomeURL}};
  // Rows are 30 apart. The six on the left run from 36 to 186; on the right the two boxes take 36
  // and 66 and the four fields 96 to 186, so both columns end level.
  int y = 36;
  for (const Row& r : left) {
    Label(this, r.label, 12, y, 72);
    *r.edit = Edit(this, 84, y, 118);
    y += 30;
  }
  y = 36;
  Label(this, "性别：", 212, y, 72);
  cbbSex = new QComboBox(this);
  cbbSex->setGeometry(284, y, 124, 22);
  cbbSex->addItems({Q("男"), Q("女")});
  y += 30;
  Label(this, "省份：", 212, y, 72);
  cbbProvince = new QComboBox(this);
  cbbProvince->setGeometry(284, y, 124, 22);
  cbbProvince->addItems(ProfileProvinces());
  y += 30;
  for (const Row& r : right) {
    Label(this, r.label, 212, y, 72);
    *r.edit = Edit(this, 284, y, 124);
    y += 30;
  }
  for (QWidget* w :
       std::initializer_list<QWidget*>{edtID, edtName, edtNickName, edtBirth, edtCity, edtOfficeTel,
                                       edtHomeTel, edtMobile, edtEmail, edtHomeURL, cbbSex, cbbProvince})
    w->setEnabled(false);
  // Without a choice the boxes stay blank until a record arrives, rather than showing their first
  // entry as if it were known.
  cbbSex->setCurrentIndex(-1);
  cbbProvince->setCurrentIndex(-1);
  btnRefresh = new QPushButton(Q("刷新"), this);
  btnRefresh->setGeometry(244, 290, 76, 26);
  btnClose2 = new QPushButton(Q("关闭"), this);
  btnClose2->setGeometry(332, 290, 76, 26);
  connect(btnRefresh, &QPushButton::clicked, this, [this] { ShowUser(FUserName, true); });
  connect(btnClose2, &QPushButton::clicked, this, [this] { close(); });
}

// Shows the window before asking, so it is visible during the wait. On the first call its fields
// are still empty, and a failed refresh leaves the earlier values in place.
void TFrmUserInfo::ShowUser(const QString& userName, bool refresh) {
  FUserName = userName;
  account_info record;
  CenterOn(nullptr);
  show();
  TCoreProxy* core = list_ ? list_->Env().core : nullptr;
  QPointer<TFrmUserInfo> self(this);
  // One query at a time: the refresh button waits for the answer.
  btnRefresh->setEnabled(false);
  // Without a core the result is -1, which ends in the same message as a failed query.
  const int r = core ? core->QueryUserInfo(&record, ToGbk(userName), refresh ? 1 : 0) : -1;
  if (!self) return;
  btnRefresh->setEnabled(true);
  if (r != 1) return Message(this, "网络忙，查看用户资料失败", MB_ICONINFORMATION);
  // sizeof gives the length of each text only while the record's fields are arrays; turned into
  // pointers, they would pass the pointer's size.
  const std::pair<QLineEdit*, QString> texts[] = {
      {edtID, AccountText(record.e164Name, sizeof record.e164Name)},
      {edtName, AccountText(record.name, sizeof record.name)},
      {edtNickName, AccountText(record.nickName, sizeof record.nickName)},
      {edtBirth, AccountText(record.birthDate, sizeof record.birthDate)},
      {edtCity, AccountText(record.city, sizeof record.city)},
      {edtOfficeTel, AccountText(record.officePhone, sizeof record.officePhone)},
      {edtHomeTel, AccountText(record.homePhone, sizeof record.homePhone)},
      {edtMobile, AccountText(record.mobilePhone, sizeof record.mobilePhone)},
      {edtEmail, AccountText(record.email, sizeof record.email)},
      {edtHomeURL, AccountText(record.homePage, sizeof record.homePage)}};
  for (const auto& [edit, text] : texts) {
    edit->setText(text);
    // A text longer than its field then shows its beginning, not its end.
    edit->setCursorPosition(0);
  }
  // 0 and 1 follow the order in which the box was filled; other values leave it blank.
  cbbSex->setCurrentIndex(record.sex <= 1 ? record.sex : -1);
  // indexOf gives -1 for a province that isn't in the list, which also leaves the box blank. The
  // box was filled from the same list, so the positions agree.
  cbbProvince->setCurrentIndex(
      static_cast<int>(ProfileProvinces().indexOf(AccountText(record.province, sizeof record.province))));
}
