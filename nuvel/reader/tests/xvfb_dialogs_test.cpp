// The skinned windows on a real X display: each shown, its rounded region in effect and a
// screenshot of the screen where it lies; a skinned window dragged by its title strip.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTableView>
#include <QThread>
#include <QTimer>

#include "nuvel/reader/about_form.h"
#include "nuvel/reader/adver_dlg.h"
#include "nuvel/reader/close_prompt.h"
#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/forget_pswd.h"
#include "nuvel/reader/message_dialog.h"
#include "nuvel/reader/message_dialog_view.h"
#include "nuvel/reader/navigate_form.h"
#include "nuvel/reader/past_issues.h"
#include "nuvel/reader/proxy_config.h"
#include "nuvel/reader/register_form.h"
#include "nuvel/reader/settings.h"
#include "nuvel/reader/update_prompt.h"
#include "nuvel/reader/user_config.h"
#include "nuvel/widgets/font_qt.h"
#include "nuvel/widgets/skin_frame.h"
#include "testing/command.h"
#include "testing/temp_folder.h"
#include "testing/xvfb_display.h"

namespace {

void Settle(int ms = 300) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

// The screen under the window, as the display shows it (region and all).
QImage ScreenShot(QWidget* w) {
  return QApplication::primaryScreen()->grabWindow(0, w->x(), w->y(), w->width(), w->height()).toImage();
}

TEST(XvfbDialogsTest, EveryWindowOnScreen) {
  morvex::test::TempFolder folder("xvfb-dialogs");
  TCoreProxy core;
  TMorvexIni settings(folder.Dir() + "Morvex.ini");
  QWidget owner;
  owner.setGeometry(0, 0, 800, 600);
  struct Shot {
    const char* file;
    QWidget* window;
    bool rounded;
  };
  auto* proxy = new TfrmProxyConfig(&owner, folder.Dir() + "Morvex.ini");
  auto* about = new TFrmAbout(&owner, "www.nuvel.example");
  auto* prompt = new TFrmPrompt(&owner, true);
  auto* reg = new TfrmRegisterMain(core, 3, &owner);
  auto* forget = new TfrmForgetPswd(core, &owner);
  auto* config = new TfrmUserConfig(core, settings, "", &owner);
  auto* upgrade = new TFrmIndVer("www.nuvel.example", &owner);
  auto* annex = new TfrmAdverDlg(&owner);
  const Shot shots[] = {
      {"xvfb_proxy_config.png", proxy, true},     {"xvfb_about.png", about, true},
      {"xvfb_close_prompt.png", prompt, true},    {"xvfb_register.png", reg, true},
      {"xvfb_forget_password.png", forget, true}, {"xvfb_user_config.png", config, false},
      {"xvfb_update_prompt.png", upgrade, true},  {"xvfb_annex_settings.png", annex, true},
  };
  for (const Shot& s : shots) {
    SCOPED_TRACE(s.file);
    s.window->move(40, 40);
    s.window->show();
    Settle();
    const QImage shot = ScreenShot(s.window);
    shot.save(s.file);
    // The corner outside the rounded region shows the desktop, not the window.
    const QRgb corner = shot.pixel(0, 0), inside = shot.pixel(5, 0);
    EXPECT_EQ(corner != inside, s.rounded);
    s.window->hide();
  }
}

TEST(XvfbDialogsTest, TitleStripDragsAndEdgesResize) {
  QWidget window;
  auto* frame = new TResizableFrame(&window, QStringLiteral("Chat"));
  window.setGeometry(100, 100, 400, 300);
  window.show();
  Settle();
  const QPoint strip = window.mapToGlobal(QPoint(60, 12));
  morvex::test::RunShell("xdotool mousemove " + std::to_string(strip.x()) + " " + std::to_string(strip.y()) +
                         " mousedown 1 mousemove " + std::to_string(strip.x() + 50) + " " +
                         std::to_string(strip.y() + 30) + " mouseup 1");
  Settle();
  EXPECT_EQ(window.pos(), QPoint(150, 130));
  // Inside the corner's band and its rounded region (a press outside the region is the desktop's).
  const QPoint corner = window.mapToGlobal(QPoint(window.width() - 8, window.height() - 8));
  morvex::test::RunShell("xdotool mousemove " + std::to_string(corner.x()) + " " +
                         std::to_string(corner.y()) + " mousedown 1 mousemove " +
                         std::to_string(corner.x() + 40) + " " + std::to_string(corner.y() + 20) +
                         " mouseup 1");
  Settle();
  EXPECT_EQ(window.size(), QSize(440, 320));
  ScreenShot(&window).save("xvfb_frame_resizable.png");
  (void)frame;
}

// The annex settings dialog over a page: dragged by its title strip, not from below it; its
// corners show the page behind.
TEST(XvfbDialogsTest, AnnexSettingsDraggedByItsTitleStrip) {
  QWidget page;
  page.setGeometry(0, 0, 700, 500);
  page.setStyleSheet("background: #303030");
  page.show();
  // Not the page's child: the page's style sheet would reach it.
  TfrmAdverDlg dlg(nullptr);
  dlg.move(100, 100);
  dlg.show();
  Settle();
  auto drag = [](QPoint from, QPoint by) {
    morvex::test::RunShell("xdotool mousemove " + std::to_string(from.x()) + " " + std::to_string(from.y()) +
                           " mousedown 1 mousemove " + std::to_string(from.x() + by.x()) + " " +
                           std::to_string(from.y() + by.y()) + " mouseup 1");
    Settle();
  };
  drag(dlg.mapToGlobal(QPoint(150, 12)), QPoint(60, 40));
  EXPECT_EQ(dlg.pos(), QPoint(160, 140));
  drag(dlg.mapToGlobal(QPoint(300, 30)), QPoint(60, 40));
  EXPECT_EQ(dlg.pos(), QPoint(160, 140));
  const QImage shot =
      QApplication::primaryScreen()->grabWindow(0, 140, 120, dlg.width() + 40, dlg.height() + 40).toImage();
  shot.save("xvfb_annex_settings_dragged.png");
  // The page's dark grey at the dialog's corner, the dialog's light blue beside it.
  EXPECT_EQ(shot.pixelColor(20, 20), QColor(0x30, 0x30, 0x30));
  EXPECT_EQ(shot.pixelColor(20 + 200, 20 + 215), QColor(226, 243, 255));
}

// The past-issue calendar with the fonts the program maps its faces to: 宋体 is a CJK serif face
// whose widest glyph is far wider than a day column. All seven days and six weeks lie inside the
// calendar, and on screen the weekend columns (red) stand as far from its left as from its right.
TEST(XvfbDialogsTest, PastIssueCalendarShowsTheWholeWeek) {
  InstallFontSubstitutions();
  TfrmHisPaper window;
  window.move(40, 40);
  window.show();
  Settle();
  const QImage shot = ScreenShot(&window);
  shot.save("xvfb_past_calendar.png");
  EXPECT_EQ(window.size(), QSize(276, 189));
  const QRect calendar = window.MonthCalendar1->geometry();
  EXPECT_TRUE(window.rect().contains(calendar));
  auto* days = window.MonthCalendar1->findChild<QTableView*>();
  ASSERT_NE(days, nullptr);
  ASSERT_EQ(days->model()->columnCount(), 7);
  for (int c = 0; c < 7; ++c)
    EXPECT_LE(days->columnViewportPosition(c) + days->columnWidth(c), days->viewport()->width())
        << "column " << c;
  for (int r = 0; r < days->model()->rowCount(); ++r)
    EXPECT_LE(days->rowViewportPosition(r) + days->rowHeight(r), days->viewport()->height()) << "row " << r;

  // The mean x of the red pixels in each half of the calendar, below its month bar.
  double sum[2] = {0, 0};
  int count[2] = {0, 0};
  for (int y = calendar.top() + 30; y <= calendar.bottom(); ++y)
    for (int x = calendar.left(); x <= calendar.right(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.red() < 180 || c.green() > 110 || c.blue() > 110) continue;
      const int half = x < calendar.center().x() ? 0 : 1;
      sum[half] += x;
      ++count[half];
    }
  ASSERT_GT(count[0], 0);
  ASSERT_GT(count[1], 0);
  const double fromLeft = sum[0] / count[0] - calendar.left(),
               fromRight = calendar.right() - sum[1] / count[1];
  EXPECT_NEAR(fromLeft, fromRight, 3.0);
}

// The download dialog (the page failure's notice among its uses) on the display as the X server
// places it: in the middle of the reader's window each time it shows, not only the first time,
// and in the middle of the screen while the window is not shown.
TEST(XvfbDialogsTest, DownloadDialogInTheMiddleEachTimeItShows) {
  const QRect screen = QApplication::primaryScreen()->availableGeometry();
  QWidget window;
  window.setGeometry(screen.x() + 60, screen.y() + 40, screen.width() * 2 / 3, screen.height() * 2 / 3);
  TfmMessage state;
  TfmMessageView view(&state, false, &window);
  const struct {
    bool windowShown;
    const char* shot;
  } times[] = {{true, "xvfb_download_dialog_1.png"},
               {true, "xvfb_download_dialog_2.png"},
               {true, "xvfb_download_dialog_3.png"},
               {false, "xvfb_download_dialog_no_window.png"}};
  for (const auto& t : times) {
    SCOPED_TRACE(t.shot);
    window.setVisible(t.windowShown);
    Settle();
    const QRect around = t.windowShown ? window.frameGeometry() : screen;
    state.SetStatus("服务器忙，下载超时 ,请阅读其它报纸！");
    state.Show();
    Settle();
    morvex::test::WindowRect placed;
    ASSERT_TRUE(morvex::test::WindowGeometry(QString::fromUtf8("消息提示").toStdString(), &placed));
    EXPECT_LE(std::abs(placed.x + placed.w / 2 - around.center().x()), 1) << placed.x << "," << placed.y;
    EXPECT_LE(std::abs(placed.y + placed.h / 2 - around.center().y()), 1) << placed.x << "," << placed.y;
    QApplication::primaryScreen()->grabWindow(0).save(t.shot);
    state.Close();
    Settle();
  }
}

// The navigation window dragged by its strip's lower rows (below the other windows' 24) and
// its icon opening the window's menu.
TEST(XvfbDialogsTest, NavigationWindowDraggedByItsStripAndItsIconsMenu) {
  TNavigateSetup setup;
  setup.productTitle = "晨星阅览 Nuvel Reader 3 Beta";
  TfrmNavigate window(setup);
  window.move(10, 20);
  window.show();
  Settle();
  auto drag = [](QPoint from, QPoint by) {
    morvex::test::RunShell("xdotool mousemove " + std::to_string(from.x()) + " " + std::to_string(from.y()) +
                           " mousedown 1 mousemove " + std::to_string(from.x() + by.x()) + " " +
                           std::to_string(from.y() + by.y()) + " mouseup 1");
    Settle();
  };
  drag(window.mapToGlobal(QPoint(300, 27)), QPoint(-5, -10));
  EXPECT_EQ(window.pos(), QPoint(5, 10));
  // Below the strip the window stays.
  drag(window.mapToGlobal(QPoint(300, 60)), QPoint(10, 10));
  EXPECT_EQ(window.pos(), QPoint(5, 10));
  // The menu runs its own loop: looked at and closed from inside it.
  QStringList items;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || !menu->isVisible()) return;
    look.stop();
    QApplication::primaryScreen()->grabWindow(0).save("xvfb_navigation_system_menu.png");
    for (QAction* a : menu->actions()) items << a->text();
    menu->close();
  });
  look.start(100);
  const QPoint icon = window.mapToGlobal(window.Image2->geometry().center());
  const std::string click =
      "xdotool mousemove " + std::to_string(icon.x()) + " " + std::to_string(icon.y()) + " click 1";
  // Clicked again until the menu shows: a click the window takes before it is active may go.
  QElapsedTimer t;
  t.start();
  while (items.isEmpty() && t.elapsed() < 20000) {  // a guard against a hang, not a measure
    window.activateWindow();
    morvex::test::RunShell(click);
    Settle(500);
  }
  look.stop();
  if (items.isEmpty()) QApplication::primaryScreen()->grabWindow(0).save("xvfb_navigation_no_menu.png");
  EXPECT_EQ(items.join("|"), QString::fromUtf8("最小化|关闭"));
  EXPECT_TRUE(window.isVisible());
}

}  // namespace
