// The main window's button bar and page-area menu over a page the fake core serves: the
// layout of bar, left panel and page panel, each button and item reaching its command, and a
// screenshot of the window with its bar.
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>

#include "nuvel/reader/account_host.h"
#include "nuvel/reader/annex_commands.h"
#include "nuvel/reader/chat_ctrl.h"
#include "nuvel/reader/friend_list.h"
#include "nuvel/reader/login_dialogs.h"
#include "nuvel/reader/login_sequence.h"
#include "nuvel/reader/main_commands.h"
#include "nuvel/reader/main_window_controls.h"
#include "nuvel/reader/modual_manager.h"
#include "nuvel/reader/my_panel.h"
#include "nuvel/reader/navigate_form.h"
#include "nuvel/reader/navigation_host.h"
#include "nuvel/reader/page_display.h"
#include "nuvel/reader/page_index.h"
#include "nuvel/reader/past_issues.h"
#include "nuvel/reader/state_machine.h"
#include "nuvel/reader/subscriptions.h"
#include "nuvel/reader/tests/fake_core_papers.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "nuvel/reader/tests/im_test_support.h"
#include "nuvel/reader/tests/message_box_recorder.h"
#include "nuvel/reader/tests/startup_fixture.h"
#include "nuvel/reader/text_chat.h"
#include "nuvel/widgets/msn_popup.h"
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_frame.h"
#include "nuvel/widgets/xp_bar_menu.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "testing/command.h"
#include "testing/source_tree.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"

namespace {

TEST(MainWindowLayout, BarBelowLeftPanelBesidePage) {
  struct Case {
    QSize client;
    int leftWidth;
    QRect left, page, bar;
  };
  const Case cases[] = {
      {{900, 700}, 7, {0, 0, 7, 670}, {7, 0, 893, 670}, {0, 670, 900, 30}},
      {{900, 700}, 200, {0, 0, 200, 670}, {200, 0, 700, 670}, {0, 670, 900, 30}},
      // Smaller than its parts: nothing of negative size, the page keeps what is left.
      {{150, 20}, 200, {0, 0, 150, 0}, {150, 0, 0, 0}, {0, 0, 150, 20}},
      {{0, 0}, 7, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const TMainLayout l = MainWindowLayout(c.client, c.leftWidth);
    EXPECT_EQ(l.left, c.left) << c.client.width() << "x" << c.client.height() << " " << c.leftWidth;
    EXPECT_EQ(l.page, c.page) << c.client.width() << "x" << c.client.height() << " " << c.leftWidth;
    EXPECT_EQ(l.bar, c.bar) << c.client.width() << "x" << c.client.height() << " " << c.leftWidth;
  }
  const TMainLayout l = MainWindowLayout({900, 700}, 7);
  EXPECT_EQ(l.minimizeLeft, 900 - 65);
  EXPECT_EQ(l.closeLeft, 900 - 35);
}

// A paper of two saved pages (the demo page twice), opened the way the first screen opens it.
class MainWindowBarTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    ASSERT_EQ(morvex::test::RunCommand({"/usr/bin/python3",
                                        morvex::test::SourcePath("testing/pages/make_demo_pages.py").string(),
                                        sandbox_.Path("pages").string() + "/", "1"})
                  .exitCode,
              0);
    const std::string page = GbkPath(sandbox_.Path("pages/demo1.pdf"));  // as the core names it
    FakePaperCore::Paper paper;
    paper.id = 7;
    paper.parts = {{1, 10, "", page}, {2, 10, "", page}};
    paper.name = plat::Utf8ToGbkLossy("晨星日报");
    paper.issue = "2008-03-05";
    papers_.papers = {paper};
    InstallFlashKey();
    InstallRenderer(DECODER_LIBRARY);
    sandbox_.WriteFile("bin/Morvex.ini",
                       "[CFGSYSTEM]\r\nMaxPaneScale=3\r\n[UserConfig]\r\nClosePrompt=0\r\nCloseMin=0\r\n");
    setenv(kOpenFirstPaperVariable, "1", 1);  // NOLINT(concurrency-mt-unsafe): no threads yet
    form_ = std::make_unique<TForm1>([](TCoreProxy& core) {
      core.BindFunctions(FakePaperCore::Functions());
      return true;
    });
    form_->FormCreate();
    form_->resize(900, 700);
    form_->show();
    for (int i = 0; i < 200 && form_->StateMachine()->CurPaperID() != 7; ++i) ProcessMessages();
    ASSERT_EQ(form_->StateMachine()->CurPaperID(), 7);
    // From here the navigation window is a user's again: the test records it.
    unsetenv(kOpenFirstPaperVariable);  // NOLINT(concurrency-mt-unsafe)
    SetNavigationWindowRunner([this](TfrmNavigate& w) { navigations_.push_back(w.OpenedInside()); });
  }
  void TearDown() override {
    form_.reset();
    ModualManager().SetMode(0);
    ModualManager().SetContentKind(0);
    unsetenv(kOpenFirstPaperVariable);  // NOLINT(concurrency-mt-unsafe)
    StartupTest::TearDown();
  }

  FakePaperCore papers_;
  std::unique_ptr<TForm1> form_;
  std::vector<bool> navigations_;
};

