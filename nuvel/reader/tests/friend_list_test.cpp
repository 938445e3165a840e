// The friend list and its dialogs over a core the test plays: the tree from the core's list,
// presence changes with their notices, the own status, requests, answers, removal, profiles,
// and what happens when the list changes while a menu, a question or a query waits.
#include "nuvel/reader/friend_list.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

#include "nuvel/reader/chat_ctrl.h"
#include "nuvel/reader/frm_chat.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/tests/im_test_support.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/msn_popup.h"
#include "platform/codepage.h"
#include "rosterly/NodeRecords.h"
#include "testing/virtual_clock.h"

namespace {

QString Q(const char* s) { return QString::fromUtf8(s); }
std::string Gbk(const char* utf8) { return plat::Utf8ToGbkLossy(utf8); }

// The core's friend calls as the test plays them.
struct FriendCore : FakeAccountCore {
  struct Friend {
    std::string name, stateText;
    uint8_t state;
  };
  std::vector<Friend> friends;
  int countResult = 1;
  std::deque<int> modifyResults;  // ModifyFriendShip, one each; empty: 1
  int answerResult = 1, presentResult = 1, infoResult = 1;
  std::function<void()> duringWait;  // runs inside each server call, as its message pump would
  std::function<void(account_info*)> fillInfo;

  static FriendCore* Self() { return static_cast<FriendCore*>(Current()); }
  void Wait() {
    if (auto during = duringWait) during();
  }

  static TCoreFunctions Functions() {
    TCoreFunctions f = FakeAccountCore::Functions();
    f.QueryFriendCount = [](int* count) {
      *count = static_cast<int>(Self()->friends.size());
      return Self()->countResult;
    };
    f.QueryFriendBasicInfoByIndex = [](unsigned i, char* name, int, int, unsigned char* state, char* text) {
      auto& fl = Self()->friends;
      if (i >= fl.size()) return -1;
      std::strcpy(name, fl[i].name.c_str());
      std::strcpy(text, fl[i].stateText.c_str());
      *state = fl[i].state;
      return 1;
    };
    f.QueryFriendBasicInfoByName = [](const char* name, int, int, unsigned char* state, char* text) {
      for (const Friend& fr : Self()->friends)
        if (fr.name == name) {
          *state = fr.state;
          std::strcpy(text, fr.stateText.c_str());
          return 1;
        }
      return -1;
    };
    f.ModifyFriendShip = [](const char* name, unsigned char kind, const char* text) {
      FriendCore* me = Self();
      me->calls.push_back("ModifyFriendShip " + std::string(name) + " " + std::to_string(kind) + " " + text);
      me->Wait();
      if (me->modifyResults.empty()) return 1;
      const int r = me->modifyResults.front();
      me->modifyResults.pop_front();
      return r;
    };
    f.ModifyFriendShipRespnose = [](const char* name, unsigned char kind, const char* text, int accept) {
      FriendCore* me = Self();
      me->calls.push_back("Answer " + std::string(name) + " " + std::to_string(kind) + " " + text + " " +
                          std::to_string(accept));
      me->Wait();
      return me->answerResult;
    };
    f.ModifyUserPresent = [](unsigned char state, char* text) {
      FriendCore* me = Self();
      me->calls.push_back("Present " + std::to_string(state) + " " + (text ? text : "null"));
      me->Wait();
      return me->presentResult;
    };
    f.QueryUserInfo = [](account_info* out, char* name, int flag) {
      FriendCore* me = Self();
      me->calls.push_back("QueryUserInfo " + std::string(name ? name : "") + " " + std::to_string(flag));
      me->Wait();
      if (me->infoResult == 1 && me->fillInfo) me->fillInfo(out);
      return me->infoResult;
    };
    return f;
  }
};

class FriendListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.BindFunctions(FriendCore::Functions());
    SetCoreProxy(&core_);
    tray_.SetIconCount(2);
    tray_.SetVisible(true);
    popup_.ScreenProvider = [](TScreenRect* screen, TScreenRect* work) {
      *screen = {0, 0, 1280, 1024};
      *work = {0, 0, 1280, 984};
    };
    TChatEnvironment chatEnv;
    chatEnv.core = &core_;
    chatEnv.MyName = [this] { return myName_; };
    chats_ = std::make_unique<TChatCtrl>(std::move(chatEnv));
    TFriendEnvironment env;
    env.core = &core_;
    env.MyName = [this] { return myName_; };
    env.Tray = [this] { return &tray_; };
    env.Popup = [this] { return &popup_; };
    env.Chats = [this] { return chats_.get(); };
    env.ShowSettings = [this](int page) { settingsPages_.push_back(page); };
    list_ = std::make_unique<TFrmUserList>(std::move(env));
    list_->SetMyName("alice");
  }
  void TearDown() override {
    // The request dialog is the list's own; the others free themselves when closed.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (dynamic_cast<TFriendDialog*>(w) && !dynamic_cast<TFrmFindUser*>(w)) delete w;
    list_.reset();
    chats_.reset();
    SetCoreProxy(nullptr);
  }
  QStringList Nodes() const {
    QStringList out;
    for (int i = 0; i < list_->tvUserList->topLevelItemCount(); ++i)
      out << list_->tvUserList->topLevelItem(i)->text(0);
    return out;
  }
  template <class T>
  static std::vector<T*> Dialogs() {
    std::vector<T*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = dynamic_cast<T*>(w); d && d->isVisible()) out.push_back(d);
    return out;
  }
  void SelectForMenu(const char* name) {
    QTreeWidgetItem* node = list_->FindNode(Q(name));
    ASSERT_NE(node, nullptr);
    list_->tvUserList->setCurrentItem(node);
    list_->PrepareFriendMenu();
  }
  std::vector<QString> Popups() const {
    std::vector<QString> out;
    for (TfrmMSNPopUp* n : popup_.Notices()) out.push_back(n->TextLabel()->text());
    return out;
  }

  TMessageLoopAdapter adapter_;
  FriendCore fake_;
  TCoreProxy core_;
  RecordingShell shell_;
  TCustomhTrayIcon tray_{&shell_, &shell_, u"title"};
  TMSNPopUp popup_;
  std::string myName_ = "alice";
  std::vector<int> settingsPages_;
  std::unique_ptr<TChatCtrl> chats_;
  std::unique_ptr<TFrmUserList> list_;
};

