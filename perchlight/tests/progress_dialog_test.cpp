// The progress dialog's widgets: what each state looks like (screenshots kept beside the test)
// and what its buttons and its close box do, through the dialogs' bookkeeping.
#include "perchlight/progress_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <vector>

#include "hawser/engine_records.h"
#include "perchlight/tests/progress_fixtures.h"
#include "platform/codepage.h"

// fontconfig, which Qt asks for the dialogs' CJK font, keeps its configuration for the life of
// the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace perchlight {
namespace {

using test::RecordingHost;
using test::StatusFields;
using test::StatusReport;

QApplication& App() {
  static int argc = 1;
  static char arg0[] = "perchlight_tests";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) app = new QApplication(argc, argv);
  return *app;
}

QPushButton* ButtonWithText(QWidget* dialog, const QString& text) {
  for (QPushButton* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

struct ProgressDialogs : ::testing::Test {
  void SetUp() override {
    App();
    host.withViews = true;
    host.registry = &dialogs;
    std::filesystem::create_directories("screenshots");
  }
  void Report(const StatusFields& f) {
    auto r = StatusReport(f);
    dialogs.Update(r.data(), r.size());
  }
  // The one dialog on screen.
  static QDialog* Shown() {
    QDialog* shown = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) shown = d;
    return shown;
  }
  void Save(QDialog* d, const char* name) {
    QApplication::processEvents();
    ASSERT_TRUE(d->grab().save(QString("screenshots/progress_%1.png").arg(name)));
  }
  RecordingHost host;
  ProgressRegistry dialogs{host};
};

TEST_F(ProgressDialogs, EachStateAsItLooks) {
  dialogs.Open(5, true);
  QDialog* d = Shown();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), QString::fromUtf8("文件下载"));
  Save(d, "start");
  StatusFields f;
  f.name = "新闻联播 2008.avi";
  f.path = "/home/u/Download/新闻联播 2008.avi";
  f.peers = 3;
  f.peerAddresses = {0xC0A80105};
  Report(f);
  EXPECT_EQ(d->windowTitle(), QString::fromUtf8("已完成40% (新闻联播 2008.avi)"));
  EXPECT_EQ(d->findChild<QProgressBar*>()->value(), 40);
  EXPECT_TRUE(ButtonWithText(d, QString::fromUtf8("暂停(&P)")));
  Save(d, "saving");
  f.rate = -1;
  Report(f);
  EXPECT_TRUE(ButtonWithText(d, QString::fromUtf8("开始(&S)")));
  Save(d, "start_button");
  f.kind = "http";
  f.peers = 0;
  f.peerAddresses.clear();
  Report(f);
  EXPECT_TRUE(ButtonWithText(d, QString::fromUtf8("重试(&R)")));
  Save(d, "retry");
  // A URL download the user paused as bytes were still coming: 开始 takes it up again.
  f.rate = 2048;
  f.runState = hawser::status::kShowPaused;
  Report(f);
  EXPECT_TRUE(ButtonWithText(d, QString::fromUtf8("开始(&S)")));
  Save(d, "paused");
  f.runState = hawser::status::kShowRunning;
  f.kind = "finished";
  Report(f);
  EXPECT_EQ(d->windowTitle(), QString::fromUtf8("下载完毕"));
  EXPECT_EQ(d->findChild<QProgressBar*>()->value(), 100);
  EXPECT_TRUE(ButtonWithText(d, QString::fromUtf8("打开文件夹(&F)")));
  EXPECT_TRUE(ButtonWithText(d, QString::fromUtf8("关闭(&C)")));
  bool doneShown = false;
  for (QLabel* l : d->findChildren<QLabel*>())
    doneShown |= l->isVisible() && l->text() == QString::fromUtf8("下载完毕");
  EXPECT_TRUE(doneShown);
  Save(d, "finished");
}