TEST_F(MainWindowBarTest, BarAndPanelsShareTheClientArea) {
  TMainWindowControls& c = *form_->Controls();
  QWidget* client = form_->centralWidget();
  const QSize size = client->size();
  EXPECT_EQ(form_->Panel()->geometry(), QRect(7, 0, size.width() - 7, size.height() - kButtonBarHeight));
  EXPECT_EQ(c.pnlBottom->geometry(),
            QRect(0, size.height() - kButtonBarHeight, size.width(), kButtonBarHeight));
  EXPECT_EQ(c.pnlLeft->geometry(), QRect(0, 0, 7, size.height() - kButtonBarHeight));
  EXPECT_EQ(c.btnMinize->x(), size.width() - 65);
  EXPECT_EQ(c.btnClose->x(), size.width() - 35);
  // The page view fits the panel it has, not the window.
  TPageDisplay* view = form_->PageDisplay();
  EXPECT_EQ(view->PanelWidth(), form_->Panel()->width());
  EXPECT_EQ(view->PanelHeight(), form_->Panel()->height());
  // Publishing's buttons wait for a publish; the row's buttons do not overlap the corner ones.
  for (TPNGButton* b : {c.btnSave, c.btnUpload, c.btnPublish}) EXPECT_FALSE(b->isVisible());
  for (TPNGButton* b :
       {c.btnMainForm, c.btnPrevious, c.btnNext, c.btnZoomIn, c.btnZoomOut, c.btnAutoFit, c.btnMoveUp,
        c.btnMoveDown, c.btnMoveLeft, c.btnMoveRight, c.btnNavigate, c.btnChat, c.btnHistory}) {
    EXPECT_TRUE(b->isVisible());
    EXPECT_LT(b->geometry().right(), c.btnMenu->x()) << b->toolTip().toStdString();
  }
  // A narrower window: the corner buttons follow its right edge, the page its width.
  form_->resize(700, 500);
  ProcessMessages();
  EXPECT_EQ(c.btnClose->x(), client->width() - 35);
  EXPECT_EQ(view->PanelWidth(), client->width() - 7);

  // The window as it shows: the page on the panel, the light blue bar with its buttons.
  form_->resize(900, 700);
  ProcessMessages();
  const QImage shot = form_->grab().toImage().convertToFormat(QImage::Format_RGB32);
  shot.save("nuvel_main_window_bar.png");
  const QPoint barAt = c.pnlBottom->mapTo(form_.get(), QPoint(0, 0));
  // Past the last visible button of the row and before the corner ones: the bar itself.
  const int free = (c.btnHistory->geometry().right() + c.btnMenu->x()) / 2;
  EXPECT_EQ(shot.pixel(barAt.x() + free, barAt.y() + 2), QColor::fromRgb(kSkinLightBlue).rgb());
  // The bar's buttons are drawn: not a flat bar where they stand.
  const QRect zoom = c.btnZoomIn->geometry().translated(barAt);
  bool drawn = false;
  for (int x = zoom.left(); x <= zoom.right() && !drawn; ++x)
    drawn = shot.pixel(x, zoom.center().y()) != QColor::fromRgb(kSkinLightBlue).rgb();
  EXPECT_TRUE(drawn);
  // Nothing lies over the page: the window shows all the panel draws.
  const QPoint panelAt = form_->Panel()->mapTo(form_.get(), QPoint(0, 0));
  const QImage panel = form_->Panel()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(shot.copy(QRect(panelAt, panel.size())), panel);
  // The paper title, the core's GBK name read right, stands in the bar between the row and the
  // corner buttons, dark on the bar's blue.
  QLabel* title = c.lblTitle;
  EXPECT_TRUE(title->isVisible());
  EXPECT_EQ(title->text(), QString::fromUtf8("晨星日报 2008-03-05 第1版"));
  const QRect at = title->geometry();
  EXPECT_GT(at.left(), c.btnHistory->geometry().right());
  EXPECT_LT(at.right(), c.btnMenu->x());
  EXPECT_GE(at.width(), title->sizeHint().width());
  const QRect text = at.translated(barAt);
  int dark = 0;
  for (int y = text.top(); y <= text.bottom(); ++y)
    for (int x = text.left(); x <= text.right(); ++x) dark += qGray(shot.pixel(x, y)) < 100;
  EXPECT_GT(dark, 20);
}

// Down, or the bar's move-down button, from the top of a page: four fifths of the panel a
// press, and at the page's end the next page from its top; up from there goes back.
TEST_F(MainWindowBarTest, DownFromTheTopOfAPageScrollsThenTurnsIt) {
  TMainWindowControls& c = *form_->Controls();
  TPageDisplay* view = form_->PageDisplay();
  TStateMachine* sm = form_->StateMachine();
  TMainCommands& keys = form_->Commands()->Commands();
  ASSERT_EQ(sm->CurPartID(), 1);
  ASSERT_EQ(view->PosY(), 0);
  const int step = view->PanelHeight() / 5 * 4;
  ASSERT_GT(view->MaxPosY(), step) << "the page needs more than one press";
  c.btnMoveDown->click();
  EXPECT_EQ(view->PosY(), step);
  int presses = 0;
  while (sm->CurPartID() == 1 && presses < 10) {
    const int before = view->PosY();
    ASSERT_TRUE(keys.FormKeyDown(vk::kDown, 0));
    ProcessMessages();
    ++presses;
    if (sm->CurPartID() == 1) {
      EXPECT_EQ(view->PosY(), std::min(view->MaxPosY(), before + step));
    }
  }
  EXPECT_EQ(sm->CurPartID(), 2);
  EXPECT_LE(presses, (view->MaxPosY() + step - 1) / step + 1);
  EXPECT_EQ(view->PosY(), 0);
  form_->grab().save("nuvel_down_reached_part_2.png");
  // Up at the top of part 2 turns back; the bar's move-up button scrolls once part 1 is lower.
  ASSERT_TRUE(keys.FormKeyDown(vk::kUp, 0));
  EXPECT_EQ(sm->CurPartID(), 1);
  c.btnMoveDown->click();
  c.btnMoveUp->click();
  EXPECT_EQ(sm->CurPartID(), 1);
  EXPECT_EQ(view->PosY(), 0);
}

