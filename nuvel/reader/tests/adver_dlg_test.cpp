#include "nuvel/reader/adver_dlg.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

TEST(AdverDlg, NumbersFallBackWhenNotNumbers) {
  struct Case {
    const char* text;
    int32_t fallback, expected;
  };
  const Case cases[] = {{" 42 ", -1, 42}, {"", -1, -1}, {"abc", -1, -1},        {"12x", 0, 0},
                        {"-7", 0, -7},    {"", 0, 0},   {"99999999999", -1, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(ParseAdvertNumber(QString::fromUtf8(c.text), c.fallback), c.expected) << c.text;
}

TEST(AdverDlg, OkGivesTheFieldsInGbk) {
  TfrmAdverDlg dlg(nullptr);
  EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("广告设置"));
  dlg.edtURL->setText("http://host/a.swf");
  dlg.rbLocal->setChecked(true);
  dlg.edtOwner->setText(" 15 ");
  dlg.edtScore->setText("x");
  dlg.edtOwnerName->setText(QString::fromUtf8("商家"));
  QTimer::singleShot(0, &dlg, [&] { dlg.btnOK->click(); });
  ASSERT_EQ(dlg.ShowModal(), 1);
  const TAdvertData d = dlg.Data();
  EXPECT_EQ(d.url, "http://host/a.swf");
  EXPECT_FALSE(d.isRemote);
  EXPECT_EQ(d.ownerId, 15);
  EXPECT_EQ(d.score, 0);
  EXPECT_EQ(d.ownerName, "\xC9\xCC\xBC\xD2");
}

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
      if (dlg.isVisible()) dlg.btnCancel->click();
    });
    EXPECT_EQ(dlg.ShowModal(), c.fits ? 1 : 2);
    EXPECT_EQ(dlg.lblProblem->text().isEmpty(), c.fits);
  }
}
