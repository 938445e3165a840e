// The main window's commands with the fake core: the tray menu and its double click, exit
// during start-up, the subscription box, and keys reaching the commands through the window's
// key preview and through the progress dialog.
#include "nuvel/reader/main_window_commands.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QtTest/QTest>

#include "nuvel/reader/about_form.h"
#include "nuvel/reader/login_dialogs.h"
#include "nuvel/reader/message_dialog.h"
#include "nuvel/reader/navigate_form.h"
#include "nuvel/reader/paper_source.h"
#include "nuvel/reader/state_machine.h"
#include "nuvel/reader/subscription_dialog.h"
#include "nuvel/reader/subscriptions.h"
#include "nuvel/reader/tests/im_test_support.h"
#include "nuvel/reader/tests/startup_fixture.h"
#include "testing/test_files.h"

namespace {

struct Shown {
  bool inside;
  int result;
};

class MainWindowCommandsTest : public StartupTest {
 protected:
  // Every navigation window the reader shows, and what the test does in it.
  std::vector<Shown> shown_;
  std::function<void(TfrmNavigate&)> inWindow_;
  TForm1* form_ = nullptr;

  std::unique_ptr<TForm1> Form(const std::string& ini) { return FormWith(ini, FakeCoreLoader()); }
  std::unique_ptr<TForm1> FormWith(const std::string& ini, TForm1::CoreLoader loader) {
    InstallFlashKey();
    InstallRenderer(FAKE_DECODER);
    sandbox_.WriteFile("bin/Morvex.ini", ini);
    auto form = std::make_unique<TForm1>(std::move(loader));
    form_ = form.get();
    SetNavigationWindowRunner([this](TfrmNavigate& w) {
      if (inWindow_) inWindow_(w);
      shown_.push_back({w.OpenedInside(), w.result()});
    });
    form->FormCreate();
    return form;
  }
};

TEST_F(MainWindowCommandsTest, TrayMenuAndExitDuringStartUp) {
  // Exit chosen while the first screen shows: that window closes, the reader goes on.
  inWindow_ = [this](TfrmNavigate& w) {
    w.show();
    form_->Commands()->mniExitClick();
  };
  auto form = Form("[UserConfig]\r\nClosePrompt=0\r\nCloseMin=1\r\n");
  inWindow_ = nullptr;
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_FALSE(shown_[0].inside);
  EXPECT_EQ(shown_[0].result, QDialog::Rejected);
  EXPECT_FALSE(EndRequested());
  TMainWindowCommands& c = *form->Commands();
  const QList<QAction*> items = c.pmTray->actions();
  ASSERT_FALSE(items.empty());
  EXPECT_FALSE(items[0]->isVisible());
  QStringList texts;
  for (QAction* a : items)
    if (!a->isSeparator()) texts << a->text();
  EXPECT_EQ(texts.join("|"),
            QString::fromUtf8("显示主窗口|阅读其他报刊|个人资料|密码安全|系统设置|更换用户|关于……|退出"));

  // The tray's double click before any paper was read: the main window hides and the
  // navigation window comes, opened from inside.
  form->show();
  c.htrycn1DblClick();
  EXPECT_FALSE(form->isVisible());
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_TRUE(shown_[1].inside);
  // 阅读其他报刊 then: that one navigation window, not a second one after it.
  c.mniReader->trigger();
  EXPECT_FALSE(form->isVisible());
  ASSERT_EQ(shown_.size(), 3u);
  EXPECT_TRUE(shown_[2].inside);
  // After reading started: the main window comes back, nothing else.
  form->SetReadingStarted(true);
  c.htrycn1DblClick();
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(shown_.size(), 3u);
  // An About window for each command, shown without waiting; exit closes the newest.
  c.mniAbout->trigger();
  QPointer<TFrmAbout> first = c.About();
  ASSERT_NE(first, nullptr);
  c.mniAbout->trigger();
  QPointer<TFrmAbout> second = c.About();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(second->isVisible());
  EXPECT_EQ(first->parentWidget(), form.get());
  EXPECT_EQ(second->parentWidget(), form.get());
  // Exit after start-up: the end of the reader.
  c.mniExit->trigger();
  EXPECT_FALSE(second->isVisible());
  EXPECT_TRUE(EndRequested());
  // Every one goes with the main window.
  form.reset();
  EXPECT_TRUE(first.isNull());
  EXPECT_TRUE(second.isNull());
}

// Exit while a modal dialog waits for an answer: the dialog ends with the cancel result and
// the reader ends, also when the dialog is the start-up's login (there is no navigation window
// yet whose close would decide, and the reader would go on to it).
TEST_F(MainWindowCommandsTest, ExitCancelsTheLoginAndTheSubscriptionDialogs) {
  FakeAccountCore account;  // the core's calls go to it from here
  const std::string saved = "[CFGSYSTEM]\r\nE164NAME=" + FakeAccountCore::Hex("alice") +
                            "\r\nPASSWORD=" + FakeAccountCore::Hex("apw") + "\r\n";
  std::vector<std::string> dialogs;
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if ((dynamic_cast<TfrmLogin*>(w) || dynamic_cast<TfrmProgram*>(w)) && w->isVisible()) {
        dialogs.push_back(w->metaObject()->className());
        form_->Commands()->mniExit->trigger();
      }
  });
  enum Dialog { StartUpLogin, ChangeUserLogin, Subscriptions };
  const struct {
    const char* name;
    Dialog dialog;
  } cases[] = {{"the start-up's login", StartUpLogin},
               {"the login of another user", ChangeUserLogin},
               {"the subscriptions", Subscriptions}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    adapter_.reset();
    ForgetRequestedEnd();
    adapter_ = std::make_unique<TMessageLoopAdapter>();  // another run of the reader
    account.calls.clear();
    dialogs.clear();
    user.start(10);
    auto form = FormWith(k.dialog == StartUpLogin ? "" : saved, [](TCoreProxy& core) {
      core.BindFunctions(FakeAccountCore::Functions());
      return true;
    });
    int result = -1;
    switch (k.dialog) {
      case StartUpLogin:
        EXPECT_FALSE(form->LoggedIn());
        break;
      case ChangeUserLogin:
        ASSERT_TRUE(form->LoggedIn());
        ASSERT_FALSE(EndRequested());
        EXPECT_FALSE(form->ChangeUser());
        EXPECT_TRUE(form->LoggedIn()) << "the old account stays";
        break;
      case Subscriptions: {
        ASSERT_FALSE(EndRequested());
        TCorePaperSource source(form->CoreProxy());
        TfrmProgram program(source, sandbox_.Path("bin/Subscribes.dat").string(), nullptr, form.get());
        result = ShowModal(&program);
        EXPECT_EQ(result, IDCANCEL);
        break;
      }
    }
    user.stop();
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(EndRequested());
    // No login was tried with what the cancelled dialog held.
    const size_t logins = std::count_if(account.calls.begin(), account.calls.end(),
                                        [](const std::string& c) { return c.rfind("Login", 0) == 0; });
    EXPECT_EQ(logins, k.dialog == StartUpLogin ? 0u : 1u);
    form.reset();
  }
}

