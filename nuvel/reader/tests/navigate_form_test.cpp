// The navigation window over a catalogue of the test's: its kinds and the subscription marks,
// the sites it opens (web addresses only), the game hand-over, and what closing it means.
#include "nuvel/reader/navigate_form.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QTreeWidgetItem>
#include <algorithm>
#include <filesystem>

#include "nuvel/reader/modual_manager.h"
#include "nuvel/reader/paper_list.h"
#include "nuvel/reader/tests/fake_paper_source.h"
#include "nuvel/reader/tests/message_box_recorder.h"
#include "nuvel/widgets/morvex_list_view.h"
#include "nuvel/widgets/png_button.h"
#include "nuvel/widgets/skin_hit_test.h"
#include "platform/files.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"

namespace {

TEST(NavigateForm, SiteAddressesOpenOnlyAsWebAddresses) {
  struct C {
    const char* address;
    const char* url;
  } cases[] = {
      {"www.partner.example", "http://www.partner.example"},
      {"https://a.example/x", "https://a.example/x"},
      {"HTTP://A.example", "HTTP://A.example"},
      {"ftp://a.example", ""},
      {"file:///etc/passwd", ""},
      {"javascript://x", ""},
      {"", ""},
  };
  for (const C& c : cases) EXPECT_EQ(SiteURL(c.address), c.url) << c.address;
}

struct NavigateFixture : ::testing::Test {
  morvex::test::Sandbox box;
  FakePaperSource source = FakePaperSource::Catalogue(30, 20);
  std::vector<std::string> log, opened;
  int openedPaper = -1, closes = 0;
  MessageBoxRecorder boxes;

  TNavigateSetup SetupFor(const std::string& site) {
    TNavigateSetup s;
    s.source = &source;
    s.programDir = plat::GetProgramDir();
    s.siteAddress = site;
    s.productTitle = "晨星阅览 Nuvel Reader 3 Beta";
    s.loggedIn = [] { return true; };
    s.currentPaper = [] { return 1017; };
    s.waiting = [] { return false; };
    s.openPaper = [this](int id) { openedPaper = id; };
    s.closeReader = [this] { ++closes; };
    s.log = [this](const std::string& text) { log.push_back(text); };
    s.shellOpen = [this](const std::string& file) { opened.push_back(file); };
    // As the core decrypts: the bytes, zero padded to whole cipher blocks of 8.
    s.decrypt = [](const std::string& hex, std::string* text) {
      if (hex.size() % 2 || hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
      text->clear();
      for (size_t i = 0; i < hex.size(); i += 2)
        text->push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      text->resize((text->size() + 7) / 8 * 8, '\0');
      return true;
    };
    return s;
  }
  ~NavigateFixture() override {
    ModualManager().SetContentKind(0);
    ModualManager().SetMode(0);
  }
};

// Pixels of `shot` inside `r` that differ from the background picture under them, and the
// dark ones among them (a caption's ink).
struct Drawn {
  int changed = 0, ink = 0;
};
Drawn DrawnOver(const QImage& shot, const QImage& picture, QPoint pictureAt, const QRect& r) {
  Drawn d;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor s = shot.pixelColor(x, y), p = picture.pixelColor(QPoint(x, y) - pictureAt);
      const int diff = std::max(
          {std::abs(s.red() - p.red()), std::abs(s.green() - p.green()), std::abs(s.blue() - p.blue())});
      if (diff > 24) ++d.changed;
      if (s.red() + s.green() + s.blue() < 200) ++d.ink;
    }
  return d;
}

TEST_F(NavigateFixture, ShowsThePicturesItShipsWithAndItsButtonsOverThem) {
  // The pictures the build puts in the program folder, in a program folder under a folder with
  // Chinese letters and a blank, named as the reader names it (GBK).
  const std::filesystem::path built = std::filesystem::path(NUVEL_PROGRAM).parent_path();
  for (const char* picture : {"Nav.png", "Logo.png"}) box.InstallProgramFile(built / picture, picture);
  TNavigateSetup setup = SetupFor("www.partner.example");
  ASSERT_NE(plat::OsPath(setup.programDir), setup.programDir) << "a program folder with Chinese letters";
  const QImage nav(QString::fromStdString((box.ProgramDir() / "Nav.png").string()));
  ASSERT_FALSE(nav.isNull());
  TfrmNavigate window(std::move(setup));
  EXPECT_TRUE(log.empty()) << log.front();
  const QImage shot = window.grab().toImage();
  shot.save("nuvel_navigate_pictures.png");
  // The background's blue band behind the kind buttons, and the logo's own blue beside them.
  const QColor band = shot.pixelColor(630, 28 + 32), logo = shot.pixelColor(636 + 4, 34 + 20);
  EXPECT_LT(band.red(), 150) << band.name().toStdString();
  EXPECT_GT(band.blue(), 180) << band.name().toStdString();
  EXPECT_LT(logo.red(), 120) << logo.name().toStdString();
  EXPECT_GT(logo.blue(), 120) << logo.name().toStdString();

  // Each kind button is drawn over the picture, face and caption, and so is its picture
  // under the mouse.
  const QPoint pictureAt = window.imgNavAll->pos();
  const struct {
    TPNGButton* button;
    const char* caption;
  } buttons[] = {{window.btnPaper, "报纸"}, {window.btnMagazine, "期刊"}, {window.btnBook, "我的订阅"},
                 {window.btnVideo, "视频"}, {window.btnGame, "游戏"},     {window.btnHome, "首页"},
                 {window.btnHelp, "帮助"}};
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.caption);
    EXPECT_EQ(b.button->Caption(), QString::fromUtf8(b.caption));
    ASSERT_TRUE(b.button->isVisibleTo(&window));
    const QRect r(b.button->mapTo(&window, QPoint(0, 0)), b.button->size());
    ASSERT_TRUE(window.imgNavAll->geometry().contains(r));
    const Drawn normal = DrawnOver(shot, nav, pictureAt, r);
    EXPECT_GT(normal.changed, r.width() * r.height() * 3 / 4);
    EXPECT_GT(normal.ink, 20);

    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(b.button, &enter);
    ASSERT_TRUE(b.button->MouseOver());
    const QImage hovered = window.grab().toImage();
    const Drawn over = DrawnOver(hovered, nav, pictureAt, r);
    EXPECT_GT(over.changed, r.width() * r.height() * 3 / 4);
    EXPECT_GT(over.ink, 20);
    EXPECT_NE(hovered.copy(r), shot.copy(r));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(b.button, &leave);
  }
}