// A narrower, lower window: the page keeps its zoom, its right side can be stepped to and
// Down scrolls to its real end before it turns the page.
TEST_F(MainWindowBarTest, AfterTheWindowShrinksAllOfThePageIsReached) {
  TPageDisplay* view = form_->PageDisplay();
  TStateMachine* sm = form_->StateMachine();
  TMainCommands& keys = form_->Commands()->Commands();
  const int32_t zoom = view->Zoom();
  form_->resize(600, 450);
  ProcessMessages();
  ASSERT_EQ(view->Zoom(), zoom);
  const int64_t w = int64_t(zoom) * view->PageWidth() / 1000;
  const int64_t h = int64_t(double(zoom) * view->PageHeight() / 1000);
  EXPECT_EQ(view->MaxPosX(), w - view->PanelWidth());
  EXPECT_EQ(view->MaxPosY(), h - view->PanelHeight());
  for (int i = 0; i < 10 && view->PosX() < view->MaxPosX(); ++i) ASSERT_TRUE(keys.FormKeyDown(vk::kRight, 0));
  EXPECT_EQ(view->OriginX() + w, view->PanelWidth());
  for (int i = 0; i < 20 && view->PosY() < view->MaxPosY(); ++i) ASSERT_TRUE(keys.FormKeyDown(vk::kDown, 0));
  EXPECT_EQ(sm->CurPartID(), 1);
  EXPECT_EQ(view->OriginY() + h, view->PanelHeight());
  ASSERT_TRUE(keys.FormKeyDown(vk::kDown, 0));
  EXPECT_EQ(sm->CurPartID(), 2);
}

// A page whose file does not open: the program's own error page takes its place, with the
// notice, and the part goes back to be fetched again.
TEST_F(MainWindowBarTest, ABrokenPageShowsTheErrorPage) {
  sandbox_.InstallProgramFile(morvex::test::SourcePath("nuvel/reader/files/error.pdf"), "error.pdf");
  sandbox_.WriteFile("pages/broken.pdf", "%PDF-1.4 cut short");
  papers_.papers[0].parts.push_back({3, 10, "", GbkPath(sandbox_.Path("pages/broken.pdf"))});
  // The notices the user clicks away.
  QStringList notices;
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = dynamic_cast<TfrmLoginProp*>(w); p && p->NoticeShown()) {
        notices << p->lblHind->text();
        p->EndNotice();
      }
  });
  user.start(10);
  const QImage before = form_->Panel()->grab().toImage();
  form_->StateMachine()->GoToPartByPartID(7, 3);
  user.stop();
  EXPECT_EQ(
      notices,
      QStringList{QString::fromUtf8("该版出现网络故障，请重新尝试或从版面导航中切换其他版面继续阅读!")});
  EXPECT_EQ(papers_.State(7, 3), 7);
  // The title names no part: not the page before, which is no longer on screen.
  QLabel* title = form_->Controls()->lblTitle;
  EXPECT_FALSE(title->isVisible()) << title->text().toStdString();
  EXPECT_EQ(form_->Canvas()->Control().CurrentPart(), -1);
  TPageDisplay* view = form_->PageDisplay();
  EXPECT_EQ(view->PageWidth(), 595);
  ProcessMessages();
  const QImage shown = form_->Panel()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  shown.save("nuvel_error_page.png");
  EXPECT_NE(shown, before.convertToFormat(QImage::Format_RGB32));
  // The error page's pale ground at its top left, its red sign further down.
  const QColor ground = shown.pixelColor(10, 10);
  EXPECT_LT(std::abs(ground.red() - 230), 8);
  EXPECT_LT(std::abs(ground.blue() - 247), 8);
  int red = 0;
  for (int y = 0; y < shown.height(); y += 2)
    for (int x = 0; x < shown.width(); x += 2) {
      const QColor p = shown.pixelColor(x, y);
      red += p.red() > 180 && p.green() < 80 && p.blue() < 80;
    }
  EXPECT_GT(red, 100);
  // A page that opens names itself again.
  form_->StateMachine()->GoToPartByPartID(7, 2);
  EXPECT_TRUE(title->isVisible());
  EXPECT_EQ(title->text(), QString::fromUtf8("晨星日报 2008-03-05 第2版"));
}

