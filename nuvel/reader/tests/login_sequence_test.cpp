// The login: saved credentials or the dialog, the failure results with their retries and
// offline use, the tray, the stored credentials; the dialog's checks and the progress window.
#include "nuvel/reader/login_sequence.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "nuvel/reader/forget_pswd.h"
#include "nuvel/reader/login_dialogs.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/proxy_config.h"
#include "nuvel/reader/register_form.h"
#include "nuvel/reader/settings.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "nuvel/reader/tests/im_test_support.h"
#include "nuvel/widgets/message_loop.h"
#include "testing/temp_folder.h"
#include "testing/virtual_clock.h"

namespace {

QString Q(const char* s) { return QString::fromUtf8(s); }

// One answer of the login dialog: its result and what the fields hold then.
struct DialogAnswer {
  // 1 confirms the login and 2 cancels it; the host returns 0 once no answers are left.
  int result;
  std::string user, password;
};

// Plays the surroundings of the login sequence: dialogs are answered from a queue, callbacks are
// noted in order as texts in events, and the tray icon is a real one whose state the tests read.
// It starts out animated, so a test can see whether the login stopped it.
class TestLoginHost : public TLoginHost {
 public:
  // The shell is passed twice because it is both the notification area and the tray's host. It is
  // declared before the tray, so it is built first and destroyed last.
  TestLoginHost() : tray(&shell, &shell, u"title") {
    tray.SetIconCount(2);
    tray.SetVisible(true);
    tray.SetAnimate(true);
  }
  QWidget* MainWindow() override { return nullptr; }
  TCustomhTrayIcon* Tray() override { return &tray; }
  bool English() const override { return false; }
  int Edition() const override { return 3; }
  void ShowPrompt(const std::string& text) override { events.push_back("prompt " + text); }
  void AccountLoggedOut() override { events.push_back("logged out"); }
  void LoggedIn(const std::string& user) override { events.push_back("logged in " + user); }
  int RunLoginDialog(TfrmLogin& dialog) override {
    // Noted before whileShown or an answer changes the field, so the event shows the name the
    // sequence filled in itself.
    events.push_back("dialog [" + dialog.edtUserName->text().toStdString() + "]");
    if (whileShown) whileShown(dialog);
    // With no answer queued, the dialog ends unconfirmed and its fields stay as they were.
    if (answers.empty()) return 0;
    DialogAnswer a = answers.front();
    answers.pop_front();
    dialog.edtUserName->setText(QString::fromStdString(a.user));
    dialog.edtPassword->setText(QString::fromStdString(a.password));
    return a.result;
  }
  void ProgressShown(TfrmLoginProp& p) override {
    // The pointer is for use while the login is still waiting. Text and visibility are copied here
    // because the tests compare them after the login has returned, when the window may have
    // changed or gone.
    progress = &p;
    progressText = p.lblHind->text();
    progressVisible = p.isVisible();
  }

  std::function<void(TfrmLogin&)> whileShown;
  RecordingShell shell;
  TCustomhTrayIcon tray;
  std::vector<std::string> events;
  std::deque<DialogAnswer> answers;
  TfrmLoginProp* progress = nullptr;
  QString progressText;
  bool progressVisible = false;
};

class LoginSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // There are no credentials in this file, so a login that starts from it has to ask through the
    // dialog.
    folder_.WriteFile("Morvex.ini", "[CFGSYSTEM]\r\nVersion=0\r\n");
    core_.BindFunctions(FakeAccountCore::Functions());
  }
  std::string Ini() { return GbkPath(folder_.Path("Morvex.ini")); }
  // Replaces the whole file and writes both values as given, so callers pass them through Hex
  // first, the form in which the sequence reads them back.
  void Save(const std::string& user, const std::string& password) {
    folder_.WriteFile("Morvex.ini", "[CFGSYSTEM]\r\nE164NAME=" + user + "\r\nPASSWORD=" + password + "\r\n");
  }
  // Leaves out the other recorded calls, such as the cancelling of pending requests, so the cases
  // compare only the order of logins and logouts.
  std::vector<std::string> Logins() {
    std::vector<std::string> out;
    for (auto& c : fake_.calls)
      if (c.rfind("Login", 0) == 0 || c == "Logout") out.push_back(c);
    return out;
  }

  TMessageLoopAdapter adapter_;
  morvex::test::TempFolder folder_{"login"};
  FakeAccountCore fake_;
  TCoreProxy core_;
  TestLoginHost host_;
  MessageBoxRecorder boxes_;
};