TEST_F(NavigateFixture, KindsMarksAndAScreenshot) {
  for (int i = 0; i < 50; ++i) {
    const int id = source.papers[i].id;
    source.properties[{id, 7}] = i % 3 ? "晨星报业" : "澜岳传媒";
    source.properties[{id, 8}] = i % 4 ? "1" : "0";
  }
  box.WriteFile("bin/Subscribes.dat", "1016\r\n1018\r\n2003\r\n");
  TfrmNavigate window(SetupFor("www.partner.example"));
  // The pictures of the installation are missing here: places left empty, and said so.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("Nav.png"), std::string::npos);
  EXPECT_NE(log[1].find("Logo.png"), std::string::npos);
  EXPECT_FALSE(window.imgLogo->isHidden());
  EXPECT_EQ(window.imgLogo->toolTip(), QString::fromUtf8("访问合作媒体网站www.partner.example"));
  EXPECT_TRUE(window.btnContentMgr->isHidden());
  EXPECT_TRUE(window.pnlContent->isHidden());
  ModualManager().SetContentKind(1);
  window.show();  // reopens on the last kind
  ASSERT_NE(window.PaperList(), nullptr);
  TfrmePaperLst& list = *window.PaperList();
  EXPECT_EQ(list.lblPageIndex->text(), QString::fromUtf8("第2页/共2页"));
  ASSERT_EQ(list.LstPaperName->topLevelItemCount(), 15);
  EXPECT_EQ(list.LstPaperName->currentItem(), list.LstPaperName->topLevelItem(2));  // paper 1017
  EXPECT_FALSE(list.LstPaperName->topLevelItem(1)->icon(0).isNull());
  EXPECT_TRUE(list.LstPaperName->topLevelItem(2)->icon(0).isNull());
  QImage shot = window.grab().toImage();
  shot.save("nuvel_navigate.png");
  EXPECT_EQ(shot.size(), QSize(770, 532));
  window.btnMagazineClick();
  EXPECT_EQ(ModualManager().GetContentKind(), 2);
  EXPECT_EQ(list.lblPageIndex->text(), QString::fromUtf8("第1页/共2页"));
  window.btnBookClick();
  EXPECT_EQ(list.LstPaperName->topLevelItemCount(), 3);
  list.grab().save("nuvel_paper_list_subscribed.png");
  EXPECT_TRUE(boxes.Take().empty());
}