TEST_F(FriendListTest, LoadFriendsNodesPicturesAndAFailedCount) {
  fake_.friends = {{"bob", "", 1}, {Gbk("张三"), Gbk("开会"), 2}, {"carol", "", 0}, {"dave", "x", 7}};
  list_->LoadFriends();
  EXPECT_EQ(Nodes(), QStringList({"bob()", Q("张三(开会)"), "carol()", "dave(x)"}));
  const int pictures[] = {1, 2, 0, 1};  // a state past away shows online
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list_->NodePicture(list_->tvUserList->topLevelItem(i)), pictures[i]) << i;
    EXPECT_EQ(list_->tvUserList->topLevelItem(i)->icon(0).availableSizes().value(0), QSize(26, 26));
  }
  EXPECT_EQ(list_->il1.size(), 8u);
  EXPECT_EQ(list_->il2.front().size(), QSize(50, 50));
  fake_.countResult = -1;
  list_->LoadFriends();
  EXPECT_TRUE(Nodes().isEmpty());
  // Another account's friends go with it; the same name keeps them.
  fake_.countResult = 1;
  list_->LoadFriends();
  list_->SetMyName("alice");
  EXPECT_EQ(Nodes().size(), 4);
  list_->SetMyName("zed");
  EXPECT_TRUE(Nodes().isEmpty());
}

