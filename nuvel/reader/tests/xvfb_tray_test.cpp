// The tray icon in a real notification area (trayer on Xvfb) clicked with xdotool, and the
// reader's main window shown and grabbed there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include "nuvel/reader/flash_key.h"
#include "nuvel/reader/main_form.h"
#include "nuvel/reader/main_window_commands.h"
#include "nuvel/reader/tests/fake_core.h"
#include "nuvel/widgets/message_loop.h"
#include "nuvel/widgets/modal.h"
#include "nuvel/widgets/qt_tray_icon.h"
#include "platform/platform.h"
#include "testing/command.h"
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

TEST(XvfbTest, MainWindowOnTheDisplay) {
  morvex::test::Sandbox sandbox;
  FakeCore core;
  sandbox.WriteFile("bin/Morvex.ini", "[CFGSYSTEM]\r\nMaxPaneScale=3\r\n");
  sandbox.InstallProgramFile(FAKE_DECODER, "libdecoder.so");
  plat::HKEY key;
  plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, kFlashKey, 0, plat::KEY_ALL_ACCESS, &key, nullptr);
  plat::RegCloseKey(key);
  std::vector<QString> boxes;
  SetMessageBoxFunction([&](QWidget*, const QString& text, const QString&, int) {
    boxes.push_back(text);
    return IDOK;
  });
  {
    TMessageLoopAdapter adapter;
    TForm1 form([](TCoreProxy& c) {
      c.BindFunctions(FakeCore::Functions());
      return true;
    });
    SetNavigationWindowRunner([](TfrmNavigate&) {});  // no one to choose a paper
    form.FormCreate();
    form.show();
    ASSERT_TRUE(PumpUntil(
        [&] { return form.isVisible() && form.windowHandle() && form.windowHandle()->isExposed(); }));
    EXPECT_TRUE(boxes.empty());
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
  SetNavigationWindowRunner(nullptr);
  SetMessageBoxFunction(nullptr);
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
