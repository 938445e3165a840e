/*
 * Drives the advertisement dialog as a user would: fields are filled, OK or Cancel is clicked, and
 * the result, the data and the shown problem are checked. Problem() decides whether OK may close
 * the dialog; a refusal keeps it open with the reason in lblProblem until an input changes.
 * ShowModal blocks until the dialog closes, so the clicks that end it are queued beforehand.
 */
#include "nuvel/reader/adver_dlg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <filesystem>

#include "nuvel/reader/tests/gbk_path.h"
#include "testing/temp_folder.h"

TEST(AdverDlg, NumbersFallBackWhenNotNumbers) {
  struct Case {
    const char* text;
    int32_t fallback, expected;
  };
  // The whole text, less the blanks around it, must be a number that fits 32 bits. 2147483647 is
  // the largest that does; 2147483648 gives the fallback 0, and so does "12x" rather than 12.
  const Case cases[] = {{" 42 ", -1, 42},        {"", -1, -1},
                        {"abc", -1, -1},         {"12x", 0, 0},
                        {"-7", 0, -7},           {"", 0, 0},
                        {"99999999999", -1, -1}, {"2147483647", 0, 2147483647},
                        {"2147483648", 0, 0},    {"-2147483649", -1, -1},
                        {" 12 ", 0, 12}};
  for (const Case& c : cases)
    EXPECT_EQ(ParseAdvertNumber(QString::fromUtf8(c.text), c.fallback), c.expected) << c.text;
}

TEST(AdverDlg, OkGivesTheFieldsInGbk) {
  morvex::test::TempFolder dir("adver-dlg");
  dir.WriteFile("a.swf", "FWS");
  TfrmAdverDlg dlg(nullptr);
  EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("广告设置"));
  dlg.rbLocal->setChecked(true);
  // Takes the place of the file picker, so the button gets its answer without opening a window.
  dlg.ChooseFile = [&]() -> std::optional<QString> {
    return QString::fromStdString(dir.Path("a.swf").string());
  };
  dlg.btnSelFile->click();
  dlg.edtOwner->setText(" 15 ");
  dlg.edtScore->setText("x");
  dlg.edtOwnerName->setText(QString::fromUtf8("商家"));
  // Queued first, because ShowModal does not return until a click closes the dialog. It gives 1
  // for OK and 2 for Cancel.
  QTimer::singleShot(0, &dlg, [&] { dlg.btnOK->click(); });
  ASSERT_EQ(dlg.ShowModal(), 1);
  const TAdvertData d = dlg.Data();
  EXPECT_EQ(d.url, GbkPath(dir.Path("a.swf")));  // the chosen file as an annex names it
  EXPECT_FALSE(d.isRemote);
  EXPECT_EQ(d.ownerId, 15);
  EXPECT_EQ(d.score, 0);
  EXPECT_EQ(d.ownerName, "\xC9\xCC\xBC\xD2");
}

// An address of 511 bytes fits and one of 512 does not. Beside 511 bytes of address, 228
// characters of name fit, 456 bytes and 967 together, while 229 make 969 and are refused. The name
// is refused too when it has 512 bytes and the address is empty.
TEST(AdverDlg, RefusesTextsThatDoNotFitARecord) {
  struct Case {
    int urlChars, nameChars;
    bool fits;
  };
  // Name in two-byte GBK characters.
  const Case cases[] = {
      {511, 0, true}, {512, 0, false}, {511, 228, true}, {511, 229, false}, {0, 256, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.urlChars << " " << c.nameChars);
    TfrmAdverDlg dlg(nullptr);
    dlg.edtURL->setText(QString(c.urlChars, 'u'));
    dlg.edtOwnerName->setText(QString(c.nameChars, QChar(0x5546)));
    EXPECT_EQ(dlg.Problem().isEmpty(), c.fits);
    QTimer::singleShot(0, &dlg, [&] {
      dlg.btnOK->click();
      // A refused OK leaves the dialog open, and without this click ShowModal would wait forever.
      if (dlg.isVisible()) dlg.btnCancel->click();
    });
    EXPECT_EQ(dlg.ShowModal(), c.fits ? 1 : 2);
    EXPECT_EQ(dlg.lblProblem->text().isEmpty(), c.fits);
    // The reason goes with a change of what it was about.
    dlg.edtOwnerName->setText("x");
    EXPECT_TRUE(dlg.lblProblem->text().isEmpty());
  }
}