using H = FakeAccountCore;

// Each row scripts one login. Login returns the listed results in turn and then 16385, which is
// accepted, while dialogs and boxAnswers are used up as the sequence asks. In "retried from the
// dialog", alice/apw gets -2, the box is answered with OK, the dialog gives apw2, and the second
// Login finds the list empty and succeeds.
TEST_F(LoginSequenceTest, ResultsRetriesAndOfflineUse) {
  const std::string unreachable = "无法连接到服务器，可能是网络故障，单击\"确定\"重试,单击\"取消\"离线浏览";
  struct Case {
    const char* what;
    bool saved;  // alice/apw saved
    std::vector<int> results;
    std::vector<DialogAnswer> dialogs;
    std::vector<int> boxAnswers;
    bool loggedIn;
    std::vector<std::string> logins;
    std::vector<std::string> events;
    int boxes;
    int trayIcon;
    bool animating;
  };
  // The last two columns tell the endings apart: success stops the animation on icon 1, and giving
  // up after an unreachable server or a refusal stops it on icon 0. A first dialog that is
  // cancelled, or a cancelled Login, leaves it running.
  const Case cases[] = {
      {"saved and accepted", true, {}, {}, {}, true, {"Login alice apw 3"}, {"logged in alice"}, 0, 1, false},
      {"nothing saved: the dialog",
       false,
       {},
       {{1, "  bob ", "bpw"}},
       {},
       true,
       {"Login bob bpw 3"},
       {"dialog []", "logged in bob"},
       0,
       1,
       false},
      {"dialog cancelled: nothing happens",
       false,
       {},
       {{2, "bob", "bpw"}},
       {},
       false,
       {},
       {"dialog []"},
       0,
       0,
       true},
      {"unreachable, retried from the dialog",
       true,
       {-2},
       {{1, "alice", "apw2"}},
       {IDOK},
       true,
       {"Login alice apw 3", "Login alice apw2 3"},
       {"dialog [alice]", "logged in alice"},
       1,
       1,
       false},
      {"unreachable, offline chosen",
       true,
       {-2},
       {},
       {IDCANCEL},
       false,
       {"Login alice apw 3"},
       {},
       1,
       0,
       false},
      {"unreachable, dialog cancelled",
       true,
       {-2},
       {{2, "", ""}},
       {IDOK},
       false,
       {"Login alice apw 3"},
       {"dialog [alice]"},
       1,
       0,
       false},
      {"cancelled: the animation goes on", true, {-3}, {}, {}, false, {"Login alice apw 3"}, {}, 0, 0, true},
      {"refused, then accepted",
       true,
       {-1},
       {{1, "alice", "apw"}},
       {},
       true,
       {"Login alice apw 3", "Login alice apw 3"},
       {"prompt 用户或密码错误，请重新输入", "dialog [alice]", "logged in alice"},
       0,
       1,
       false},
      {"refused, dialog cancelled",
       true,
       {0},
       {},
       {},
       false,
       {"Login alice apw 3"},
       {"prompt 用户或密码错误，请重新输入", "dialog [alice]"},
       0,
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows without saved credentials still store a password: without a user name it must not
    // lead to a login, and the dialog opens with an empty name.
    if (c.saved)
      Save(H::Hex("alice"), H::Hex("apw"));
    else
      folder_.WriteFile("Morvex.ini", "[CFGSYSTEM]\r\nPASSWORD=" + H::Hex("apw") + "\r\n");
    // The fixture lives through all rows, so calls, queues, events, boxes and the tray are set
    // back by hand; otherwise a row would see what the one before it left.
    fake_.calls.clear();
    fake_.loginResults.assign(c.results.begin(), c.results.end());
    host_.events.clear();
    host_.answers.assign(c.dialogs.begin(), c.dialogs.end());
    host_.tray.SetIconIndex(0);
    host_.tray.SetAnimate(true);
    boxes_.boxes.clear();
    boxes_.answers.assign(c.boxAnswers.begin(), c.boxAnswers.end());
    // Kept to show that a login that fails leaves the settings file exactly as it was.
    const std::string before = folder_.ReadFile("Morvex.ini");
    TLoginSequence login(core_, host_, Ini());
    EXPECT_EQ(login.LoginToServer(false), c.loggedIn);
    EXPECT_EQ(Logins(), c.logins);
    EXPECT_EQ(host_.events, c.events);
    // An ASSERT, because boxes[0] is read below and would not exist if the count were wrong. It
    // ends the whole test, so the rows after it do not run.
    ASSERT_EQ(static_cast<int>(boxes_.boxes.size()), c.boxes);
    if (c.boxes) {
      EXPECT_EQ(boxes_.boxes[0].text, Q(unreachable.c_str()));
      EXPECT_EQ(boxes_.boxes[0].caption, Q(kApplicationTitle));
      EXPECT_EQ(boxes_.boxes[0].kind, MB_OKCANCEL | MB_ICONQUESTION);
    }
    EXPECT_EQ(host_.tray.IconIndex(), c.trayIcon);
    EXPECT_EQ(host_.tray.Animate(), c.animating);
    if (c.loggedIn) {
      // Only the encrypted texts are kept.
      const std::string& user = login.LastUserName();
      // The name is stored trimmed: "  bob " from the dialog is sent as bob and kept as 626F62.
      EXPECT_EQ(ReadSettingsString(Ini(), "CFGSYSTEM", "E164NAME", ""), H::Hex(user));
      const std::string saved = folder_.ReadFile("Morvex.ini");
      // Written plainly, alice's password apw would stand right before the line end; encrypted it
      // reads 617077.
      EXPECT_EQ(saved.find("apw\r"), std::string::npos);
      EXPECT_EQ(host_.tray.Data().tip,
                (Q(kApplicationTitle) + "\r\n" + QString::fromStdString(user) + Q(" 在线")).toStdU16String());
      EXPECT_EQ(host_.progressText, Q("正在登录晨星阅览(Nuvel Reader 3 Beta)，请稍候……"));
      EXPECT_TRUE(host_.progressVisible);
    } else {
      EXPECT_EQ(folder_.ReadFile("Morvex.ini"), before);
    }
  }
}

TEST_F(LoginSequenceTest, WithoutTheCoreLibraryOfflineAtOnce) {
  TCoreProxy none;  // no library bound
  TLoginSequence login(none, host_, Ini());
  EXPECT_FALSE(login.LoginToServer(false));
  // Neither the dialog nor the retry box appears, since no answer to them could make a login
  // possible without a library.
  EXPECT_TRUE(host_.events.empty());
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(LoginSequenceTest, ChangingTheUserLogsOutFirstAndIsNotReentered) {
  Save(H::Hex("alice"), H::Hex("apw"));
  TLoginSequence login(core_, host_, Ini());
  ASSERT_TRUE(login.LoginToServer(false));
  fake_.calls.clear();
  host_.events.clear();
  // "Change user" chosen again while the login waits: refused, nothing asked.
  bool reentered = true;
  // Set only after the first login, so it runs inside the second one, while the outer
  // LoginToServer is still on the stack. The single dialog event and the single Login call below
  // show that the inner call did nothing.
  fake_.duringLogin = [&] { reentered = login.LoginToServer(true); };
  host_.answers = {{1, "bob", "bpw"}};
  EXPECT_TRUE(login.LoginToServer(true));
  EXPECT_FALSE(reentered);
  EXPECT_EQ(Logins(), (std::vector<std::string>{"Logout", "Login bob bpw 3"}));
  // The dialog comes before the logout: alice is logged out only once a new user has been entered.
  EXPECT_EQ(host_.events, (std::vector<std::string>{"dialog [alice]", "logged out", "logged in bob"}));
  EXPECT_EQ(login.LastUserName(), "bob");
  EXPECT_EQ(ReadSettingsString(Ini(), "CFGSYSTEM", "E164NAME", ""), H::Hex("bob"));
}

// The progress window's close button cancels the waiting login: it returns, the sequence stops.
TEST_F(LoginSequenceTest, ProgressWindowCancelsTheWaitingLogin) {
  Save(H::Hex("alice"), H::Hex("apw"));
  // Runs while Login has not yet returned, as a click during the wait would. It relies on
  // ProgressShown having been called before Login, which is what sets the pointer.
  fake_.duringLogin = [&] {
    host_.progress->btnClose->click();
    // The fake takes its result after this hook, so the Login now waiting is the one that returns
    // this value.
    fake_.loginResults = {kLoginCancelled};
  };
  TLoginSequence login(core_, host_, Ini());
  EXPECT_FALSE(login.LoginToServer(false));
  EXPECT_EQ(Logins(), (std::vector<std::string>{"Login alice apw 3", "Logout"}));
  EXPECT_EQ(fake_.calls.back(), "CancelAllSyncPendingRequest");
  EXPECT_EQ(host_.progressText, Q("正在登录晨星阅览(Nuvel Reader 3 Beta)，请稍候……"));
  // Unlike the table's cancelled row, where no button was pressed, the animation has stopped here.
  EXPECT_FALSE(host_.tray.Animate());
  EXPECT_EQ(host_.tray.IconIndex(), 0);
  EXPECT_TRUE(host_.events.empty());
}

TEST_F(LoginSequenceTest, TheDialogsButtonsOpenTheAccountAndNetworkDialogs) {
  // Each button's dialog is seen by its class and first field, then cancelled.
  std::vector<std::string> seen;
  // Has to be called before the click, which returns only when the opened dialog ends. The zero
  // timer then fires inside that dialog's own loop, where it is the active modal widget, and
  // reject() lets the click return.
  auto closeNext = [&] {
    QTimer::singleShot(0, [&] {
      QWidget* w = QApplication::activeModalWidget();
      ASSERT_NE(w, nullptr);
      if (auto* forget = dynamic_cast<TfrmForgetPswd*>(w))
        seen.push_back("forget [" + forget->edtUserName->text().toStdString() + "]");
      else if (dynamic_cast<TfrmRegisterMain*>(w))
        seen.push_back("register");
      else if (auto* proxy = dynamic_cast<TfrmProxyConfig*>(w))
        seen.push_back("proxy " + proxy->edtServer->text().toStdString());
      static_cast<QDialog*>(w)->reject();
    });
  };
  folder_.WriteFile("Morvex.ini",
                    "[CFGSYSTEM]\r\nVersion=0\r\n[IPConfig]\r\nProxyType=1\r\nProxyServer=10.1.2.3\r\n");
  // Runs inside RunLoginDialog. No answer is queued, so the dialog then ends with 0 and the login
  // is given up.
  host_.whileShown = [&](TfrmLogin& dialog) {
    dialog.edtUserName->setText("carol");
    for (QPushButton* b : {dialog.btnForget, dialog.btnRegister, dialog.btnProxyConfig}) {
      closeNext();
      b->click();
    }
    // A cancelled registration leaves the fields as they were.
    EXPECT_EQ(dialog.UserName(), "carol");
  };
  TLoginSequence login(core_, host_, Ini());
  EXPECT_FALSE(login.LoginToServer(false));
  EXPECT_EQ(seen, (std::vector<std::string>{"forget [carol]", "register", "proxy 10.1.2.3"}));
}

TEST(LoginDialog, RefusesBlankFieldsAndKeepsToTheFieldSizes) {
  MessageBoxRecorder boxes;
  TfrmLogin dialog;
  EXPECT_EQ(dialog.size(), QSize(398, 274));
  dialog.edtUserName->setText("   ");
  dialog.edtPassword->setText("pw");
  // The dialog is never run, so result() alone tells whether a click would have ended it. Spaces
  // count as blank: each of the two refused clicks shows one box and leaves the result at 0.
  dialog.btnLogin->click();
  dialog.edtUserName->setText("alice");
  dialog.edtPassword->setText(" ");
  dialog.btnLogin->click();
  ASSERT_EQ(boxes.boxes.size(), 2u);
  EXPECT_EQ(boxes.boxes[0].text, Q("登录的帐号不能为空，请重新输入"));
  EXPECT_EQ(boxes.boxes[1].text, Q("登录的密码不能为空，请重新输入"));
  EXPECT_EQ(boxes.boxes[1].kind, MB_ICONINFORMATION);
  EXPECT_EQ(dialog.result(), 0);
  // Enter in the password field logs in.
  dialog.edtPassword->setText("apw");
  QTest::keyClick(dialog.edtPassword, Qt::Key_Return);
  EXPECT_EQ(dialog.result(), 1);
  EXPECT_EQ(dialog.UserName(), "alice");
  // Sizes in GBK bytes: eight two-byte characters do not fit into fifteen bytes.
  dialog.edtUserName->setText(Q("一二三四五六七八"));
  // Seven characters take 14 bytes, and the one byte left cannot hold half a character, so the
  // text is cut at a whole one.
  EXPECT_EQ(dialog.edtUserName->text(), Q("一二三四五六七"));
  dialog.edtPassword->setText("12345678901234567");
  EXPECT_EQ(dialog.edtPassword->text(), "1234567890123456");
  EXPECT_EQ(dialog.edtPassword->echoMode(), QLineEdit::Password);
  // The caption rows drag, the button strip does not.
  struct {
    // The points lie on both sides of the edges: row 23 drags and row 24 does not. In row 10, x
    // 300 is on the button strip while 290 and 389 are beside it, and at x 300 row 21 is already
    // below it.
    QPoint at;
    bool drags;
  } points[] = {{{10, 0}, true},   {{10, 23}, true},  {{10, 24}, false}, {{300, 10}, false},
                {{290, 10}, true}, {{389, 10}, true}, {{300, 21}, true}};
  for (auto& p : points) EXPECT_EQ(TfrmLogin::DragsAt(p.at), p.drags) << p.at.x() << "," << p.at.y();
  // Leaves a picture in the working directory for looking at; no check depends on it.
  dialog.grab().save("nuvel_login_dialog.png");
}

TEST(LoginProgress, BarCreepsAndNoticesEndByClickOrTime) {
  TMessageLoopAdapter adapter;
  TfrmLoginProp progress;
  std::vector<int> xs;
  // Ticks are called directly instead of waiting for the timer. From 35 in steps of 18, the 25th
  // tick reaches 467 and the 26th wraps, so 27 ticks cover one wrap.
  for (int i = 0; i < 27; ++i) {
    progress.Timer1Timer();
    xs.push_back(progress.BarX());
  }
  EXPECT_EQ(xs[0], 35);
  EXPECT_EQ(xs[1], 53);
  for (int x : xs) {
    EXPECT_GE(x, 17);
    EXPECT_LT(x, 17 + 459);
  }
  EXPECT_LT(xs[25], xs[24]);  // wrapped: 467 + 1 is 468, which wraps to 26
  // A click on the bar ends the notice.
  QTimer::singleShot(0, [&] {
    EXPECT_TRUE(progress.NoticeShown());
    EXPECT_FALSE(progress.btnClose->isEnabled());
    QTest::mouseClick(progress.img3, Qt::LeftButton);
  });
  // Returns only when the notice has ended, so the click had to be queued beforehand; it is
  // delivered by the loop that runs in here.
  progress.ShowNotice(Q("所选期刊未提供！"));
  EXPECT_FALSE(progress.isVisible());
  EXPECT_EQ(progress.lblHind->text(), Q("所选期刊未提供！"));
  // Unclicked, it ends after five seconds of the platform clock.
  morvex::test::VirtualClockGuard clock;
  QTimer::singleShot(0, [&] { clock.Advance(4999); });
  // This timer runs on real time: the 50 ms let the notice react to the 4999 ms before the last
  // one is added, so ending too early would be noticed.
  QTimer::singleShot(50, [&] {
    EXPECT_TRUE(progress.NoticeShown());
    clock.Advance(1);
  });
  progress.ShowNotice(Q("当前浏览是本报刊第一版"));
  EXPECT_FALSE(progress.NoticeShown());
  EXPECT_GE(clock.Now(), 1000u + 5000u);
}

}  // namespace
