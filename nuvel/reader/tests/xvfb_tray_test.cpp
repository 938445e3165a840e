// The tray icon in a real notification area (trayer on Xvfb) clicked with xdotool, the
// reader's tray menu opened and used there, and its main window shown and grabbed there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <memory>

#include "nuvel/reader/about_form.h"
#include "nuvel/reader/flash_key.h"
#include "nuvel/reader/login_dialogs.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/main_window_commands.h"
#include "nuvel/reader/tests/fake_core.h"
#include "nuvel/reader/tests/page_compare.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/qt_tray_icon.h"
#include "platform/platform.h"
#include "testing/command.h"
#include "testing/test_files.h"
#include "testing/test_support.h"

namespace {

// Runs Qt's events until `cond` holds (bounded: a guard against a hang, not a measure).
bool PumpUntil(const std::function<bool()>& cond) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > 20000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

TEST(XvfbTest, TrayIconInTheNotificationAreaTakesClicks) {
  ASSERT_TRUE(PumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  QWidget mainForm;
  mainForm.resize(300, 200);
  QImage pixel(16, 16, QImage::Format_ARGB32);
  pixel.fill(Qt::blue);
  ThTrayIcon tray(&mainForm, "Nuvel", QIcon(QPixmap::fromImage(pixel)));
  std::vector<std::string> events;
  auto& logic = tray.Logic();
  logic.OnClick = [&] { events.push_back("click"); };
  logic.OnDblClick = [&] { events.push_back("dbl"); };
  logic.OnMouseUp = [&](auto b, int, int) { events.push_back("up" + std::to_string(b)); };
  ASSERT_TRUE(logic.SetVisible(true));
  // The icon's window inside the notification area, found by its title (the program's name).
  const std::string title = QCoreApplication::applicationName().toStdString();
  const std::string find =
      "w=$(xdotool search --onlyvisible --classname '" + title + "' | head -1); test -n \"$w\" && ";
  ASSERT_TRUE(PumpUntil([&] { return morvex::test::RunShell(find + "true").exitCode == 0; }));
  const std::string move = find + "xdotool mousemove --window $w 11 15";
  ASSERT_EQ(morvex::test::RunShell(move + " click 1").exitCode, 0);
  ASSERT_TRUE(PumpUntil([&] { return !events.empty(); }));
  EXPECT_EQ(events[0], "click");
  mainForm.hide();
  events.clear();
  ASSERT_EQ(morvex::test::RunShell(move + " click --repeat 2 --delay 50 1").exitCode, 0);
  ASSERT_TRUE(PumpUntil([&] { return std::find(events.begin(), events.end(), "dbl") != events.end(); }));
  EXPECT_TRUE(mainForm.isVisible());  // a double click restores the main form
  logic.SetVisible(false);
}

// The reader's main window on the display over the fake core, its message boxes recorded.
class XvfbReader : public ::testing::Test {
 protected:
  XvfbReader() {
    sandbox_.WriteFile("bin/Morvex.ini", "[CFGSYSTEM]\r\nMaxPaneScale=3\r\n");
    sandbox_.InstallProgramFile(FAKE_DECODER, "libdecoder.so");
    plat::HKEY key;
    plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kFlashKey, 0, plat::KEY_ALL_ACCESS, &key, nullptr);
    plat::RegCloseKey(key);
    SetMessageBoxFunction([this](QWidget*, const QString& text, const QString&, int) {
      boxes_.push_back(text);
      return IDOK;
    });
    adapter_ = std::make_unique<TMessageLoopAdapter>();
    form_ = std::make_unique<TForm1>([](TCoreProxy& c) {
      c.BindFunctions(FakeCore::Functions());
      return true;
    });
    SetNavigationWindowRunner([](TfrmNavigate&) {});  // no one to choose a paper
  }
  ~XvfbReader() override {
    // The windows go while the message boxes are still recorded.
    form_.reset();
    adapter_.reset();
    SetNavigationWindowRunner(nullptr);
    SetMessageBoxFunction(nullptr);
  }

  morvex::test::Sandbox sandbox_;
  FakeCore core_;
  std::vector<QString> boxes_;
  std::unique_ptr<TMessageLoopAdapter> adapter_;
  std::unique_ptr<TForm1> form_;
};

TEST_F(XvfbReader, MainWindowOnTheDisplay) {
  TForm1& form = *form_;
  form.FormCreate();
  form.show();
  ASSERT_TRUE(
      PumpUntil([&] { return form.isVisible() && form.windowHandle() && form.windowHandle()->isExposed(); }));
  EXPECT_TRUE(boxes_.empty());
  ASSERT_NE(form.Tray(), nullptr);
  EXPECT_TRUE(form.Tray()->Visible());  // a notification area exists here
  QImage shot = form.grab().toImage();
  EXPECT_EQ(shot.size(), form.size());
  shot.save("nuvel_xvfb.png");
  // Minimised by its own button: into the notification area, with a balloon saying so. A
  // paper was read: the double click brings the window back (before, it shows the
  // navigation window instead).
  form.SetReadingStarted(true);
  form.showMinimized();
  ASSERT_TRUE(PumpUntil([&] { return !form.isVisible(); }));
  EXPECT_NE(form.Tray()->Data().info.find(u"托盘模式"), std::u16string::npos);
  form.Tray()->HandleCallback(515, 0, 0);  // a double click brings it back
  ASSERT_TRUE(PumpUntil([&] { return form.isVisible() && !form.isMinimized(); }));
  // Closed with the reminder off and CloseMin on: the application goes into the tray.
  form.Settings()->ClosePrompt = false;
  EXPECT_FALSE(form.close());
  ASSERT_TRUE(PumpUntil([&] { return !form.isVisible(); }));
}

// The share of the pixels of `rect` on the screen that differ from what `widget` paints.
double ScreenDifference(const QImage& screen, const QRect& rect, QWidget& widget) {
  const QImage own = widget.grab().toImage();
  const QImage shown = screen.copy(rect);
  if (own.isNull() || own.size() != shown.size()) return 1.0;
  const PageDifference d = ComparePages(shown, own, own.width(), own.height());
  return static_cast<double>(d.off) / static_cast<double>(d.pixels);
}

// The reader's tray menu opened by a right click on its icon in the notification area, and
// its About item chosen with the mouse.
TEST_F(XvfbReader, TrayMenuOpensOnARightClickAndRunsTheChosenItem) {
  TForm1& form = *form_;
  form.FormCreate();
  form.show();
  ASSERT_TRUE(PumpUntil([&] { return form.windowHandle() && form.windowHandle()->isExposed(); }));
  ASSERT_NE(form.Tray(), nullptr);
  ASSERT_TRUE(form.Tray()->Visible());
  // The reader closed into the tray (its window would cover the notification area of this
  // small screen).
  form.Settings()->ClosePrompt = false;
  EXPECT_FALSE(form.close());
  ASSERT_TRUE(PumpUntil([&] { return !form.isVisible(); }));
  TMainWindowCommands& commands = *form.Commands();
  QMenu& menu = *commands.pmTray;
  // The icon's window in the notification area: named after the program, as the main
  // window is not (an earlier test's icon may still be leaving).
  const std::string title = QCoreApplication::applicationName().toStdString();
  const std::string icons = "for w in $(xdotool search --onlyvisible --classname '" + title +
                            "'); do [ \"$(xdotool getwindowname $w)\" = '" + title + "' ] && echo $w; done";
  ASSERT_TRUE(PumpUntil([&] {
    const auto found = morvex::test::RunShell("(" + icons + ") | wc -l");
    return found.exitCode == 0 && found.output == "1\n";
  }));
  ASSERT_EQ(
      morvex::test::RunShell("w=$(" + icons + "); xdotool mousemove --window $w 11 15 click 3").exitCode, 0);
  ASSERT_TRUE(
      PumpUntil([&] { return menu.isVisible() && menu.windowHandle() && menu.windowHandle()->isExposed(); }));
  EXPECT_FALSE(commands.mniShowMainForm->isVisible());
  // Where the pointer clicked, beside the notification area at the top right, showing what
  // the menu paints.
  const QRect where = menu.geometry();
  const QRect screenRect = QGuiApplication::primaryScreen()->geometry();
  EXPECT_TRUE(screenRect.contains(where)) << where.x() << "," << where.y();
  EXPECT_LT(where.top(), screenRect.height() / 2);
  EXPECT_GT(where.right(), screenRect.width() / 2);
  QApplication::processEvents();
  const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  screen.save("nuvel_xvfb_tray_menu.png");
  EXPECT_LT(ScreenDifference(screen, where, menu), 0.02);
  // The About item, clicked where the menu shows it.
  const QPoint at = menu.mapToGlobal(menu.actionGeometry(commands.mniAbout).center());
  ASSERT_EQ(morvex::test::RunShell("xdotool mousemove " + std::to_string(at.x()) + " " +
                                   std::to_string(at.y()) + " click 1")
                .exitCode,
            0);
  ASSERT_TRUE(PumpUntil([&] {
    return commands.About() && commands.About()->isVisible() && commands.About()->windowHandle() &&
           commands.About()->windowHandle()->isExposed();
  }));
  EXPECT_FALSE(menu.isVisible());
  EXPECT_EQ(commands.About()->parentWidget(), &form);
  QApplication::processEvents();
  const QImage after = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  after.save("nuvel_xvfb_tray_about.png");
  EXPECT_LT(ScreenDifference(after, commands.About()->frameGeometry(), *commands.About()), 0.02);
  EXPECT_TRUE(boxes_.empty());
  commands.About()->close();
}

// The icon's menu over a modal dialog (the start-up's login, before the main window shows): a
// right click on the icon opens it, and its 退出 cancels the login and ends the reader.
TEST_F(XvfbReader, TrayMenuOpensOverAModalDialogAndItsExitEndsTheReader) {
  TForm1& form = *form_;
  form.FormCreate();
  ASSERT_NE(form.Tray(), nullptr);
  ASSERT_TRUE(form.Tray()->Visible());
  TMainWindowCommands& commands = *form.Commands();
  QMenu& menu = *commands.pmTray;
  const std::string title = QCoreApplication::applicationName().toStdString();
  const std::string icons = "for w in $(xdotool search --onlyvisible --classname '" + title +
                            "'); do [ \"$(xdotool getwindowname $w)\" = '" + title + "' ] && echo $w; done";
  ASSERT_TRUE(PumpUntil([&] {
    const auto found = morvex::test::RunShell("(" + icons + ") | wc -l");
    return found.exitCode == 0 && found.output == "1\n";
  }));
  TfrmLogin login;
  bool menuShown = false, exitClicked = false;
  QElapsedTimer guard;
  guard.start();
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    if (guard.elapsed() > 30000) {  // a guard against a hang, not a measure
      user.stop();
      menu.hide();
      login.reject();
      return;
    }
    if (!exitClicked && !menu.isVisible()) {
      if (login.isVisible() && login.windowHandle() && login.windowHandle()->isExposed())
        morvex::test::RunShell("w=$(" + icons + "); xdotool mousemove --window $w 11 15 click 3");
      return;
    }
    if (exitClicked || !menu.windowHandle() || !menu.windowHandle()->isExposed()) return;
    menuShown = true;
    QGuiApplication::primaryScreen()->grabWindow(0).save("nuvel_xvfb_tray_menu_over_login.png");
    const QPoint at = menu.mapToGlobal(menu.actionGeometry(commands.mniExit).center());
    morvex::test::RunShell("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                           " click 1");
    exitClicked = true;
  });
  user.start(200);
  const int result = ShowModal(&login);
  user.stop();
  EXPECT_TRUE(menuShown);
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(EndRequested());
  EXPECT_FALSE(menu.isVisible());
  // The end told the toolkit's loops to leave, as the program's main loop then does: one runs
  // and ends here, so that the later tests' loops (menus, dialogs) run again.
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  QApplication::exec();
}

// The session ends (Qt quits the application): the icon leaves the notification area.
TEST(XvfbTest, TrayIconLeavesWhenTheSessionEnds) {
  ASSERT_TRUE(PumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  QImage pixel(16, 16, QImage::Format_ARGB32);
  pixel.fill(Qt::red);
  ThTrayIcon tray(nullptr, "Nuvel", QIcon(QPixmap::fromImage(pixel)));
  ASSERT_TRUE(tray.Logic().SetVisible(true));
  const std::string title = QCoreApplication::applicationName().toStdString();
  const std::string shown = "test -n \"$(xdotool search --onlyvisible --classname '" + title + "')\"";
  ASSERT_TRUE(PumpUntil([&] { return morvex::test::RunShell(shown).exitCode == 0; }));
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  QApplication::exec();
  EXPECT_FALSE(tray.Logic().Visible());
  EXPECT_TRUE(PumpUntil([&] { return morvex::test::RunShell(shown).exitCode != 0; }));
}

}  // namespace