TEST_F(MainWindowCommandsTest, SubscribingTheShownPaper) {
  auto form = Form("[CFGSYSTEM]\r\nMaxPaneScale=1\r\n");
  // No paper shown.
  EXPECT_EQ(form->Commands()->mniBookClick(), -1);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, QString::fromUtf8("该报刊不存在，请重新登录获取最新的报纸列表。"));
  EXPECT_EQ(boxes_[0].caption, QString::fromUtf8(kApplicationTitle));
  const std::pair<int, const char*> texts[] = {
      {0, "订阅箱的最大订阅数为10，你已经达到最大值，不能增加订阅"},
      {1, "订阅成功！"},
      {2, "报刊已经订阅了，不需要重复订阅"},
  };
  for (auto& [r, text] : texts) EXPECT_EQ(SubscribeResultText(r), text);
}

TEST_F(MainWindowCommandsTest, KeysReachTheCommands) {
  auto form = Form("[DefineKey]\r\nCHANGE_PAPER=Ctrl+P\r\n");
  ASSERT_EQ(shown_.size(), 1u);
  form->show();
  form->activateWindow();
  // Waits for what the key preview looks at, with time to spare: on a loaded machine the
  // activation can take longer than qWaitForWindowActive's five seconds.
  const bool active = QTest::qWaitFor([&] { return QApplication::activeWindow() == form.get(); }, 60000);
  ASSERT_TRUE(active) << "active: "
                      << (QApplication::activeWindow()
                              ? QApplication::activeWindow()->metaObject()->className()
                              : "none");
  // Before reading started the window lets keys pass.
  QTest::keyClick(form.get(), Qt::Key_P, Qt::ControlModifier);
  EXPECT_EQ(shown_.size(), 1u);
  form->SetReadingStarted(true);
  QTest::keyClick(form.get(), Qt::Key_P, Qt::ControlModifier);
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_TRUE(shown_[1].inside);
  // A key the progress dialog does not take goes to the main window.
  form->MessageDialog()->KeyDown('P', KeyDealU::kCtrl, false);
  EXPECT_EQ(shown_.size(), 3u);
  // Its own keys do not: Esc with no download shown cancels nothing and opens nothing.
  form->MessageDialog()->KeyDown(27, 0, false);
  EXPECT_EQ(shown_.size(), 3u);
}

}  // namespace
