// The annex commands of the main window and the canvas on the panel: the advert-edit button and
// its menu, saving, the title, the Flash control's menu, and the tools' timers on the platform
// clock.
#include "nuvel/reader/annex_commands.h"

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QTest>

#include "nuvel/reader/flash_control.h"
#include "nuvel/reader/my_panel.h"
#include "nuvel/reader/panel_canvas.h"
#include "testing/virtual_clock.h"

namespace {

// Stands in for the advert service behind the canvas. UpdateAdver hands out rising ids from 7, so
// the first annex saved ends up with id 7, which the saving test looks for.
struct CountingService : TAdverService {
  void QueryAdvers(int paper, int part) override { queries.push_back({paper, part}); }
  int UpdateAdver(const uint8_t*, size_t) override { return nextId++; }
  int DelAdver(int) override { return 1; }
  std::vector<std::pair<int, int>> queries;
  int nextId = 7;
};

// Builds the canvas and the commands on a real, shown window, so the tests can click and read back
// what the user would see. The panel, the Flash control and the label belong to their Qt parents,
// hence raw pointers; the canvas and the commands are owned here. Balloon texts are collected in
// order of arrival.
class AnnexCommands : public testing::Test {
 protected:
  void SetUp() override {
    window.resize(400, 300);
    panel = new TMyPanel(&window);
    window.setCentralWidget(panel);
    flash = new TShockwaveFlashEx(panel);
    flash->hide();
    canvas = std::make_unique<TPanelCanvas>(panel, nullptr, flash, service, "http://host/demo1.swf");
    panel->SetCanvas(&canvas->Control());
    commands = std::make_unique<TAnnexCommands>(&window, *canvas, new QLabel(&window),
                                                [this](const QString& t) { balloons << t; });
    window.show();
    // Clicks, visibility and global positions mean something only once the window is on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // Takes things down in the reverse order of SetUp. The commands were built on the canvas, so
  // they go first, and the panel has to let go of the canvas's control before the canvas is
  // destroyed, because the panel lives on until the window member goes.
  void TearDown() override {
    commands.reset();
    panel->SetCanvas(nullptr);
    canvas.reset();
  }
  uint8_t ToolKind() const { return canvas->Control().CurrentTool()->Kind(); }

  // Declared before the widgets, so it is destroyed after them and the platform clock stays
  // virtual for as long as they exist.
  morvex::test::VirtualClockGuard clock;
  CountingService service;
  QMainWindow window;
  TMyPanel* panel = nullptr;
  TShockwaveFlashEx* flash = nullptr;
  std::unique_ptr<TPanelCanvas> canvas;
  std::unique_ptr<TAnnexCommands> commands;
  QStringList balloons;
};

TEST_F(AnnexCommands, AHoldStartsADragScrollAfterTwoTicksOfThePlatformClock) {
  struct Case {
    uint64_t holdMs;
    bool drags;
  };
  // The limit is 200 ms, inclusive: 199 must not drag and 200 must. Short and long holds
  // alternate, so a drag that outlived its release would show in the next round.
  for (const Case c : {Case{150, false}, Case{250, true}, Case{199, false}, Case{200, true}}) {
    SCOPED_TRACE(c.holdMs);
    auto* explore = dynamic_cast<TExporeOper*>(canvas->Control().CurrentTool());
    ASSERT_NE(explore, nullptr);
    QTest::mousePress(panel, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    // The hold counts from the press, so the clock moves only after it.
    clock.Advance(c.holdMs);
    // The timer looks at the clock every 10 ms of real time: a drag shows once it has looked,
    // however late a loaded machine lets it run; a hold too short never starts one.
    if (c.drags)
      EXPECT_TRUE(QTest::qWaitFor([&] { return explore->Dragging(); }, 10000));
    else
      QTest::qWait(40);
    EXPECT_EQ(explore->Dragging(), c.drags);
    EXPECT_EQ(panel->cursor().shape(), c.drags ? Qt::OpenHandCursor : Qt::ArrowCursor);
    QTest::mouseRelease(panel, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    EXPECT_FALSE(explore->Dragging());
    EXPECT_EQ(panel->cursor().shape(), Qt::ArrowCursor);
  }
}

TEST_F(AnnexCommands, TheAdvertEditButtonItsMenuAndSaving) {
  QToolButton* button = commands->btnEdit();
  EXPECT_EQ(button->toolTip(), QStringLiteral("投放广告"));
  EXPECT_EQ(button->parentWidget(), &window);
  // QRect::bottom() is the last row inside the rectangle: in a window 300 high that is row 295,
  // with four rows free below it.
  EXPECT_EQ(button->geometry().bottom(), window.height() - 5) << "at the window's bottom left";
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(canvas->Control().EditMode(), 1);
  EXPECT_EQ(ToolKind(), 1);
  EXPECT_EQ(balloons.value(0), QStringLiteral("晨星阅览广告编辑模式"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return commands->EditMenu()->isVisible(); }, 10000));
  QStringList items;
  for (QAction* a : commands->EditMenu()->actions()) items << a->text();
  EXPECT_EQ(items, QStringList({"插入Flash", "编辑Flash", "保存"}));
  EXPECT_FALSE(commands->SaveItem()->isEnabled()) << "nothing changed yet";
  // trigger() runs the item without a click on the menu, so the popup stays open and is hidden by
  // hand before the next click on the button.
  commands->InsertFlashItem()->trigger();
  commands->EditMenu()->hide();
  EXPECT_EQ(ToolKind(), 3);
  EXPECT_EQ(canvas->Control().CurrentTool()->startMode, 0);

  // A changed annex of a paper is saved by "保存", and the item is enabled for it.
  auto annex = std::make_shared<TAdverisment>();
  annex->paperId = 12, annex->partId = 1, annex->FIsNew = 1, annex->text = "http://host/a.swf";
  canvas->Control().GetAnnexManager().AddRgn(annex);
  QTest::mouseClick(button, Qt::LeftButton);  // off
  EXPECT_EQ(canvas->Control().EditMode(), 0);
  EXPECT_EQ(ToolKind(), 0);
  EXPECT_EQ(balloons.value(1), QStringLiteral("晨星阅览报刊浏览模式"));
  // The item was disabled when the menu came up before; switching the mode off and on lets it take
  // the added annex into account.
  QTest::mouseClick(button, Qt::LeftButton);  // on again
  EXPECT_TRUE(commands->SaveItem()->isEnabled());
  commands->SaveItem()->trigger();
  commands->EditMenu()->hide();
  // 7 is the first id the service gives out, so the annex has taken the id returned by its own
  // save.
  EXPECT_EQ(annex->id, 7);
  EXPECT_EQ(annex->FIsNew, 0);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the hourglass is gone again";
}

TEST_F(AnnexCommands, TheTitleOfThePageOnScreen) {
  // Set before the page changes, since the label gets its text from this hook when the current
  // part is set.
  commands->titleText = [](int paper, int part) { return QString("P%1 第%2版").arg(paper).arg(part); };
  canvas->Control().SetCurrentPart(1001, 3);
  EXPECT_TRUE(commands->TitleLabel()->isVisible());
  EXPECT_EQ(commands->TitleLabel()->text(), QStringLiteral("P1001 第3版"));
}

TEST_F(AnnexCommands, TheFlashControlsMenuPopsUpAtARightClick) {
  QMenu menu;
  menu.addAction("x");
  flash->PopupMenu = &menu;
  flash->setGeometry(20, 20, 100, 80);
  flash->show();
  QTest::mouseRelease(flash, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
  EXPECT_FALSE(menu.isVisible()) << "a release without a press on the control";
  QTest::mousePress(flash, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
  QTest::mouseRelease(flash, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 10000));
  // The menu opens at the point of the click, given in the control's own coordinates and mapped to
  // the screen.
  EXPECT_EQ(menu.pos(), flash->mapToGlobal(QPoint(10, 10)));
  menu.hide();
}

}  // namespace