// "投放广告" is a publishing button: not on the reading window, with save, upload and publish
// while a publish is open, and on the papers' pages too for the advertisers' use.
TEST_F(MainWindowBarTest, TheAdvertEditButtonShowsOnlyForPublishing) {
  auto* edit = form_->findChild<QToolButton*>("btnEdit");
  ASSERT_NE(edit, nullptr);
  TMainWindowControls& c = *form_->Controls();
  EXPECT_FALSE(edit->isVisible());
  // Where it would stand, the window shows the bar as the bar draws itself, with its first button.
  const QImage shot = form_->grab().toImage().convertToFormat(QImage::Format_RGB32);
  shot.save("nuvel_main_window_no_advert_button.png");
  const QPoint barAt = c.pnlBottom->mapTo(form_.get(), QPoint(0, 0));
  const QRect corner = edit->geometry().intersected(QRect(barAt, c.pnlBottom->size()));
  ASSERT_FALSE(corner.isEmpty());
  const QImage bar = c.pnlBottom->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(shot.copy(corner), bar.copy(corner.translated(-barAt)));
  EXPECT_NE(form_->childAt(corner.center()), edit);

  form_->ShowContentButtons(true);
  EXPECT_TRUE(edit->isVisible());
  edit->click();
  EXPECT_EQ(form_->Canvas()->Control().EditMode(), 1);
  for (QMenu* menu : form_->findChildren<QMenu*>()) menu->hide();
  // Gone with the publish, the editing goes with it: no button would be left to end it.
  form_->ShowContentButtons(false);
  EXPECT_FALSE(edit->isVisible());
  EXPECT_EQ(form_->Canvas()->Control().EditMode(), 0);
  EXPECT_FALSE(edit->isChecked());

  setenv(kAdvertEditingVariable, "1", 1);  // NOLINT(concurrency-mt-unsafe): the test's thread only
  form_->ShowContentButtons(false);
  EXPECT_TRUE(edit->isVisible());
  unsetenv(kAdvertEditingVariable);  // NOLINT(concurrency-mt-unsafe)
  form_->ShowContentButtons(false);
}

// The wait prompts stand in the middle of the screen; the past-issue list's goes once the list is
// filled, before the user chooses from it.
TEST_F(MainWindowBarTest, WaitPromptsInTheMiddleAndNotOverThePastIssueList) {
  auto shownPrompts = [] {
    QList<TfrmLoginProp*> shown;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = dynamic_cast<TfrmLoginProp*>(w); p && p->isVisible()) shown << p;
    return shown;
  };
  // A paper whose part list is fetched first: the prompt while the core asks the server.
  QString text;
  QRect place;
  papers_.papers.push_back({8, {}});
  papers_.onReqPaperDetail = [&](int) {
    const QList<TfrmLoginProp*> prompts = shownPrompts();
    if (prompts.size() == 1) {
      text = prompts[0]->lblHind->text();
      place = prompts[0]->geometry();
      prompts[0]->grab().save("nuvel_wait_prompt.png");
    }
    papers_.papers.back().parts = {{1, 10, "", GbkPath(sandbox_.Path("pages/demo1.pdf"))}};
  };
  form_->StateMachine()->GoToPartByPartID(8, 1);
  papers_.onReqPaperDetail = nullptr;
  EXPECT_EQ(form_->StateMachine()->CurPaperID(), 8);
  EXPECT_EQ(text, QString::fromUtf8("正在连接地址服务器..."));
  const QRect screen = form_->screen()->geometry();
  EXPECT_LE(std::abs(place.center().x() - screen.center().x()), 1) << place.x() << "," << place.y();
  EXPECT_LE(std::abs(place.center().y() - screen.center().y()), 1) << place.x() << "," << place.y();
  EXPECT_TRUE(shownPrompts().isEmpty());

  // A magazine's past issues: the list of years and issues, with no prompt left over it.
  form_->StateMachine()->GoToPartByPartID(7, 1);
  papers_.papers[0].issueKind = 2;
  papers_.papers[0].title = "2024";
  int listsSeen = 0;
  QList<TfrmLoginProp*> overTheList;
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* list = dynamic_cast<Tfrmhis*>(w); list && list->isVisible()) {
        ++listsSeen;
        overTheList = shownPrompts();
        list->grab().save("nuvel_past_issue_list.png");
        list->reject();
      }
  });
  user.start(10);
  form_->StateMachine()->btnHistoryClick();
  user.stop();
  EXPECT_EQ(listsSeen, 1);
  EXPECT_TRUE(overTheList.isEmpty());
  EXPECT_TRUE(shownPrompts().isEmpty());
}

