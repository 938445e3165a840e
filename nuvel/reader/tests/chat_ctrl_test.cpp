// The chats: IM events into windows, dialogs, balloons and friend-list updates; the chat
// window's history lines, sending, and its screenshot.
#include "nuvel/reader/chat_ctrl.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <cstring>

#include "nuvel/reader/frm_chat.h"
#include "nuvel/reader/im_event_records.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/tests/im_test_support.h"
#include "nuvel/widgets/font_qt.h"
#include "nuvel/widgets/message_loop.h"
#include "platform/codepage.h"
#include "rosterly/NodeRecords.h"

namespace {

QString Q(const char* s) { return QString::fromUtf8(s); }
// Characters that GBK lacks are replaced rather than refused, as the name of the conversion says.
std::string Gbk(const char* utf8) { return plat::Utf8ToGbkLossy(utf8); }

// Runs a real TChatCtrl on a fake account core and a recording tray shell. Messages and events go
// in through the core proxy, the way the IM client delivers them; what comes out is read from the
// chat windows, the balloons and events_, a log with one line of text for each environment
// callback.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.BindFunctions(FakeAccountCore::Functions());
    // The proxy is bound and registered before the controller is built, so it is in place from the
    // controller's first moment.
    SetCoreProxy(&core_);
    // Two icons give the indices 0 and 1, offline and online in the login test.
    tray_.SetIconCount(2);
    tray_.SetVisible(true);
    TChatEnvironment env;
    env.core = &core_;
    // The callbacks read the members at the time of the call, so a test can change the name or the
    // login state between events without building a new controller.
    env.MyName = [this] { return myName_; };
    env.LoggedIn = [this] { return loggedIn_; };
    env.SetLoggedIn = [this](bool on) { loggedIn_ = on; };
    env.Tray = [this] { return &tray_; };
    env.SetMyStatus = [this](int s) { events_.push_back("status " + std::to_string(s)); };
    env.UpdateFriend = [this](const QString& n, const QString& t, int s) {
      events_.push_back("friend " + n.toStdString() + " " + t.toStdString() + " " + std::to_string(s));
    };
    env.LoadFriends = [this] { events_.push_back("reload"); };
    env.ShowFriendRequest = [this](const QString& n, const QString& r) {
      events_.push_back("request " + n.toStdString() + " " + r.toStdString());
    };
    env.ShowFriendAnswer = [this](const QString& n, const QString& r, bool a) {
      events_.push_back("answer " + n.toStdString() + " " + r.toStdString() + (a ? " yes" : " no"));
    };
    const QString bin = QApplication::applicationDirPath();
    env.graphicsFolder = bin + "/Graphics/";
    env.emotionsFolder = bin + "/Emotions/";
    ctrl_ = std::make_unique<TChatCtrl>(std::move(env));
  }
  void TearDown() override {
    // The controller goes while the proxy is still registered; then the global pointer is cleared,
    // before core_ is destroyed as a member.
    ctrl_.reset();
    SetCoreProxy(nullptr);
  }
  // Event 310 as the IM client sends it (texts in GBK).
  void Message(const std::string& sender, const std::string& text, const std::string& font = "",
               const std::string& time = "2026-12-13 03:00:00") {
    instant_msg_info m;
    rosterly::CopyGbkText(m.sender, sizeof m.sender, sender.c_str());
    rosterly::CopyGbkText(m.receiver, sizeof m.receiver, "alice");
    rosterly::CopyGbkText(m.timeText, sizeof m.timeText, time.c_str());
    rosterly::CopyGbkText(m.extra, sizeof m.extra, font.c_str());
    m.SetText(text.c_str());
    // The event carries the address of a record on this stack frame, so it is valid only until
    // Message returns, and a handler must copy what it wants to keep.
    core_.DispatchPlatformEvent(kIMTextEvent, reinterpret_cast<intptr_t>(&m));
  }
  // Returns null when there is no chat with this partner, which the tests also use to see that a
  // window is gone.
  TFrmChat* Window(const char* peer) {
    TFrmChat* f = nullptr;
    return ctrl_->FindChat(Q(peer), nullptr, &f) ? f : nullptr;
  }
  // The history's lines with their left indents.
  static std::vector<std::pair<QString, int>> Lines(TFrmChat* f) {
    std::vector<std::pair<QString, int>> out;
    // A block is one paragraph of the document. Headers have margin 0 and message lines margin 8,
    // so the indent tells the two apart.
    for (QTextBlock b = f->redtAll->document()->begin(); b.isValid(); b = b.next())
      out.push_back({b.text(), static_cast<int>(b.blockFormat().leftMargin())});
    return out;
  }
  // Takes the format of the first run of text in a line. The line must exist and have text, since
  // an empty block has no fragment to ask.
  static QTextCharFormat FormatOf(TFrmChat* f, int line) {
    QTextBlock b = f->redtAll->document()->findBlockByNumber(line);
    return b.begin().fragment().charFormat();
  }

  TMessageLoopAdapter adapter_;
  FakeAccountCore fake_;
  TCoreProxy core_;
  RecordingShell shell_;
  // Takes the address of shell_, which therefore has to be declared before it. ctrl_ stands last
  // for the same reason: its callbacks reach the members above.
  TCustomhTrayIcon tray_{&shell_, &shell_, u"title"};
  std::string myName_ = "alice";
  bool loggedIn_ = true;
  std::vector<std::string> events_;
  std::unique_ptr<TChatCtrl> ctrl_;
};