TEST_F(FriendListTest, PresenceOfFriendsWithTheirNotices) {
  fake_.friends = {{"bob", "", 0}, {"carol", "", 0}};
  list_->LoadFriends();
  struct Case {
    const char* name;
    int state;
    const char* node;
    int picture;
    const char* notice;  // null: none
  };
  const Case cases[] = {
      {"bob", 1, "bob(hi)", 1, "bob 上线了"},     {"bob", 2, "bob(hi)", 2, "bob 忙碌"},
      {"carol", 3, "carol(hi)", 3, "carol 离开"}, {"carol", 0, "carol(hi)", 0, "carol 下线了"},
      {"bob", 7, "bob(hi)", 1, "bob 上线了"},     {"stranger", 1, nullptr, -1, nullptr},
      {"Bob", 1, nullptr, -1, nullptr},
  };
  for (const Case& c : cases) {
    const size_t before = Popups().size();
    list_->UpdateFriend(Q(c.name), QString(), "hi", 0, c.state);
    QTreeWidgetItem* node = list_->FindNode(Q(c.name));
    if (!c.node) {
      EXPECT_EQ(node, nullptr);
      EXPECT_EQ(Popups().size(), before) << c.name;
      continue;
    }
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->text(0), c.node);
    EXPECT_EQ(list_->NodePicture(node), c.picture);
    ASSERT_EQ(Popups().size(), before + 1) << c.name << c.state;
    EXPECT_EQ(Popups().back(), Q(c.notice));
  }
  EXPECT_EQ(popup_.Notices().front()->TitleLabel()->text(), Q("晨星阅览"));
  // A face number past the pictures stays within them.
  list_->UpdateFriend("bob", QString(), "", 9, 3);
  EXPECT_EQ(list_->NodePicture(list_->FindNode("bob")), 3);
}

TEST_F(FriendListTest, OwnStatusThroughTheMenuAndItsFailure) {
  shell_.balloons.clear();
  list_->StatusMenuClick(1);  // busy
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"Present 2 "});
  EXPECT_EQ(list_->btnUserStatus->text(), Q("忙碌"));
  EXPECT_EQ(list_->OwnPicture(), 2);
  ASSERT_EQ(shell_.balloons.size(), 1u);
  EXPECT_EQ(shell_.balloons[0].infoTitle, u"用户状态改变");
  EXPECT_EQ(shell_.balloons[0].info, u"alice 忙碌");
  EXPECT_EQ(tray_.Data().tip, QString(Q(kApplicationTitle) + "\r\nalice " + Q("忙碌")).toStdU16String());
  // Refused: the window shows what the server keeps, and says nothing changed.
  fake_.presentResult = -2;
  bool disabled = false;
  fake_.duringWait = [&] { disabled = !list_->btnUserStatus->isEnabled(); };
  list_->StatusMenuClick(2);
  EXPECT_TRUE(disabled);
  EXPECT_TRUE(list_->btnUserStatus->isEnabled());
  EXPECT_EQ(list_->btnUserStatus->text(), Q("忙碌"));
  EXPECT_EQ(list_->OwnPicture(), 2);
  EXPECT_EQ(shell_.balloons.size(), 1u);
  EXPECT_EQ(tray_.Data().tip, QString(Q(kApplicationTitle) + "\r\nalice " + Q("忙碌")).toStdU16String());
  // Events set it without the server; offline never asks it.
  fake_.calls.clear();
  list_->SetMyStatus(0, false);
  list_->SetMyStatus(0, true);
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_EQ(list_->btnUserStatus->text(), Q("离线"));
  list_->SetMyStatus(9, false);
  EXPECT_EQ(list_->btnUserStatus->text(), Q("离线"));
}

TEST_F(FriendListTest, RequestDialogSendsAndStaysOnFailure) {
  list_->OpenFindUser();
  TFrmFindUser* find = list_->FindUserDialog();
  ASSERT_NE(find, nullptr);
  EXPECT_TRUE(find->isVisible());
  EXPECT_EQ(find->windowTitle(), Q("添加好友"));
  EXPECT_TRUE(find->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(find->parentWidget(), nullptr);
  for (const char* name : {"", "   ", "alice", " alice "}) {
    find->edtUserName->setText(name);
    find->btnAdd->click();
    EXPECT_TRUE(find->isVisible());
  }
  EXPECT_TRUE(fake_.calls.empty());
  find->edtUserName->setText(" bob ");
  find->edtRemark->setText(Q(" 我是爱丽丝 "));
  fake_.modifyResults = {-2, 1};
  find->btnAdd->click();
  EXPECT_TRUE(find->isVisible());
  EXPECT_EQ(find->lblResult->text(), Q("好友请求发送失败"));
  EXPECT_TRUE(find->btnAdd->isEnabled());
  find->btnAdd->click();
  EXPECT_FALSE(find->isVisible());
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"ModifyFriendShip bob 0 " + Gbk("我是爱丽丝"),
                                                   "ModifyFriendShip bob 0 " + Gbk("我是爱丽丝")}));
  // Opened again: both boxes empty, the same dialog.
  list_->OpenFindUser();
  EXPECT_EQ(list_->FindUserDialog(), find);
  EXPECT_TRUE(find->edtUserName->text().isEmpty());
  EXPECT_TRUE(find->lblResult->text().isEmpty());
}