TEST_F(MainWindowBarTest, EachButtonAndItemReachesItsCommand) {
  TMainWindowControls& c = *form_->Controls();
  TPageDisplay* view = form_->PageDisplay();
  TStateMachine* sm = form_->StateMachine();
  auto click = [](QObject* control) {
    if (auto* b = qobject_cast<QAbstractButton*>(control))
      b->click();
    else
      static_cast<QAction*>(control)->trigger();
    ProcessMessages();
  };
  const std::function<int()> zoom = [&] { return view->Zoom(); }, posX = [&] { return view->PosX(); },
                             posY = [&] { return view->PosY(); }, part = [&] { return sm->CurPartID(); },
                             mode = [&] { return view->ViewMode(); };
  struct Step {
    QObject* control;
    const std::function<int()>& measure;
    int direction;  // of the measure's change
  };
  const Step steps[] = {
      {c.btnMoveDown, posY, +1},
      {c.btnMoveUp, posY, -1},
      {c.btnNext, part, +1},
      {c.btnPrevious, part, -1},
      {c.btnZoomIn, zoom, +1},
      {c.btnMoveRight, posX, +1},
      // A zoom leaves the view free (3); fitting goes to fit height (2), then fit width (1).
      {c.btnMoveLeft, posX, -1},
      {c.btnZoomOut, zoom, -1},
      {c.btnAutoFit, mode, -1},
      {c.btnAutoFit, mode, -1},
      {c.mniPageDown, part, +1},
      {c.mniPageUp, part, -1},
      {c.mniZoomIn, zoom, +1},
      {c.mniZoomOut, zoom, -1},
      {c.mniAutoFit, mode, -1},
  };
  int n = 0;
  for (const Step& s : steps) {
    const int before = s.measure();
    click(s.control);
    const int after = s.measure();
    EXPECT_EQ((after > before) - (after < before), s.direction)
        << "step " << n << " tag " << TMainWindowControls::Tag(s.control) << ": " << before << " -> "
        << after;
    ++n;
  }
  // Every numbered control was among the steps.
  for (QObject* control : c.CommandControls()) {
    bool stepped = false;
    for (const Step& s : steps) stepped = stepped || s.control == control;
    EXPECT_TRUE(stepped) << TMainWindowControls::Tag(control);
  }

  // The page index above the bar, its left on the navigation button's as far as the screen
  // leaves room for it.
  click(c.btnNavigate);
  TfrmPaperIndex* index = form_->Commands()->PaperIndex();
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->isVisible());
  EXPECT_EQ(index->y() + index->height(), c.pnlBottom->mapToGlobal(QPoint(0, 0)).y());
  const QRect screen = form_->screen()->availableGeometry();
  EXPECT_EQ(index->x(),
            std::min(c.btnNavigate->mapToGlobal(QPoint(0, 0)).x(), screen.right() + 1 - index->width()));
  EXPECT_LE(index->geometry().right(), screen.right());
  index->hide();

  // The group chat of the paper shown.
  click(c.btnChat);
  TfrmTextChat* chat = form_->GroupChat()->TextChat(false);
  ASSERT_NE(chat, nullptr);
  EXPECT_TRUE(chat->isVisible());
  EXPECT_EQ(chat->Tag, 7);
  EXPECT_EQ(chat->windowTitle(), QString::fromUtf8("与《晨星日报》网友聊天中"));
  chat->hide();

  // The tray menu from the menu button.
  click(c.btnMenu);
  EXPECT_TRUE(form_->Commands()->pmTray->isVisible());
  form_->Commands()->pmTray->hide();

  // The shown paper subscribed from the page area's menu.
  {
    MessageBoxRecorder boxes;
    click(c.mniBook);
    EXPECT_EQ(boxes.Take(), std::vector<QString>{QString::fromUtf8("订阅成功！")});
    EXPECT_EQ(morvex::test::ReadWholeFile(sandbox_.Path("bin/Subscribes.dat")).substr(0, 1), "7");
  }

  // Another paper: the navigation window, opened from inside.
  click(c.btnMainForm);
  click(c.mniShowMainForm);
  EXPECT_EQ(navigations_, (std::vector<bool>{true, true}));

  // Minimise, then close (the settings close without asking).
  click(c.btnMinize);
  EXPECT_TRUE(form_->isMinimized() || !form_->isVisible());
  form_->showNormal();
  click(c.mniMinize);
  EXPECT_TRUE(form_->isMinimized() || !form_->isVisible());
  form_->showNormal();
  ASSERT_TRUE(form_->isVisible());
  click(c.btnClose);
  EXPECT_FALSE(form_->isVisible());
}

TEST_F(MainWindowBarTest, PageAreaMenuOnTheRightButtonButNotWhileEditingAnnexes) {
  TMainWindowControls& c = *form_->Controls();
  TMyPanel* panel = form_->Panel();
  emit panel->customContextMenuRequested(QPoint(100, 100));
  EXPECT_TRUE(c.pmMain->isVisible());
  c.pmMain->hide();
  form_->Canvas()->Control().SetEditMode(1);
  emit panel->customContextMenuRequested(QPoint(100, 100));
  EXPECT_FALSE(c.pmMain->isVisible());
  form_->Canvas()->Control().SetEditMode(0);
}

}  // namespace

namespace {

// The navigation window's hidden buttons: a one-to-one chat window, and the friend list
// beside the window once a login made it.
TEST_F(MainWindowBarTest, NavigationWindowOpensAChatAndTheFriendList) {
  QRect navigation;
  SetNavigationWindowRunner([&](TfrmNavigate& w) {
    w.setGeometry(100, 80, 780, 500);
    navigation = w.frameGeometry();
    w.btn2->click();
    w.btn3->click();
  });
  form_->Commands()->ShowNavigationWindow(true);
  TFrmChat* chat = nullptr;
  uintptr_t handle = 0;
  EXPECT_TRUE(form_->ChatCtrl()->FindChat(QString::fromUtf8("好友昵称"), &handle, &chat));
  // No login yet: no friend list to show.
  ASSERT_EQ(form_->LoginHost()->FriendList(), nullptr);

  form_->LoginHost()->LoggedIn("alice");
  TFrmUserList* list = form_->LoginHost()->FriendList();
  ASSERT_NE(list, nullptr);
  form_->Commands()->ShowNavigationWindow(true);
  EXPECT_TRUE(list->isVisible());
  EXPECT_EQ(list->x(), navigation.right() + 2);
  EXPECT_EQ(list->y(), navigation.top());
  EXPECT_EQ(list->height(), navigation.height());
  list->hide();
}

}  // namespace