TEST_F(ChatTest, MessagesOpenOneWindowPerPartnerAndShowAsSent) {
  Message("bob", "hello");
  // The blanks after the name must be trimmed, or this would open a second window. The line break
  // in the text gives two history lines under one header.
  Message("bob  ", "second\r\nline");
  ASSERT_EQ(ctrl_->Count(), 1u);
  TFrmChat* bob = Window("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->windowTitle(), Q("与 bob 聊天中"));
  EXPECT_FALSE(bob->parentWidget());
  // One flash for each message received.
  EXPECT_EQ(bob->Flashes(), 2);
  const std::vector<std::pair<QString, int>> lines = {{"bob 2026-12-13 03:00:00", 0},
                                                      {"hello", 8},
                                                      {"bob 2026-12-13 03:00:00", 0},
                                                      {"second", 8},
                                                      {"line", 8}};
  EXPECT_EQ(Lines(bob), lines);
  EXPECT_EQ(FormatOf(bob, 0).foreground().color(), QColor(0, 0, 255));
  // Peer texts stay text: markup, HTML and a picture of a local file all show as typed.
  const char* raw[] = {"<I@1.gif>", "<b>bold</b><img src=\"file:///etc/hostname\">", "<a href=x>y</a>"};
  for (const char* r : raw) Message("bob", r);
  auto all = Lines(bob);
  EXPECT_EQ(all[6].first, Q(raw[0]));
  EXPECT_EQ(all[8].first, Q(raw[1]));
  EXPECT_EQ(all[10].first, Q(raw[2]));
  // A text document stores an embedded picture as this character, so a count of zero shows that no
  // markup was turned into a picture.
  EXPECT_EQ(bob->redtAll->toPlainText().count(QChar::ObjectReplacementCharacter), 0);
  // Bad GBK shows replacement characters; an empty sender goes to the group chat only.
  Message("carol", "ok\x81");
  ASSERT_NE(Window("carol"), nullptr);
  // 0x81 opens a two-byte GBK character whose second byte is absent; the three bytes expected are
  // U+FFFD in UTF-8.
  EXPECT_EQ(Lines(Window("carol"))[1].first, Q("ok\xEF\xBF\xBD"));
  Message("  ", "nobody");
  EXPECT_EQ(ctrl_->Count(), 2u);
  // A name that looks like markup is shown as it is.
  Message("<b>x</b>", "hi");
  ASSERT_NE(Window("<b>x</b>"), nullptr);
  // Left to detect the format by itself, a label would render this name as bold text and hide its
  // tags.
  EXPECT_EQ(Window("<b>x</b>")->lblUserName->textFormat(), Qt::PlainText);
  EXPECT_EQ(Window("<b>x</b>")->lblCaption->textFormat(), Qt::PlainText);
  // Removing a partner who has no window must change nothing; bob, carol and the markup name
  // remain.
  ctrl_->RemoveChat("nobody there");
  EXPECT_EQ(ctrl_->Count(), 3u);
  // A closed window gives way to a fresh one.
  bob->close();
  // Lets the events of the close run before the controller is asked again.
  QApplication::processEvents();
  EXPECT_EQ(Window("bob"), nullptr);
  Message("bob", "again");
  ASSERT_NE(Window("bob"), nullptr);
  // One header and one message: the new window does not take over the old one's history.
  EXPECT_EQ(Lines(Window("bob")).size(), 2u);
  EXPECT_EQ(Window("bob")->redtAll->document()->characterCount() > 0, true);
}

TEST_F(ChatTest, PeerFontsWithinBounds) {
  TFontSpec spec;
  spec.face = Gbk("宋体");
  spec.size = 12;
  spec.color = 0x0000FF;  // red as 0x00BBGGRR
  spec.bold = true;
  struct Case {
    const char* what;
    std::string text;
    int points;
    bool bold;
    QColor color;
  } cases[] = {
      {"a font text", FontToString(spec), 12, true, QColor(255, 0, 0)},
      {"none: the default", "", QFont().pointSize(), false, Qt::black},
      {"broken: the default", "12 x y", QFont().pointSize(), false, Qt::black},
      {"1200 ppi: at most 72 pt",
       [&] {
         TFontSpec s = spec;
         // 12 points at this resolution would come out far above the limit, so the size is cut to
         // 72. Colour and weight must survive the cut.
         s.ppi = 1200;
         return FontToString(s);
       }(),
       72, true, QColor(255, 0, 0)},
      {"tiny: at least 6 pt",
       [&] {
         TFontSpec s = spec;
         s.size = 1;
         return FontToString(s);
       }(),
       6, true, QColor(255, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Left invalid on purpose: the function has to set a colour in each case, black for a missing
    // or broken font text.
    QColor color;
    const QFont f = ChatFontFromText(c.text, &color);
    EXPECT_EQ(f.pointSize(), c.points);
    EXPECT_EQ(f.bold(), c.bold);
    EXPECT_EQ(color, c.color);
  }
  Message("bob", "big", cases[3].text);
  const QTextCharFormat body = FormatOf(Window("bob"), 1);
  EXPECT_EQ(body.font().pointSize(), 72);
  EXPECT_EQ(body.foreground().color(), QColor(255, 0, 0));
}

TEST_F(ChatTest, AtMostSixtyFourWindowsOpenedByMessages) {
  // Each sender is new, so the last three messages come when the limit is reached and open no
  // window.
  for (int i = 0; i < kMaxChatWindowsByMessage + 3; ++i) Message("u" + std::to_string(i), "hi");
  EXPECT_EQ(ctrl_->Count(), static_cast<size_t>(kMaxChatWindowsByMessage));
  // An open window still takes its partner's messages.
  Message("u0", "more");
  // u0 was among the first and has its window: two lines from its first message and two from this
  // one.
  EXPECT_EQ(Lines(Window("u0")).size(), 4u);
  ctrl_->CloseAll();
  EXPECT_EQ(ctrl_->Count(), 0u);
}

TEST_F(ChatTest, SendingWithCtrlEnter) {
  TFrmChat* chat = ctrl_->OpenChat(Q("bob"), true);
  ASSERT_NE(chat, nullptr);
  // coreResult is what the fake core returns for the send, 0 meaning that nothing went out.
  // lastLine is the history's last line afterwards: the last line of the text, or the failure
  // notice.
  struct Case {
    const char* what;
    QString typed;
    int coreResult;
    std::string sent;  // GBK; empty: nothing sent
    bool cleared;
    QString lastLine;
  } cases[] = {
      {"blanks and line breaks: nothing", "  \n ", 1, "", false, ""},
      {"leading blanks kept, lines in CR LF", "  hi\nthere", 1, "  hi\r\nthere", true, "there"},
      {"unencodable: '?' sent and shown", Q("a\xF0\x9F\x98\x80"), 1, "a?", true, "a?"},
      {"the core sent nothing", "lost", 0, "lost", false, Q("发送失败")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.sent.clear();
    fake_.sendResult = c.coreResult;
    chat->redtSend->clear();
    chat->redtSend->setPlainText(c.typed);
    QTest::keyClick(chat->redtSend, Qt::Key_Return, Qt::ControlModifier);
    // For blank input it is enough that the core was not called.
    if (c.sent.empty()) {
      EXPECT_TRUE(fake_.sent.empty());
      continue;
    }
    // Holds for the failing case as well: the core is asked once and gets the text, and only its
    // result says that nothing was sent.
    ASSERT_EQ(fake_.sent.size(), 1u);
    EXPECT_EQ(fake_.sent[0].peer, "bob");
    EXPECT_EQ(fake_.sent[0].text, c.sent);
    TFontSpec font;
    // The sender's font travels beside the text, in a form the receiving side can parse back.
    EXPECT_TRUE(StringToFont(fake_.sent[0].extra, &font)) << fake_.sent[0].extra;
    // No stray line break: the send box is empty, or holds what was not sent.
    EXPECT_EQ(chat->redtSend->toPlainText(), c.cleared ? QString() : c.typed);
    auto lines = Lines(chat);
    EXPECT_EQ(lines.back().first, c.lastLine);
  }
  // Own headers are olive, their time in the form the partner's carry.
  EXPECT_EQ(FormatOf(chat, 0).foreground().color(), QColor(128, 128, 0));
  // The time of sending is not fixed here, so only its form is checked: date, blank, time with
  // seconds.
  EXPECT_TRUE(QRegularExpression("^alice \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")
                  .match(Lines(chat)[0].first)
                  .hasMatch())
      << Lines(chat)[0].first.toStdString();
  // A picked emoticon travels as its token.
  fake_.sent.clear();
  fake_.sendResult = 1;
  chat->redtSend->clear();
  // Unlike setPlainText in the cases above, this turns the token into a picture in the send box,
  // and sending has to turn it back.
  chat->redtSend->AddMarkupText(Q("hi <I@1.gif>"), 10, Qt::black);
  QTest::keyClick(chat->redtSend, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_EQ(fake_.sent.size(), 1u);
  EXPECT_EQ(fake_.sent[0].text, "hi <I@1.gif>");
}

TEST_F(ChatTest, LoginStateFriendEventsAndRequests) {
  // The event value is 0 for online and otherwise the reason for going offline; 600 and 601 have
  // texts of their own. Being online counts only while the reader is logged in, so a late message
  // cannot undo a kick.
  struct Case {
    const char* what;
    bool loggedIn;
    std::string name;
    intptr_t value;
    int icon;
    const char* balloon;
    std::vector<std::string> events;
    bool loggedInAfter;
  } cases[] = {
      {"online before any login: the balloon as it was", false, "", 0, 0, "earlier", {}, false},
      {"online after a kick: stays off", false, "alice", 0, 0, "earlier", {}, false},
      {"online while logged in", true, "alice", 0, 1, "用户alice上线", {"status 1"}, true},
      {"logged in elsewhere",
       true,
       "alice",
       600,
       0,
       "用户alice在其他机器登录，此处被迫下线",
       {"status 0"},
       false},
      {"network failure: relogin follows",
       true,
       "alice",
       601,
       0,
       "由于网络问题，用户alice下线",
       {"status 0"},
       true},
      {"another reason", true, "alice", 7, 0, "由于未知问题，用户alice下线", {"status 0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    loggedIn_ = c.loggedIn;
    myName_ = c.name;
    events_.clear();
    // Starts from the icon opposite to the one the event stands for, so a change can be seen: 0
    // before an online event, 1 before an offline one.
    tray_.SetIconIndex(c.value == 0 ? 0 : 1);
    // An ignored online event still pops a balloon, with whatever hint was set before. This known
    // text lets the case tell that from a new one.
    tray_.SetBalloonHint(u"earlier");
    shell_.balloons.clear();
    core_.DispatchPlatformEvent(kLoginStateEvent, c.value);
    EXPECT_EQ(tray_.IconIndex(), c.icon);
    ASSERT_EQ(shell_.balloons.size(), 1u);
    EXPECT_EQ(shell_.balloons[0].info, Q(c.balloon).toStdU16String());
    EXPECT_EQ(events_, c.events);
    // After 601 the login flag stays on, because a relogin follows; 600 and the unknown reason
    // clear it.
    EXPECT_EQ(loggedIn_, c.loggedInAfter);
  }
  myName_ = "alice";
  events_.clear();
  // 2001: the friend's state from the core; unknown friends change nothing.
  char name[kFriendNameField] = "bob";
  core_.DispatchPlatformEvent(kFriendStatusEvent, reinterpret_cast<intptr_t>(name));
  // The core does not know the friend now, so the second event must leave no line in the log.
  fake_.friendResult = 0;
  core_.DispatchPlatformEvent(kFriendStatusEvent, reinterpret_cast<intptr_t>(name));
  // A name that fills its field without a terminator is read within it.
  std::memset(name, 'z', sizeof name);
  fake_.friendResult = 1;
  core_.DispatchPlatformEvent(kFriendStatusEvent, reinterpret_cast<intptr_t>(name));
  core_.DispatchPlatformEvent(kFriendListEvent, 0);
  FriendRequestRecord request;
  std::strcpy(request.firstName, "carol");
  std::strcpy(request.secondName, "alice");
  std::strcpy(request.text, Gbk("你好").c_str());
  core_.DispatchPlatformEvent(kFriendRequestEvent, reinterpret_cast<intptr_t>(&request));
  FriendAnswerRecord answer;
  std::strcpy(answer.firstName, "alice");  // the answering user is the other name
  std::strcpy(answer.secondName, "dave");
  answer.accepted = 1;
  core_.DispatchPlatformEvent(kFriendAnswerEvent, reinterpret_cast<intptr_t>(&answer));
  // 1 is a yes and 2 a no, so the field must not be taken as a plain true or false.
  answer.accepted = 2;
  core_.DispatchPlatformEvent(kFriendAnswerEvent, reinterpret_cast<intptr_t>(&answer));
  // A number without a handler is ignored and adds nothing to the log.
  core_.DispatchPlatformEvent(999, 0);
  // The answers have two blanks before "yes" and "no" because the answer text between them is
  // empty.
  EXPECT_EQ(events_,
            (std::vector<std::string>{"friend bob online 1", "friend zzzzzzzzzzzzzzzz online 1", "reload",
                                      "request carol 你好", "answer dave  yes", "answer dave  no"}));
}

TEST_F(ChatTest, HistoryKeepsItsNewestMessagesOnly) {
  TFrmChat* chat = ctrl_->OpenChat(Q("bob"), true);
  const QFont font;
  // Each message is a header and a line, so 2600 of them make 5200 lines, more than the history
  // keeps. The oldest must go, and the last line still has to be the newest message, 2599.
  for (int i = 0; i < 2600; ++i) chat->AddChatText("bob", "t", QString::number(i), font, Qt::black);
  EXPECT_EQ(chat->redtAll->document()->blockCount(), kChatHistoryLines);
  EXPECT_EQ(chat->redtAll->document()->lastBlock().text(), "2599");
}

// The window as the user sees it: both users' lines, an emoticon being sent.
TEST_F(ChatTest, Screenshot) {
  TFontSpec peer;
  peer.face = Gbk("宋体");
  peer.size = 14;
  peer.color = 0x008000;
  peer.italic = true;
  Message("bob", Gbk("你好，alice！"), FontToString(peer));
  TFrmChat* chat = Window("bob");
  ASSERT_NE(chat, nullptr);
  // Gives the user's own lines a font and colour unlike bob's, so the picture shows that each side
  // keeps its own.
  chat->SetChatFont(QFont(Q("宋体"), 11), QColor(128, 0, 128));
  chat->redtSend->setPlainText(Q("你好 bob"));
  QTest::keyClick(chat->redtSend, Qt::Key_Return, Qt::ControlModifier);
  // Left unsent, so the picture shows emoticons in the send box.
  chat->redtSend->AddMarkupText(Q("看这个 <I@1.gif> 和 <I@2.gif>"), 10, Qt::black);
  QApplication::processEvents();
  const QImage shot = chat->grab().toImage();
  shot.save("nuvel_chat_window.png");
  EXPECT_EQ(shot.width(), 480);
  // The resizable frame: rounded corners, its title buttons at the right, the caption its title.
  EXPECT_FALSE(chat->mask().contains(QPoint(0, 0)));
  // The top edge away from the corner belongs to the window; only the corner pixel is cut off.
  EXPECT_TRUE(chat->mask().contains(QPoint(200, 0)));
  // Both buttons are placed from the right edge: at a width of 480 the close button starts at x =
  // 446 and the minimize button at 407.
  EXPECT_EQ(chat->btnClose->geometry(), QRect(480 - 34, 5, 18, 18));
  EXPECT_EQ(chat->btnMin->geometry(), QRect(480 - 73, 5, 18, 18));
  EXPECT_EQ(chat->lblCaption->text(), Q("与 bob 聊天中"));
  // Its close button closes the chat.
  chat->btnClose->click();
  QApplication::processEvents();
  EXPECT_EQ(Window("bob"), nullptr);
}

}  // namespace