TEST_F(NavigateFixture, SitesAndTheGame) {
  TfrmNavigate partner(SetupFor("www.partner.example"));
  partner.btnHomeClick();
  partner.img3Click();
  partner.btnVideoClick();
  partner.btnHelpClick();
  EXPECT_EQ(opened, (std::vector<std::string>{"http://www.partner.example", "http://www.nuvel.example",
                                              "http://m.nuvel.example/video",
                                              "http://www.nuvel.example/help/help.html"}));
  opened.clear();
  TfrmNavigate own(SetupFor(kOperatorSite));
  EXPECT_TRUE(own.imgLogo->isHidden());
  TfrmNavigate odd(SetupFor("ftp://partner.example"));
  odd.btnHomeClick();
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(log.back(), "site address not opened: ftp://partner.example");

  // The game: the login handed over (a password that does not decrypt as nothing), then
  // the program started; without the library the program still starts.
  box.WriteFile("bin/Morvex.ini", "[CFGSYSTEM]\r\nE164NAME=616263\r\nPASSWORD=bad\r\n");
  own.btnGameClick();
  EXPECT_EQ(opened, std::vector<std::string>{plat::GetProgramDir() + "Game/Game"});
  EXPECT_NE(log.back().find("game library not loaded"), std::string::npos);
  box.WriteFile("bin/Game/readme", "");
  box.InstallProgramFile(FAKE_SHARED_MEM, "Game/libSharedMem.so");
  const std::string record = box.Path("shared.log").string();
  setenv("FAKE_SHARED_MEM_LOG", record.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): the test is alone
  own.btnGameClick();
  unsetenv("FAKE_SHARED_MEM_LOG");  // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(box.ReadFile("shared.log"),
            std::string(kGameShareName) + "=abc/3\n" + kGameSharePassword + "=/0\n");
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(NavigateFixture, TheGameGetsTheLoginAsTextWithoutThePadding) {
  std::filesystem::create_directories(box.ProgramDir() / "Game");
  box.InstallProgramFile(FAKE_SHARED_MEM, "Game/libSharedMem.so");
  struct C {
    const char *name, *password;  // as the settings keep them
    std::string handedName, handedPassword;
  } cases[] = {
      {"616C696365", "617077", "alice", "apw"},
      {"6162636465666768", "3132333435363738", "abcdefgh", "12345678"},  // whole blocks: nothing to cut
      {"D5C5C8FD", "706173737764", "\xD5\xC5\xC8\xFD", "passwd"},        // a GBK name
      {"616C696365", "zz", "alice", ""},                                 // does not decrypt
  };
  const std::string record = box.Path("shared.log").string();
  setenv("FAKE_SHARED_MEM_LOG", record.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): the test is alone
  TfrmNavigate window(SetupFor(kOperatorSite));
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    box.WriteFile("bin/Morvex.ini",
                  std::string("[CFGSYSTEM]\r\nE164NAME=") + c.name + "\r\nPASSWORD=" + c.password + "\r\n");
    box.WriteFile("shared.log", "");
    window.btnGameClick();
    EXPECT_EQ(box.ReadFile("shared.log"), std::string(kGameShareName) + "=" + c.handedName + "/" +
                                              std::to_string(c.handedName.size()) + "\n" +
                                              kGameSharePassword + "=" + c.handedPassword + "/" +
                                              std::to_string(c.handedPassword.size()) + "\n");
  }
  unsetenv("FAKE_SHARED_MEM_LOG");  // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(opened.size(), std::size(cases));
}

TEST_F(NavigateFixture, OpeningAPaperOrClosing) {
  {
    TfrmNavigate window(SetupFor(kOperatorSite));
    window.btnPaperClick();
    window.PaperList()->OpenSelected();
    EXPECT_EQ(openedPaper, 1017);
    EXPECT_TRUE(window.OpenedInside());
    EXPECT_EQ(window.result(), QDialog::Accepted);
    EXPECT_EQ(ModualManager().GetMode(), 1);
    EXPECT_EQ(closes, 0);
  }
  {
    // The first screen closed: the reader is asked to close (its close query decides).
    TfrmNavigate first(SetupFor(kOperatorSite));
    first.show();
    first.btnClose->click();
    EXPECT_EQ(closes, 1);
    TfrmNavigate inside(SetupFor(kOperatorSite));
    inside.SetOpenedInside(true);
    inside.show();
    inside.btnClose->click();
    EXPECT_EQ(closes, 1);
  }
}

// The navigation window's own strip: 28 rows drag, its icon opens the window's menu, the
// minimise and close buttons (as high as the minimise button) stay buttons.
TEST_F(NavigateFixture, TheStripDragsTheIconOpensTheMenu) {
  TfrmNavigate window(SetupFor(kOperatorSite));
  const QRect icon = window.Image2->geometry(), min = window.btnMin->geometry(),
              close = window.btnClose->geometry();
  EXPECT_EQ(icon.size(), QSize(21, 21));
  EXPECT_LT(window.lbl1->x(), min.x());
  EXPECT_GT(window.lbl1->x(), icon.right());
  struct Case {
    const char* where;
    QPoint at;
    int hit;
  };
  const Case cases[] = {
      {"strip's top", {300, 0}, HTCAPTION},
      {"strip row 24", {300, 24}, HTCAPTION},
      {"strip's last row", {300, 28}, HTCAPTION},
      {"below the strip", {300, 29}, HTCLIENT},
      {"icon's corner", icon.topLeft(), HTSYSMENU},
      {"icon's far corner", icon.bottomRight() + QPoint(1, 1), HTSYSMENU},
      {"minimise button", min.center(), HTCLIENT},
      {"close button", {close.left() + 5, 8}, HTCLIENT},
      {"close button's right end", {close.right(), 8}, HTCLIENT},
      {"below the minimise button's height", {min.center().x(), min.height() + 1}, HTCAPTION},
      {"right of the close button", {close.right() + 3, 8}, HTCAPTION},
  };
  for (const Case& c : cases) EXPECT_EQ(window.HitTest(c.at), c.hit) << c.where;
}

}  // namespace