// What the user reads of a link whose server never answered, re-created after a restart with its
// path kept the Windows way: no estimate of the time left, no size, and the path as the platform
// writes it. Paused later with bytes in hand, the dialog keeps no estimate either.
TEST_F(ProgressDialogs, NothingKnownShowsNoTimeLeftAndThePathIsWrittenWithSlashes) {
  dialogs.Open(5, true);
  QDialog* d = Shown();
  ASSERT_TRUE(d);
  auto labels = [&] {
    QStringList texts;
    for (QLabel* l : d->findChildren<QLabel*>()) texts << l->text();
    return texts;
  };
  StatusFields f;
  f.kind = "http";
  f.name = "big.bin";
  f.path = "\\home\\u\\乗车\\Download\\big.bin";
  f.rate = 0, f.eta = 0, f.elapsed = 0, f.percent = 0, f.done = 0, f.missing = 0;
  Report(f);
  QStringList shown = labels();
  EXPECT_TRUE(shown.contains(QString::fromUtf8("估计剩余时间:  未知(已复制 0 字节, 共 未知)")))
      << shown.join("|").toStdString();
  EXPECT_TRUE(shown.contains(QString::fromUtf8("下载到:        /home/u/乗车/Download/big.bin")))
      << shown.join("|").toStdString();
  EXPECT_FALSE(shown.join("|").contains(QString::fromUtf8("少于1秒")));
  EXPECT_FALSE(shown.join("|").contains(QChar('\\')));
  Save(d, "silent_link");

  f.rate = 4096, f.eta = 46, f.percent = 50, f.done = 1048576, f.missing = 1048576;
  Report(f);
  EXPECT_TRUE(labels().contains(QString::fromUtf8("估计剩余时间:  46秒(已复制 1.0 MB, 共 2.0 MB)")));
  f.runState = hawser::status::kShowPaused;
  Report(f);
  shown = labels();
  EXPECT_TRUE(shown.contains(QString::fromUtf8("估计剩余时间:  未知(已复制 1.0 MB, 共 2.0 MB)")))
      << shown.join("|").toStdString();
  Save(d, "paused_time");
}

// A report sets only the texts it changed: after any run of reports every widget shows the
// latest look, also where a text went back to one it had before.
TEST_F(ProgressDialogs, TheWidgetsShowTheLatestLookAfterEachReport) {
  dialogs.Open(5, true);
  QDialog* d = Shown();
  ASSERT_TRUE(d);
  auto gbk = [](const std::string& s) { return QString::fromStdString(plat::GbkToUtf8Lossy(s)); };
  auto labelShows = [&](const std::string& text) {
    for (QLabel* l : d->findChildren<QLabel*>())
      if (l->text() == gbk(text)) return true;
    return false;
  };
  StatusFields a, b;
  b.name = "新闻联播 2008.avi";
  b.path = "/media/新闻联播 2008.avi";
  b.rate = 100;
  b.eta = 3601;
  b.done = 5;
  b.percent = 7;
  StatusFields finished = a;
  finished.kind = "finished";
  for (const StatusFields* f : {&a, &b, &a, &a, &b, &finished}) {
    Report(*f);
    const ProgressLook& look = dialogs.Dialog(5)->Look();
    EXPECT_EQ(d->windowTitle(), gbk(look.title));
    for (const std::string* text :
         {&look.stateLabel, &look.fileLine, &look.timeLine, &look.targetLine, &look.rateLine})
      EXPECT_TRUE(labelShows(*text)) << plat::GbkToUtf8Lossy(*text);
    for (const std::string* text : {&look.actionButton, &look.folderButton, &look.cancelButton})
      EXPECT_TRUE(ButtonWithText(d, gbk(*text))) << plat::GbkToUtf8Lossy(*text);
    EXPECT_EQ(d->findChild<QProgressBar*>()->value(), look.percent);
  }

  // A hidden dialog makes its lines when it is shown: those of its last report.
  dialogs.Open(6, false);
  a.task = b.task = 6;
  Report(a);
  Report(b);
  dialogs.OpenFromMenu(6);
  QDialog* hidden = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog != d && dialog->isVisible())
      hidden = dialog;
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->windowTitle(), QString::fromUtf8("已完成7% (新闻联播 2008.avi)"));
  bool timeShown = false;
  for (QLabel* l : hidden->findChildren<QLabel*>())
    timeShown |= l->text() == QString::fromUtf8("估计剩余时间:  1 小时 0 分钟(已复制 5 字节, 共 1.0 MB)");
  EXPECT_TRUE(timeShown);
}