TEST_F(FriendListTest, AnsweringARequest) {
  struct Case {
    bool accept;
    int result;
    bool listed;
    const char* call;
  };
  const Case cases[] = {{true, 1, true, "Answer bob 0 ok 1"},
                        {true, -2, false, "Answer bob 0 ok 1"},
                        {false, 1, false, "Answer bob 0 ok 0"}};
  for (const Case& c : cases) {
    list_->tvUserList->clear();
    fake_.calls.clear();
    fake_.answerResult = c.result;
    list_->ShowRequest("bob", "<b>hi</b>");
    auto dialogs = Dialogs<TFrmAddUserRep>();
    ASSERT_EQ(dialogs.size(), 1u);
    TFrmAddUserRep* rep = dialogs[0];
    EXPECT_EQ(rep->lblRemark->text(), "<b>hi</b>");
    EXPECT_EQ(rep->lblRemark->textFormat(), Qt::PlainText);
    EXPECT_TRUE(rep->rbAccept->isChecked());
    (c.accept ? rep->rbAccept : rep->rbReject)->setChecked(true);
    rep->edtRemark->setText(" ok ");
    rep->btnOK->click();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(Dialogs<TFrmAddUserRep>().empty());
    EXPECT_EQ(fake_.calls, std::vector<std::string>{c.call});
    // Not known to the core yet: offline, no state text.
    EXPECT_EQ(Nodes(), c.listed ? QStringList{"bob()"} : QStringList{});
  }
  // Closing sends nothing.
  fake_.calls.clear();
  list_->ShowRequest("bob", "");
  Dialogs<TFrmAddUserRep>()[0]->btnCancel->click();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_TRUE(Dialogs<TFrmAddUserRep>().empty());
}

TEST_F(FriendListTest, AnswerToOurRequestAddsOnce) {
  fake_.friends = {{"bob", "busy now", 2}};
  list_->LoadFriends();
  list_->ShowAnswer("bob", "sure", true);
  list_->ShowAnswer("carol", "no thanks", false);
  auto dialogs = Dialogs<TFrmAddUserRespone>();
  ASSERT_EQ(dialogs.size(), 2u);
  for (TFrmAddUserRespone* d : dialogs) {
    EXPECT_EQ(d->lblResult->text(), d->FAccepted ? Q("通过你的好友请求。") : Q("拒绝你的好友请求。"));
    d->btnOK->click();
  }
  // bob was listed already: one node.
  EXPECT_EQ(Nodes(), QStringList{"bob(busy now)"});
  fake_.friends.push_back({"dave", "", 1});
  list_->ShowAnswer("dave", "", true);
  Dialogs<TFrmAddUserRespone>()[0]->btnOK->click();
  EXPECT_EQ(Nodes(), QStringList({"bob(busy now)", "dave()"}));
}

TEST_F(FriendListTest, RemovalAsksUsesTheMenusNameAndSaysWhenItFails) {
  MessageBoxRecorder boxes;
  fake_.friends = {{"bob", "", 1}, {"carol", "", 1}};
  list_->LoadFriends();
  // Nothing selected: the three friend items are off.
  list_->tvUserList->setCurrentItem(nullptr);
  list_->PrepareFriendMenu();
  EXPECT_FALSE(list_->mniDeleteUser->isEnabled());
  EXPECT_FALSE(list_->mniChat->isEnabled());
  EXPECT_TRUE(list_->mniAddUser->isEnabled());
  // No: nothing sent.
  SelectForMenu("bob");
  boxes.answers = {IDNO};
  list_->mniDeleteUserClick();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, Q("您确认要删除好友 bob 吗？"));
  EXPECT_EQ(boxes.boxes[0].kind, MB_ICONQUESTION | MB_YESNO);
  EXPECT_TRUE(fake_.calls.empty());
  // Refused: the node stays, and the user is told.
  boxes.boxes.clear();
  boxes.answers = {IDYES};
  fake_.modifyResults = {-1};
  list_->mniDeleteUserClick();
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"ModifyFriendShip bob 2 "});
  ASSERT_EQ(boxes.boxes.size(), 2u);
  EXPECT_EQ(boxes.boxes[1].text, Q("删除好友失败"));
  EXPECT_EQ(Nodes(), QStringList({"bob()", "carol()"}));
  // A reload (event 2004) while the menu, the question and the request wait: each node is
  // found again by name, and the other friend stays.
  boxes.boxes.clear();
  boxes.answers = {IDYES};
  list_->LoadFriends();  // under the menu
  fake_.duringWait = [&] { list_->LoadFriends(); };
  list_->mniDeleteUserClick();
  EXPECT_EQ(Nodes(), QStringList({"carol()"}));
  // A friend gone from the list meanwhile is not mistaken for another.
  SelectForMenu("carol");
  fake_.friends = {{"bob", "", 1}};
  list_->LoadFriends();
  boxes.answers = {IDYES};
  list_->mniDeleteUserClick();
  EXPECT_EQ(Nodes(), QStringList({"bob()"}));
  EXPECT_EQ(boxes.boxes.back().caption, Q(kApplicationTitle));
}