TEST(AdverDlg, TheFileButtonFollowsTheChoiceAndALocalFileMustBeOneToUpload) {
  TfrmAdverDlg dlg(nullptr);
  EXPECT_EQ(dlg.size(), QSize(406, 231));
  EXPECT_TRUE(dlg.rbRemote->isChecked());
  EXPECT_TRUE(dlg.edtURL->text().isEmpty());
  EXPECT_FALSE(dlg.btnSelFile->isVisibleTo(&dlg));
  dlg.rbLocal->setChecked(true);
  EXPECT_TRUE(dlg.btnSelFile->isVisibleTo(&dlg));
  EXPECT_EQ(dlg.btnSelFile->toolTip(), QString::fromUtf8("选择路径"));
  dlg.rbRemote->setChecked(true);
  EXPECT_FALSE(dlg.btnSelFile->isVisibleTo(&dlg));

  morvex::test::TempFolder dir("adver-dlg");
  dir.WriteFile("a.JPG", "jpeg");
  dir.WriteFile("a.png", "png");
  std::filesystem::create_directories(dir.Path("folder.swf"));
  // A pipe has the right ending and exists, but it is no regular file; reading one without a
  // writer would block.
  ASSERT_EQ(mkfifo(dir.Path("pipe.swf").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool fits;
  } cases[] = {
      {"a.JPG", true}, {"a.png", false}, {"folder.swf", false}, {"pipe.swf", false}, {"none.swf", false}};
  dlg.rbLocal->setChecked(true);
  for (const Case& c : cases) {
    dlg.edtURL->setText(QString::fromStdString(dir.Path(c.name).string()));
    EXPECT_EQ(dlg.Problem().isEmpty(), c.fits) << c.name;
  }
  // Set by hand to see that a change between local and remote clears an old reason.
  dlg.lblProblem->setText("refused");
  dlg.rbRemote->setChecked(true);
  EXPECT_TRUE(dlg.lblProblem->text().isEmpty());
  // A remote address is not looked for on disk.
  dlg.rbRemote->setChecked(true);
  dlg.edtURL->setText("http://host/none.swf");
  EXPECT_TRUE(dlg.Problem().isEmpty());
  dlg.show();
  EXPECT_EQ(dlg.focusWidget(), dlg.edtURL);  // typing goes to the address
  const QImage shot = dlg.grab().toImage();
  std::filesystem::create_directories("screenshots");
  ASSERT_TRUE(shot.save("screenshots/adver_dlg.png"));
  EXPECT_EQ(shot.pixelColor(200, 215), QColor(226, 243, 255));
}

// The frame of the publishing dialogs: corners cut round, dragged by the top strip only.
TEST(AdverDlg, RoundedAndDraggedByItsTopStrip) {
  TfrmAdverDlg dlg(nullptr);
  dlg.move(100, 100);
  dlg.show();
  // The dialog is 406 by 231, so 405 and 230 are its last column and row.
  for (const QPoint corner : {QPoint(0, 0), QPoint(405, 0), QPoint(0, 230), QPoint(405, 230)})
    EXPECT_FALSE(dlg.mask().contains(corner)) << corner.x() << "," << corner.y();
  EXPECT_TRUE(dlg.mask().contains(QPoint(6, 6)));
  EXPECT_TRUE(dlg.mask().contains(QPoint(200, 0)));

  struct Drag {
    const char* what;
    QPoint from;
    bool moves;
  } drags[] = {
      {"the title strip", {150, 10}, true},
      {"the strip's last row", {300, 23}, true},
      {"below the strip", {300, 24}, false},
      {"the close button", dlg.btnClose->geometry().center(), false},
  };
  // Rows 0 to 23 form the strip, so a press at 23 drags and one at 24 does not. The move of 30 by
  // 20 takes the dialog from 100,100 to 130,120.
  for (const Drag& d : drags) {
    SCOPED_TRACE(d.what);
    dlg.move(100, 100);
    QTest::mousePress(&dlg, Qt::LeftButton, {}, d.from);
    const QPointF to = d.from + QPointF(30, 20);
    // Built by hand so that it carries the left button as held during the move.
    QMouseEvent move(QEvent::MouseMove, to, dlg.mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&dlg, &move);
    QTest::mouseRelease(&dlg, Qt::LeftButton, {}, to.toPoint());
    EXPECT_EQ(dlg.pos(), d.moves ? QPoint(130, 120) : QPoint(100, 100));
  }
  EXPECT_TRUE(dlg.isVisible()) << "a press on the strip is no close";
}