TEST_F(ProgressDialogs, ButtonsReachTheEngineAndTheShell) {
  dialogs.Open(5, true);
  QDialog* d = Shown();
  ASSERT_TRUE(d);
  StatusFields f;
  Report(f);
  QTest::mouseClick(ButtonWithText(d, QString::fromUtf8("暂停(&P)")), Qt::LeftButton);
  f.rate = 0;
  Report(f);
  QTest::mouseClick(ButtonWithText(d, QString::fromUtf8("开始(&S)")), Qt::LeftButton);
  QTest::mouseClick(ButtonWithText(d, QString::fromUtf8("取消")), Qt::LeftButton);
  ASSERT_EQ(host.commands.size(), 3u);
  uint32_t expected[] = {6, 7, 5};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hawser::GetLE32(host.commands[i].data() + 4), 4u);
    EXPECT_EQ(hawser::GetLE32(host.commands[i].data() + 8), expected[i]);
    EXPECT_EQ(hawser::GetLE32(host.commands[i].data() + 16), 5u);
  }
  QApplication::processEvents();
  EXPECT_FALSE(d->isVisible());  // cancelled: hidden

  // A finished one: open the file, open its folder, close it.
  dialogs.Open(6, true);
  QDialog* done = Shown();
  ASSERT_TRUE(done);
  f.task = 6;
  f.kind = "finished";
  Report(f);
  QTest::mouseClick(ButtonWithText(done, QString::fromUtf8("打开(&O)")), Qt::LeftButton);
  QTest::mouseClick(ButtonWithText(done, QString::fromUtf8("打开文件夹(&F)")), Qt::LeftButton);
  EXPECT_EQ(host.shell,
            (std::vector<std::string>{"open /home/u/Download/movie.avi", "explore /home/u/Download"}));
  done->findChild<QCheckBox*>()->setChecked(true);
  QTest::mouseClick(ButtonWithText(done, QString::fromUtf8("关闭(&C)")), Qt::LeftButton);
  EXPECT_EQ(dialogs.Dialog(6), nullptr);
  EXPECT_EQ(host.saved.back(), true);
  QApplication::processEvents();
}