TEST_F(FriendListTest, TheQuestionShowsANameAsItIs) {
  fake_.friends = {{"<b>bob</b>", "", 1}};
  list_->LoadFriends();
  SelectForMenu("<b>bob</b>");
  QString shown;
  Qt::TextFormat format = Qt::RichText;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    auto* label = box->findChild<QLabel*>("qt_msgbox_label");
    ASSERT_NE(label, nullptr);
    shown = label->text();
    format = label->textFormat();
    box->button(QMessageBox::No)->click();
  });
  list_->mniDeleteUserClick();
  EXPECT_EQ(shown, Q("您确认要删除好友 <b>bob</b> 吗？"));
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_FALSE(std::count(fake_.calls.begin(), fake_.calls.end(), "ModifyFriendShip <b>bob</b> 2 "));
}

TEST_F(FriendListTest, ChatWithAFriendOpensOneWindow) {
  fake_.friends = {{"bob", "", 1}};
  list_->LoadFriends();
  SelectForMenu("bob");
  list_->mniChatClick();
  list_->mniChatClick();
  EXPECT_EQ(chats_->Count(), 1u);
  TFrmChat* chat = nullptr;
  ASSERT_TRUE(chats_->FindChat("bob", nullptr, &chat));
  EXPECT_TRUE(chat->isVisible());
  chats_->CloseAll();
}

TEST_F(FriendListTest, ProfileFieldsWithinTheirWidths) {
  fake_.fillInfo = [](account_info* r) {
    std::memset(r->e164Name, 'b', sizeof r->e164Name);  // no terminator: the whole width
    const std::string name = Gbk("张三");
    std::memcpy(r->name, name.data(), name.size());
    const std::string full = Gbk("ＡＢＣＤＥＦＧＨＩＪＫＬＭＮＯＰ");  // 32 bytes of full-width letters
    std::memcpy(r->city, full.data(), std::min(full.size(), sizeof r->city));
    std::strcpy(r->homePage, "<a href=x>me</a>");
    const std::string province = Gbk("重庆 ");
    std::memcpy(r->province, province.data(), province.size());
    r->sex = 1;
  };
  list_->ShowUser("bob");
  auto dialogs = Dialogs<TFrmUserInfo>();
  ASSERT_EQ(dialogs.size(), 1u);
  TFrmUserInfo* info = dialogs[0];
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"QueryUserInfo bob 0"});
  EXPECT_EQ(info->edtID->text(), QString(16, 'b'));
  EXPECT_EQ(info->edtName->text(), Q("张三"));
  EXPECT_EQ(info->edtCity->text(), Q("ＡＢＣＤＥＦＧＨＩＪＫＬＭＮＯＰ"));
  EXPECT_EQ(info->edtHomeURL->text(), "<a href=x>me</a>");
  EXPECT_EQ(info->cbbSex->currentText(), Q("女"));
  EXPECT_EQ(info->cbbProvince->currentText(), Q("重庆 "));
  EXPECT_FALSE(info->edtName->isEnabled());
  EXPECT_FALSE(info->cbbProvince->isEnabled());
  // Sex 7 and a province not in the list: nothing chosen. Refresh asks the server.
  fake_.fillInfo = [](account_info* r) {
    r->sex = 7;
    std::strcpy(r->province, "Atlantis");
  };
  info->btnRefresh->click();
  EXPECT_EQ(fake_.calls.back(), "QueryUserInfo bob 1");
  EXPECT_EQ(info->cbbSex->currentIndex(), -1);
  EXPECT_EQ(info->cbbProvince->currentIndex(), -1);
  // A failed query says so and keeps what was shown.
  MessageBoxRecorder boxes;
  fake_.infoResult = -2;
  info->btnRefresh->click();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, Q("网络忙，查看用户资料失败"));
  EXPECT_EQ(info->edtID->text(), "");
  info->close();
}