namespace {

// The chat windows' content buttons: the navigation window of that kind, opened from inside,
// or the one already open showing that kind.
TEST_F(MainWindowBarTest, ChatContentButtonsOpenTheNavigationWindowOfTheirKind) {
  std::vector<int> kinds;
  SetNavigationWindowRunner([&](TfrmNavigate& w) {
    navigations_.push_back(w.OpenedInside());
    kinds.push_back(ModualManager().GetContentKind());
    form_->ChatCtrl()->Env().OpenNavigation(2);
    kinds.push_back(ModualManager().GetContentKind());
  });
  form_->ChatCtrl()->Env().OpenNavigation(1);
  EXPECT_EQ(navigations_, std::vector<bool>{true});
  EXPECT_EQ(kinds, (std::vector<int>{1, 2}));
  form_->GroupChat()->Env().OpenNavigation(1);
  EXPECT_EQ(navigations_, (std::vector<bool>{true, true}));
  EXPECT_EQ(kinds, (std::vector<int>{1, 2, 1, 2}));
  ModualManager().SetContentKind(0);
}

// The window's menus are flat with the side bar: the tray's (also the menu button's) and the page
// area's. The menu button stands in the bottom bar, so its menu rises from the button's top edge
// at its left edge.
TEST_F(MainWindowBarTest, MenusDrawnFlatAndTheMenuButtonsOpensAtTheButton) {
  TMainWindowControls& c = *form_->Controls();
  TXPBarMenu* look = form_->MenuLook();
  ASSERT_NE(look, nullptr);
  for (QMenu* menu : form_->findChildren<QMenu*>())
    EXPECT_EQ(menu->style(), look) << menu->objectName().toStdString();
  form_->move(20, 20);
  form_->resize(700, 500);
  ProcessMessages();
  QMenu* tray = form_->Commands()->pmTray;
  struct Case {
    const char* name;
    QMenu* menu;
    std::function<void()> open;
  };
  const Case cases[] = {
      {"main_window_tray_menu", tray, [&] { c.btnMenu->click(); }},
      {"main_window_page_menu", c.pmMain,
       [&] { emit form_->Panel()->customContextMenuRequested(QPoint(100, 100)); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.open();
    ASSERT_TRUE(k.menu->isVisible());
    QImage shot = k.menu->grab().toImage();
    shot.save(QString(k.name) + ".png");
    const int w = shot.width(), h = shot.height();
    // The side bar's picture (blue) left of every item, the flat border's shadow at the right.
    for (QAction* a : k.menu->actions())
      if (a->isVisible()) {
        EXPECT_GE(k.menu->actionGeometry(a).left(), look->Metrics.BarWidth);
      }
    // The picture stands at the bar's bottom (a menu may be taller than it).
    const QColor bar = shot.pixelColor(look->Metrics.BarWidth - 3, h - 12);
    EXPECT_GT(bar.blue(), bar.red() + 20) << bar.name().toStdString();
    const QColor shadow = shot.pixelColor(w - 1, h / 2);
    EXPECT_EQ(qRgb(shadow.red(), shadow.green(), shadow.blue()),
              qRgb(look->Shadow2() & 0xFF, (look->Shadow2() >> 8) & 0xFF, (look->Shadow2() >> 16) & 0xFF));
    // Items in the 12-pixel 宋体.
    EXPECT_EQ(k.menu->font().family(), QString::fromUtf8("宋体"));
    EXPECT_EQ(k.menu->font().pixelSize(), 12);
    if (k.menu == tray) {
      const QPoint button = c.btnMenu->mapToGlobal(QPoint(0, 0));
      const QRect screen = form_->screen()->availableGeometry();
      EXPECT_EQ(tray->geometry().bottom() + 1, button.y());
      EXPECT_EQ(tray->x(), std::min(button.x(), screen.right() + 1 - tray->width()));
      // The window with the menu where it stands over it.
      QImage window = form_->grab().toImage();
      QPainter(&window).drawImage(tray->pos() - form_->mapToGlobal(QPoint(0, 0)), shot);
      window.save("main_window_menu_button.png");
    }
    k.menu->hide();
  }
}

// The notices of the main window (friends coming and going) keep its stored look: 196 x 128,
// texts in the 12-pixel 宋体, the title bold, the text blue and underlined under the mouse.
TEST_F(MainWindowBarTest, NoticesKeepTheWindowsStoredLook) {
  TMSNPopUp* popup = form_->LoginHost()->Popup();
  ASSERT_NE(popup, nullptr);
  popup->ScreenProvider = [](TScreenRect* screen, TScreenRect* work) {
    *screen = {0, 0, 1024, 768};
    *work = {0, 0, 1024, 738};
  };
  popup->Title = QString::fromUtf8("晨星阅览");
  popup->Text = QString::fromUtf8("您的好友 小王 上线了");
  ASSERT_EQ(popup->ShowPopUp(), 1);
  TfrmMSNPopUp* notice = popup->Notices().at(0);
  notice->Advance(plat::GetTickCount64() + 20 * TNoticeMotion::kStepMs);  // slid in
  EXPECT_EQ(notice->geometry(), QRect(1024 - 16 - 196, 738 - 2 - 128, 196, 128));
  QLabel* text = notice->TextLabel();
  QLabel* title = notice->TitleLabel();
  for (QLabel* l : {text, title}) {
    EXPECT_EQ(l->font().family(), QString::fromUtf8("宋体"));
    EXPECT_EQ(l->font().pixelSize(), 12);
  }
  EXPECT_TRUE(title->font().bold());
  EXPECT_FALSE(text->font().underline());
  EXPECT_EQ(text->palette().color(QPalette::WindowText), QColor(Qt::black));
  notice->grab().save("main_window_notice.png");
  QEvent enter(QEvent::Enter);
  QCoreApplication::sendEvent(text, &enter);
  EXPECT_TRUE(text->font().underline());
  EXPECT_EQ(text->palette().color(QPalette::WindowText), QColor(Qt::blue));
  notice->grab().save("main_window_notice_hover.png");
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(text, &leave);
  EXPECT_FALSE(text->font().underline());
}

}  // namespace

namespace {

// The page area's paper and part items over two papers of two saved pages: each moves the way
// its key does; the window with the menu up is what the user sees.
TEST_F(MainWindowBarTest, PageAreaMenuTurnsPartsAndPapers) {
  TMainWindowControls& c = *form_->Controls();
  TStateMachine* sm = form_->StateMachine();
  FakePaperCore::Paper second = papers_.papers[0];
  second.id = 8;
  second.name = plat::Utf8ToGbkLossy("晨星晚报");
  papers_.papers.push_back(second);
  form_->move(0, 0);
  emit form_->Panel()->customContextMenuRequested(QPoint(200, 150));
  ASSERT_TRUE(c.pmMain->isVisible());
  QImage window = form_->grab().toImage();
  QPainter(&window).drawImage(c.pmMain->pos() - form_->mapToGlobal(QPoint(0, 0)), c.pmMain->grab().toImage());
  window.save("nuvel_page_area_menu.png");
  c.pmMain->hide();
  QStringList texts;
  for (QAction* a : c.pmMain->actions())
    if (!a->isSeparator()) texts << a->text();
  for (const char* item : {"下一份报", "上一份报", "上一版", "下一版", "换报", "换版", "系统设置", "退出"})
    EXPECT_TRUE(texts.contains(QString::fromUtf8(item))) << item;

  struct Step {
    QAction* item;
    int paper, part;
    size_t navigations;
  };
  const Step steps[] = {
      {c.N4, 7, 2, 0},  // 下一版
      {c.N3, 7, 1, 0},  // 上一版
      {c.N1, 8, 1, 0},  // 下一份报
      {c.N2, 7, 1, 0},  // 上一份报
      {c.N8, 7, 1, 0},  // 换版: nothing
      {c.N7, 7, 1, 1},  // 换报: the navigation window, from inside
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.item->text().toStdString());
    s.item->trigger();
    ProcessMessages();
    EXPECT_EQ(sm->CurPaperID(), s.paper);
    EXPECT_EQ(sm->CurPartID(), s.part);
    ASSERT_EQ(navigations_.size(), s.navigations);
  }
  EXPECT_TRUE(navigations_[0]);
  EXPECT_FALSE(EndRequested());
  c.N10->trigger();  // 退出
  EXPECT_TRUE(EndRequested());
}

// The content page (from the navigation window's content manager) is no paper: the nine
// buttons that act on a paper's page are disabled and the title goes; a paper brings them back.
TEST_F(MainWindowBarTest, ReadingButtonsFollowWhatTheOtherWindowsOpen) {
  TMainWindowControls& c = *form_->Controls();
  const std::vector<TPNGButton*> reading = {c.btnMoveUp,    c.btnMoveDown, c.btnMoveLeft,
                                            c.btnMoveRight, c.btnPrevious, c.btnNext,
                                            c.btnNavigate,  c.btnHistory,  c.btnChat};
  const std::vector<TPNGButton*> others = {c.btnMainForm, c.btnZoomIn, c.btnZoomOut,
                                           c.btnAutoFit,  c.btnMenu,   c.btnClose};
  auto buttonPicture = [&](TPNGButton* b) {
    return b->grab().toImage().convertToFormat(QImage::Format_RGB32);
  };
  const QImage nextEnabled = buttonPicture(c.btnNext);
  for (TPNGButton* b : reading) EXPECT_TRUE(b->isEnabled()) << b->toolTip().toStdString();
  ASSERT_TRUE(c.lblTitle->isVisible());

  auto request = [&](int wParam, int paper) {
    plat::SendMessage(form_->MessageWindow(), WM_OPEN_PART, wParam, paper);
    ProcessMessages();
  };
  request(1, 0);
  const QImage bar = c.pnlBottom->grab().toImage();
  bar.save("nuvel_bar_content_page.png");
  for (TPNGButton* b : reading) EXPECT_FALSE(b->isEnabled()) << b->toolTip().toStdString();
  for (TPNGButton* b : others) EXPECT_TRUE(b->isEnabled()) << b->toolTip().toStdString();
  EXPECT_FALSE(c.lblTitle->isVisible());
  // Drawn faded, not as the button a click would work.
  EXPECT_NE(buttonPicture(c.btnNext), nextEnabled);
  // A click on a disabled button turns nothing.
  c.btnNext->click();
  EXPECT_EQ(form_->StateMachine()->CurPartID(), 1);

  request(0, 7);
  for (TPNGButton* b : reading) EXPECT_TRUE(b->isEnabled()) << b->toolTip().toStdString();
  EXPECT_TRUE(c.lblTitle->isVisible());
  EXPECT_EQ(buttonPicture(c.btnNext), nextEnabled);
  c.pnlBottom->grab().save("nuvel_bar_paper.png");
}

// The core of the fixture with an account: the login answers as the test says, the cipher is
// plain hex, and the page list's registration is recorded.
struct AccountScript {
  static std::deque<int>& Results() {
    static std::deque<int> r;
    return r;
  }
  static std::vector<std::string>& Calls() {
    static std::vector<std::string> c;
    return c;
  }
  static TCoreFunctions Functions() {
    TCoreFunctions f = FakePaperCore::Functions();
    const TCoreFunctions cipher = FakeAccountCore::Functions();
    f.Encrypt = cipher.Encrypt;
    f.Decrypt = cipher.Decrypt;
    f.Login = [](const char* user, const char*, int) {
      Calls().push_back(std::string("Login ") + user);
      if (Results().empty()) return 1;
      const int r = Results().front();
      Results().pop_front();
      return r;
    };
    f.Logout = [] {
      Calls().push_back("Logout");
      return 1;
    };
    f.CancelAllSyncPendingRequest = [] { return 1; };
    f.PaperInitialize = [](const void*, int) {
      Calls().push_back("PaperInitialize");
      return 1;
    };
    return f;
  }
};

// 更换用户 from the tray menu, the login dialog answered as a user would: the welcome stands
// in the bar after a login; a login that fails after the old account's logout still registers
// the pages again, so that the reader goes on offline with what is on disk, and the bar
// welcomes no one.
TEST_F(MainWindowBarTest, ChangeUserWelcomesAndRegistersThePagesWhateverTheLogin) {
  TMainWindowControls& c = *form_->Controls();
  form_->CoreProxy().BindFunctions(AccountScript::Functions());
  AccountScript::Calls().clear();
  AccountScript::Results().clear();
  std::string typed;
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* login = dynamic_cast<TfrmLogin*>(w); login && login->isVisible() && !typed.empty()) {
        login->edtUserName->setText(QString::fromStdString(typed));
        login->edtPassword->setText("pw");
        typed.clear();
        login->btnLogin->click();
      }
  });
  user.start(10);
  EXPECT_TRUE(c.lblUserName->text().isEmpty());
  typed = "bob";
  form_->Commands()->mniChangeUser->trigger();
  EXPECT_TRUE(form_->LoggedIn());
  EXPECT_EQ(c.lblUserName->text(), QString::fromUtf8("bob 欢迎使用"));
  EXPECT_TRUE(c.lblUserName->isVisible());
  EXPECT_EQ(AccountScript::Calls(), (std::vector<std::string>{"Logout", "Login bob", "PaperInitialize"}));
  // A window wide enough for the title and the welcome.
  form_->resize(1100, 700);
  for (int i = 0; i < 5; ++i) ProcessMessages();
  const QImage shot = form_->grab().toImage().convertToFormat(QImage::Format_RGB32);
  shot.save("nuvel_main_window_welcome.png");
  EXPECT_GE(c.lblTitle->width(), c.lblTitle->sizeHint().width());
  // Whole, between the title and the menu button, dark on the bar.
  const QRect name = c.lblUserName->geometry();
  EXPECT_GE(name.width(), c.lblUserName->sizeHint().width());
  EXPECT_GT(name.left(), c.lblTitle->geometry().right());
  EXPECT_LT(name.right(), c.btnMenu->x());
  const QRect onWindow = name.translated(c.pnlBottom->mapTo(form_.get(), QPoint(0, 0)));
  int dark = 0;
  for (int y = onWindow.top(); y <= onWindow.bottom(); ++y)
    for (int x = onWindow.left(); x <= onWindow.right(); ++x) dark += qGray(shot.pixel(x, y)) < 100;
  EXPECT_GT(dark, 20);

  // Cancelled in the progress window after the old account's logout: offline, pages again.
  AccountScript::Calls().clear();
  AccountScript::Results() = {kLoginCancelled};
  typed = "carol";
  form_->Commands()->mniChangeUser->trigger();
  user.stop();
  EXPECT_FALSE(form_->LoggedIn());
  EXPECT_EQ(AccountScript::Calls(), (std::vector<std::string>{"Logout", "Login carol", "PaperInitialize"}));
  // Offline: no one is welcomed any more.
  EXPECT_TRUE(c.lblUserName->text().isEmpty());
  for (int i = 0; i < 5; ++i) ProcessMessages();
  form_->grab().save("nuvel_main_window_offline_after_change_user.png");
}

}  // namespace