TEST_F(ProgressDialogs, HideAndCloseLeaveABalloonAndTheMenuBringsTheDialogBack) {
  dialogs.Open(5, true);
  QDialog* d = Shown();
  ASSERT_TRUE(d);
  Report(StatusFields{});
  QTest::mouseClick(ButtonWithText(d, QString::fromUtf8("隐藏此窗口(&H)")), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(host.balloonTitles.back(), "文件下载");
  EXPECT_FALSE(dialogs.Dialog(5)->HasWindow());
  EXPECT_EQ(dialogs.ShownDialogs(), 0u);

  dialogs.OpenFromMenu(5);  // re-created, shown
  d = Shown();
  ASSERT_TRUE(d);
  EXPECT_EQ(dialogs.ShownDialogs(), 1u);
  d->close();  // the title bar's close box
  QApplication::processEvents();
  EXPECT_EQ(host.balloonTitles.size(), 2u);
  EXPECT_FALSE(dialogs.Dialog(5)->HasWindow());

  // A hidden dialog (a task the engine made) gets widgets only when the menu shows it.
  dialogs.Open(7, false);
  EXPECT_EQ(dialogs.ShownDialogs(), 0u);
  dialogs.OpenFromMenu(7);
  EXPECT_EQ(dialogs.ShownDialogs(), 1u);
  dialogs.OpenFromMenu(7);  // restored, not doubled
  EXPECT_EQ(dialogs.ShownDialogs(), 1u);
}

// The save dialog before this one closes on a key's press, and the new dialog comes up focused
// on 取消, its default button. The key, still held, repeats into it: such keys press nothing
// here, whichever way their repeats come. A key pressed in the dialog still does.
TEST_F(ProgressDialogs, AKeyHeldFromTheDialogBeforePressesNoButton) {
  dialogs.Open(5, true);
  // A cancelled dialog goes.
  QPointer<QDialog> d = Shown();
  ASSERT_TRUE(d);
  Report(StatusFields{});
  QWidget* focused = d->focusWidget();
  ASSERT_EQ(focused, ButtonWithText(d, QString::fromUtf8("取消")));
  struct Key {
    QEvent::Type type;
    Qt::Key key;
    bool autoRepeat;
    quint64 at;  // the display server's time of the key
  };
  const auto send = [&](const Key& k) {
    const QString text = k.key == Qt::Key_Space ? " " : k.key == Qt::Key_H ? "h" : "\r";
    QKeyEvent e(k.type, k.key, Qt::NoModifier, text, k.autoRepeat);
    e.setTimestamp(k.at);
    QApplication::sendEvent(focused, &e);
  };
  constexpr auto kDown = QEvent::KeyPress;
  constexpr auto kUp = QEvent::KeyRelease;
  struct Case {
    const char* what;
    std::vector<Key> keys;
  };
  const Case held[] = {
      {"Return repeating",
       {{kUp, Qt::Key_Return, true, 100},
        {kDown, Qt::Key_Return, true, 100},
        {kUp, Qt::Key_Return, true, 140},
        {kDown, Qt::Key_Return, true, 140},
        {kUp, Qt::Key_Return, false, 170}}},
      {"a repeat of Return not marked as one",
       {{kUp, Qt::Key_Return, false, 200},
        {kDown, Qt::Key_Return, false, 200},
        {kUp, Qt::Key_Return, false, 230}}},
      {"the keypad's Enter repeating", {{kDown, Qt::Key_Enter, true, 300}, {kUp, Qt::Key_Enter, false, 320}}},
      {"a repeat of Space not marked as one",
       {{kUp, Qt::Key_Space, false, 400},
        {kDown, Qt::Key_Space, false, 400},
        {kUp, Qt::Key_Space, false, 420}}},
  };
  for (const Case& c : held) {
    for (const Key& k : c.keys) send(k);
    QApplication::processEvents();
    EXPECT_TRUE(host.commands.empty()) << c.what;
    EXPECT_TRUE(host.balloonTitles.empty()) << c.what;
    ASSERT_TRUE(d && d->isVisible()) << c.what;
  }
  // Alt+H, the hide button's mnemonic, with H held from before: the dialog takes the key, which
  // leaves no shortcut to run; pressed here, the mnemonic is free to act.
  const auto taken = [&](bool autoRepeat) {
    QKeyEvent e(QEvent::ShortcutOverride, Qt::Key_H, Qt::AltModifier, "h", autoRepeat);
    e.ignore();
    QApplication::sendEvent(focused, &e);
    return e.isAccepted();
  };
  EXPECT_TRUE(taken(true));
  EXPECT_FALSE(taken(false));
  // Return pressed anew in the dialog cancels the download.
  send({kDown, Qt::Key_Return, false, 500});
  ASSERT_EQ(host.commands.size(), 1u);
  EXPECT_EQ(hawser::GetLE32(host.commands[0].data() + 8), 5u);
  QApplication::processEvents();
  EXPECT_FALSE(d && d->isVisible());
}

}  // namespace
}  // namespace perchlight