TEST_F(FriendListTest, ProfileClosedWhileItsQueryWaits) {
  fake_.fillInfo = [](account_info* r) { std::strcpy(r->e164Name, "bob"); };
  // The user closes the window while the query pumps; the answer finds no window to fill.
  fake_.duringWait = [&] {
    for (TFrmUserInfo* d : Dialogs<TFrmUserInfo>()) d->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  list_->ShowUser("bob");
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(Dialogs<TFrmUserInfo>().empty());
  // The refresh button waits for its answer: a second click meanwhile is not taken.
  int nested = 0;
  fake_.duringWait = [&] {
    for (TFrmUserInfo* d : Dialogs<TFrmUserInfo>()) {
      nested += d->btnRefresh->isEnabled() ? 1 : 0;
      d->btnRefresh->click();
    }
  };
  list_->ShowUser("bob");
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(std::count(fake_.calls.begin(), fake_.calls.end(), "QueryUserInfo bob 0"), 2);
  EXPECT_EQ(std::count(fake_.calls.begin(), fake_.calls.end(), "QueryUserInfo bob 1"), 0);
  fake_.duringWait = nullptr;
  for (TFrmUserInfo* d : Dialogs<TFrmUserInfo>()) d->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The list in its four states and a notice, as the user sees them.
TEST_F(FriendListTest, Screenshot) {
  fake_.friends = {{"bob", Gbk("在看晨报"), 1}, {"carol", "", 2}, {"dave", Gbk("午饭"), 3}, {"erin", "", 0}};
  list_->LoadFriends();
  list_->StatusMenuClick(0);
  list_->show();
  morvex::test::VirtualClockGuard clock;
  list_->UpdateFriend("erin", QString(), "", 0, 1);
  // Let the notice slide out.
  for (int i = 0; i < 40; ++i) {
    clock.Advance(50);
    popup_.Advance();
  }
  QApplication::processEvents();
  const QImage shot = list_->grab().toImage();
  shot.save("nuvel_friend_list.png");
  EXPECT_EQ(shot.size(), QSize(200, 532));
  ASSERT_EQ(popup_.Notices().size(), 1u);
  popup_.Notices()[0]->grab().toImage().save("nuvel_friend_notice.png");
  EXPECT_EQ(popup_.Notices()[0]->TextLabel()->text(), Q("erin 上线了"));
  // The state pictures: each node's own colour at its icon's centre.
  std::set<QRgb> colours;
  for (int i = 0; i < 4; ++i) {
    const QImage icon = list_->tvUserList->topLevelItem(i)->icon(0).pixmap(26, 26).toImage();
    colours.insert(icon.pixel(13, 6));
  }
  EXPECT_EQ(colours.size(), 3u) << "online twice (bob, erin), busy, away";
  // The resizable frame: rounded corners, its title, its close button at the right; minimising
  // and maximising are not offered.
  EXPECT_FALSE(list_->mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(list_->mask().contains(QPoint(100, 0)));
  EXPECT_EQ(list_->lbl1->text(), Q("晨星阅览3 Beta"));
  EXPECT_EQ(list_->btnClose->geometry(), QRect(200 - 34, 5, 18, 18));
  EXPECT_TRUE(list_->btnMin->isHidden());
  EXPECT_TRUE(list_->btnMax->isHidden());
  // A friend dialog: the caption strip with its close button, corners of 6.
  list_->OpenFindUser();
  TFrmFindUser* find = list_->FindUserDialog();
  ASSERT_NE(find, nullptr);
  const QImage dialog = find->grab().toImage();
  dialog.save("nuvel_friend_find.png");
  EXPECT_FALSE(find->mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(find->mask().contains(QPoint(find->width() / 2, 0)));
  EXPECT_EQ(find->windowTitle(), Q("添加好友"));
  find->hide();
  list_->hide();
}

}  // namespace
