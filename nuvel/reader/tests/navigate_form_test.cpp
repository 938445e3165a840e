// The navigation window over a catalogue of the test's: its kinds and the subscription marks,
// the sites it opens (web addresses only), the game hand-over, and what closing it means.
#include "nuvel/reader/navigate_form.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QLabel>
#include <QTreeWidgetItem>
#include <filesystem>

#include "nuvel/reader/modual_manager.h"
#include "nuvel/reader/paper_list.h"
#include "nuvel/reader/tests/fake_paper_source.h"
#include "nuvel/reader/tests/message_box_recorder.h"
#include "nuvel/widgets/morvex_list_view.h"
#include "nuvel/widgets/png_button.h"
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

  TNavigateSetup Setup(const std::string& site) {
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
    s.decrypt = [](const std::string& hex, std::string* text) {
      if (hex == "bad") return false;
      *text = "dec-" + hex;
      return true;
    };
    return s;
  }
  ~NavigateFixture() override {
    ModualManager().SetContentKind(0);
    ModualManager().SetMode(0);
  }
};

TEST_F(NavigateFixture, ShowsThePicturesItShipsWith) {
  // The program's own folder holds them beside the program.
  const std::filesystem::path shipped = std::filesystem::path(NUVEL_PROGRAM).parent_path();
  for (const char* name : {"Nav.png", "Logo.png"}) box.InstallProgramFile(shipped / name, name);
  TfrmNavigate window(Setup("www.partner.example"));
  EXPECT_TRUE(log.empty()) << log.front();
  const QImage shot = window.grab().toImage();
  shot.save("nuvel_navigate_pictures.png");
  // The background's blue band behind the kind buttons, and the logo's own blue beside them.
  const QColor band = shot.pixelColor(630, 28 + 32), logo = shot.pixelColor(636 + 4, 34 + 20);
  EXPECT_LT(band.red(), 150) << band.name().toStdString();
  EXPECT_GT(band.blue(), 180) << band.name().toStdString();
  EXPECT_LT(logo.red(), 120) << logo.name().toStdString();
  EXPECT_GT(logo.blue(), 120) << logo.name().toStdString();
}

TEST_F(NavigateFixture, KindsMarksAndAScreenshot) {
  for (int i = 0; i < 50; ++i) {
    const int id = source.papers[i].id;
    source.properties[{id, 7}] = i % 3 ? "晨星报业" : "澜岳传媒";
    source.properties[{id, 8}] = i % 4 ? "1" : "0";
  }
  box.WriteFile("bin/Subscribes.dat", "1016\r\n1018\r\n2003\r\n");
  TfrmNavigate window(Setup("www.partner.example"));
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
  TfrmNavigate partner(Setup("www.partner.example"));
  partner.btnHomeClick();
  partner.img3Click();
  partner.btnVideoClick();
  partner.btnHelpClick();
  EXPECT_EQ(opened, (std::vector<std::string>{"http://www.partner.example", "http://www.nuvel.example",
                                              "http://m.nuvel.example/video",
                                              "http://www.nuvel.example/help/help.html"}));
  opened.clear();
  TfrmNavigate own(Setup(kOperatorSite));
  EXPECT_TRUE(own.imgLogo->isHidden());
  TfrmNavigate odd(Setup("ftp://partner.example"));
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
            std::string(kGameShareName) + "=dec-616263/10\n" + kGameSharePassword + "=/0\n");
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(NavigateFixture, OpeningAPaperOrClosing) {
  {
    TfrmNavigate window(Setup(kOperatorSite));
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
    TfrmNavigate first(Setup(kOperatorSite));
    first.show();
    first.btnClose->click();
    EXPECT_EQ(closes, 1);
    TfrmNavigate inside(Setup(kOperatorSite));
    inside.SetOpenedInside(true);
    inside.show();
    inside.btnClose->click();
    EXPECT_EQ(closes, 1);
  }
}

}  // namespace
