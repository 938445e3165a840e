// The account dialogs against a core library played by the test: what each result shows,
// what the record carries, and the cancel of a registration that waits for the server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "nuvel/reader/account_record.h"
#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/forget_pswd.h"
#include "nuvel/reader/register_form.h"
#include "nuvel/reader/settings.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "nuvel/reader/tests/message_box_recorder.h"
#include "nuvel/reader/user_config.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "testing/temp_folder.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// The account side of the core: one result per call, the calls and records it got.
struct FakeAccount {
  // What the entries return, 1 unless a test picks another branch. The values are read at the time
  // of the call, so a test can change one between two clicks on the same dialog.
  int check = 1, reg = 1, query = 1, reset = 1, update = 1, password = 1, protect = 1;
  bool waitForCancel = false;  // Regisiter pumps until cancelled, then gives -3
  bool cancelled = false;
  account_info profile;  // what QueryUserInfo fills
  account_info sent;     // the last record given to Regisiter or UpdateUserInfo
  std::vector<std::string> calls;

  // The lambdas in Functions() capture nothing, so they find the fake through this pointer. It
  // holds one fake at a time: a second would take over the calls, and the destructor of either
  // sets it back to null. An entry called when no fake is alive would dereference null.
  static FakeAccount*& Current() {
    static FakeAccount* c = nullptr;
    return c;
  }
  FakeAccount() { Current() = this; }
  ~FakeAccount() { Current() = nullptr; }

  static TCoreFunctions Functions() {
    TCoreFunctions f;
    f.UserCheckExistent = [](const char* name) {
      Current()->calls.push_back(std::string("check ") + name);
      return Current()->check;
    };
    // Copies just the id, the name, the province and the sex. Other fields of sent keep what they
    // had, so a test that wants to check one of them must add its copy here first.
    f.Regisiter = [](account_info* info, int flag) {
      FakeAccount& a = *Current();
      a.calls.push_back("register " + std::to_string(flag));
      std::memcpy(a.sent.e164Name, info->e164Name, sizeof a.sent.e164Name);
      std::memcpy(a.sent.name, info->name, sizeof a.sent.name);
      std::memcpy(a.sent.province, info->province, sizeof a.sent.province);
      a.sent.sex = info->sex;
      // With waitForCancel the loop below handles events inside the call, so a click can reach the
      // dialog while its registration is still on the stack. The loop ends when
      // CancelAllSyncPendingRequest sets cancelled; a test that sets waitForCancel without
      // arranging a cancel hangs.
      if (!a.waitForCancel) return a.reg;
      while (!a.cancelled) QApplication::processEvents(QEventLoop::AllEvents, 10);
      return -3;
    };
    f.CancelAllSyncPendingRequest = [] {
      Current()->calls.push_back("cancel");
      Current()->cancelled = true;
      return 0;
    };
    // A null name is logged as "(own)", which tells a query for the user's own profile from one by
    // name. The record is filled on result 1 alone; on another result the caller's record stays as
    // it was passed in.
    f.QueryUserInfo = [](account_info* out, char* name, int refresh) {
      Current()->calls.push_back(std::string("query ") + (name ? name : "(own)") + " " +
                                 std::to_string(refresh));
      if (Current()->query == 1) *out = Current()->profile;
      return Current()->query;
    };
    f.ResetUserPassword = [](char* name, char* question, char* answer, char* fresh) {
      Current()->calls.push_back(std::string("reset ") + name + "/" + question + "/" + answer);
      // The blanks around the password are there to be trimmed: the dialog must show "n3wPass".
      // The copy takes 10 bytes with its terminator, which the caller's buffer has to hold.
      std::strcpy(fresh, " n3wPass ");
      return Current()->reset;
    };
    f.UpdateUserInfo = [](account_info* info) {
      Current()->calls.push_back("update");
      std::memcpy(Current()->sent.name, info->name, sizeof info->name);
      return Current()->update;
    };
    f.UpdateUserPassword = [](char* old, char* fresh) {
      Current()->calls.push_back(std::string("password ") + old + "/" + fresh);
      return Current()->password;
    };
    f.UpdatePasswordProtect = [](char* q, char* a, char* nq, char* na) {
      Current()->calls.push_back(std::string("protect ") + q + "/" + a + "/" + nq + "/" + na);
      return Current()->protect;
    };
    f.Encrypt = [](const char* data, int len, char* out, int* outLen) {
      const std::string text = "enc:" + std::string(data, len);
      text.copy(out, text.size());
      *outLen = static_cast<int>(text.size());
      return 0;
    };
    return f;
  }
};

class AccountDialogsTest : public ::testing::Test {
 protected:
  // Binds the fake's entries before a test body runs, so dialogs made from core_ reach account_.
  // GoogleTest builds a new fixture for each test, so the call log starts empty and the results
  // start at 1.
  AccountDialogsTest() { core_.BindFunctions(FakeAccount::Functions()); }
  FakeAccount account_;
  TCoreProxy core_;
  MessageBoxRecorder boxes_;
};

// Fills a field of a record from UTF-8 text. The limit is one less than the field's size, which
// keeps a byte for the terminator.
void Put(char* field, size_t size, const char* utf8) { PutAccountText(field, size, size - 1, Q(utf8)); }

// The name's 128-byte field leaves 127 bytes for text. 63 two-byte characters take 126, and a 64th
// would need 128, so the cut falls at 126. The id loses its blanks first, then its 17 letters are
// cut to the 15 that a 16-byte field can hold with a terminator.
TEST(AccountRecordTest, TextsAreCutByBytesAtCharacterBoundaries) {
  account_info record;
  TAccountTexts texts;
  texts.name = QString(127, QChar(0x4E2D));  // 127 Chinese characters: 254 bytes
  texts.id = QStringLiteral("  abcdefghijklmnopq  ");
  texts.province = Q("广东");
  texts.sexItem = 1;
  FillAccountRecord(record, texts);
  EXPECT_EQ(std::strlen(record.name), 126u);  // 63 whole characters, never half of one
  EXPECT_EQ(std::string(record.e164Name), "abcdefghijklmno");
  EXPECT_EQ(AccountText(record.province, sizeof record.province), Q("广东"));
  EXPECT_EQ(record.sex, 1);
  // A field filled to its last byte is read to its width only.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(AccountText(full, sizeof full), QStringLiteral("abcd"));
  // D6 D0 is one two-byte character. A limit of 2 would end between its bytes, so the cut goes
  // back to "a"; a limit of 3 takes it whole.
  EXPECT_EQ(CutGbkText("a\xD6\xD0", 2), "a");
  EXPECT_EQ(CutGbkText("a\xD6\xD0", 3), "a\xD6\xD0");
}

// Some entries of the two lists end in a blank, as "青海 " does, while the name looked up has none.
// The lookup has to give the index of the entry with the blank, and -1 for a name that is in no
// form in the list.
TEST(AccountRecordTest, ProvincesMatchWithoutTrailingBlanks) {
  EXPECT_EQ(FindProvinceItem(ProfileProvinces(), Q("青海")), ProfileProvinces().indexOf(Q("青海 ")));
  EXPECT_EQ(FindProvinceItem(RegistrationProvinces(), Q("澳门")),
            RegistrationProvinces().indexOf(Q("澳门 ")));
  EXPECT_EQ(FindProvinceItem(ProfileProvinces(), Q("火星")), -1);
}

// Each row breaks one rule, except the second, which passes, and the last, which breaks all three
// at once. "abcde" and "12345" are one character short of the six that "abc123" has, and "Secret1"
// against "secret1" shows that the confirmation is compared with regard to case.
TEST_F(AccountDialogsTest, RegistrationRulesShowTheirHints) {
  struct Case {
    const char *name, *password, *confirm;
    bool idHint, passwordHint, confirmHint;
  } cases[] = {
      {"abcde", "secret1", "secret1", true, false, false},
      {"abc123", "secret1", "secret1", false, false, false},
      {"abc123", "12345", "12345", false, true, false},
      {"abc123", "Secret1", "secret1", false, false, true},
      {"", "", "x", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TfrmRegisterMain dialog(core_, 3);
    dialog.edtID->setText(c.name);
    dialog.edtPassword->setText(c.password);
    dialog.edtPasswordConfirm->setText(c.confirm);
    const bool valid = !c.idHint && !c.passwordHint && !c.confirmHint;
    EXPECT_EQ(dialog.ValidateInput(), valid);
    // The dialog is not shown here, so isVisible() would be false for every label. isVisibleTo()
    // asks whether the label would appear if the dialog did.
    EXPECT_EQ(dialog.lblIDInfo->isVisibleTo(&dialog), c.idHint);
    EXPECT_EQ(dialog.lblPasswordInfo->isVisibleTo(&dialog), c.passwordHint);
    EXPECT_EQ(dialog.lblConfirmPasswordInfo->isVisibleTo(&dialog), c.confirmHint);
    if (c.idHint) {
      EXPECT_EQ(dialog.lblIDInfo->text(), Q("用户名由6~20位的数字和英文字母组成"));
    }
  }
  TfrmRegisterMain dialog(core_, 3);
  dialog.edtID->setText(QStringLiteral("abcdefghijklmnopqrstu"));
  EXPECT_EQ(dialog.edtID->text().size(), 15);  // the box holds 15
  // Neither checking the input nor typing into the boxes may call the core, so the log is still
  // empty after all the rows.
  EXPECT_TRUE(account_.calls.empty());
}

// Result 1 means the name is free, 2 that it is taken and -2 that the check failed. The colour is
// part of the answer: green for a free name, red for the other two.
TEST_F(AccountDialogsTest, NameCheckByResult) {
  struct Case {
    int result;
    const char* text;
    bool green;
  } cases[] = {{1, "恭喜您,用户名reader01可以注册", true},
               {2, "用户名reader01已经被注册", false},
               {-2, "检测失败，请重新检测", false}};
  for (const Case& c : cases) {
    account_.check = c.result;
    TfrmRegisterMain dialog(core_, 3);
    dialog.edtID->setText(QStringLiteral(" reader01 "));
    dialog.btnIDTest->click();
    EXPECT_EQ(dialog.lblIDInfo->text(), Q(c.text));
    EXPECT_TRUE(dialog.lblIDInfo->isVisibleTo(&dialog));
    EXPECT_EQ(dialog.lblIDInfo->palette().color(QPalette::WindowText),
              c.green ? QColor(0, 128, 0) : QColor(Qt::red));
  }
  // One call a row, with the blanks around " reader01 " gone before the name reaches the core.
  EXPECT_EQ(account_.calls, (std::vector<std::string>(3, "check reader01")));
}

// Runs one registration per result. The first four have texts of their own; 7 stands for a result
// the dialog does not know and must get the general failure text. Result 1 alone accepts the
// dialog and hands out the name and password, which stay empty otherwise.
TEST_F(AccountDialogsTest, RegistrationByResult) {
  struct Case {
    int result;
    const char* text;
    int icon;
    bool accepted;
  } cases[] = {
      {1, "恭喜您用户名reader01注册成功", MB_ICONINFORMATION, true},
      {-1, "非常抱歉用户名reader01已经被注册,请选择其他名称", MB_ICONINFORMATION, false},
      {-2, "注册用户名reader01时网络超时,请稍候再试", MB_ICONERROR, false},
      {-3, "您已经取消注册用户reader01", MB_ICONINFORMATION, false},
      {7, "注册用户名reader01时失败,请重新注册", MB_ICONERROR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    account_.reg = c.result;
    TfrmRegisterMain dialog(core_, 3);
    dialog.edtID->setText(QStringLiteral("reader01"));
    // The blanks are trimmed before the comparison, so " secret1 " agrees with the confirmation
    // "secret1" and the registered password comes out without them.
    dialog.edtPassword->setText(QStringLiteral(" secret1 "));
    dialog.edtPasswordConfirm->setText(QStringLiteral("secret1"));
    dialog.cbbSex->setCurrentIndex(1);
    dialog.btnReg->click();
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].text, Q(c.text));
    EXPECT_EQ(boxes_.boxes[0].kind, MB_OK | c.icon);
    EXPECT_EQ(boxes_.boxes[0].caption, Q("晨星阅览 Nuvel Reader 3 Beta"));
    // Emptied in each round, since the check above expects exactly one box per registration.
    boxes_.boxes.clear();
    EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted);
    EXPECT_EQ(dialog.FRegisteredName, c.accepted ? QStringLiteral("reader01") : QString());
    EXPECT_EQ(dialog.FRegisteredPassword, c.accepted ? QStringLiteral("secret1") : QString());
    // The button is disabled while the call runs, so it has to come back after a failure too, or
    // the user could not try again.
    EXPECT_TRUE(dialog.btnReg->isEnabled());
    // The 3 is the second argument of the dialog's constructor, passed on to Regisiter as its
    // flag.
    EXPECT_EQ(account_.calls.back(), "register 3");
    EXPECT_EQ(std::string(account_.sent.e164Name), "reader01");
    EXPECT_EQ(account_.sent.sex, 1);
    // No province is chosen in this test, so this is the one a new dialog starts with.
    EXPECT_EQ(AccountText(account_.sent.province, 32), Q("广东"));
  }
}

// Checks a cancel that arrives in the middle of the registration call. The dialog must pass it to
// the core and stay open until Regisiter has returned -3, because the click handler that made the
// call is still using the dialog.
TEST_F(AccountDialogsTest, CancelWhileRegistrationWaits) {
  account_.waitForCancel = true;
  TfrmRegisterMain dialog(core_, 3);
  dialog.edtID->setText(QStringLiteral("reader01"));
  dialog.edtPassword->setText(QStringLiteral("secret1"));
  dialog.edtPasswordConfirm->setText(QStringLiteral("secret1"));
  dialog.show();
  bool closedWhileWaiting = false;
  // Queued before the click on btnReg, because that click does not return until the registration
  // ends. The timer fires inside the fake's event loop, where the button must already be disabled,
  // and its click on Cancel is what lets the loop finish.
  QTimer::singleShot(0, [&] {
    EXPECT_FALSE(dialog.btnReg->isEnabled());
    dialog.btnCancel->click();
    closedWhileWaiting = !dialog.isVisible();
  });
  dialog.btnReg->click();
  EXPECT_FALSE(closedWhileWaiting);  // it ends only once the waiting handler returned
  EXPECT_EQ(boxes_.Take(), std::vector<QString>{Q("您已经取消注册用户reader01")});
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_FALSE(dialog.isVisible());
  // The log shows the order: the cancel came after the registration had started, and nothing was
  // sent a second time.
  EXPECT_EQ(account_.calls, (std::vector<std::string>{"register 3", "cancel"}));
}

TEST_F(AccountDialogsTest, ForgottenPasswordQuestionAndReset) {
  TfrmForgetPswd dialog(core_);
  EXPECT_TRUE(dialog.btnOK->isEnabled());  // usable without fetching the question
  // With no user name the button gives a hint and leaves the core alone.
  dialog.PNGButton1->click();
  EXPECT_EQ(dialog.lblResult->text(), Q("请输入你要找回密码的用户名"));
  EXPECT_TRUE(account_.calls.empty());

  dialog.edtUserName->setText(QStringLiteral(" reader01 "));
  // The query succeeds here, but the profile has an empty question. That counts as no protection
  // set, so OK is disabled until a later query brings a question.
  dialog.PNGButton1->click();  // no question set
  EXPECT_FALSE(dialog.btnOK->isEnabled());
  EXPECT_EQ(dialog.lblResult->text(), Q("你可能没有设置密码保护，无法取回密码。"));
  Put(account_.profile.pwdQuestion, 128, "我的小学？");
  dialog.PNGButton1->click();
  EXPECT_TRUE(dialog.btnOK->isEnabled());
  EXPECT_EQ(dialog.edtQuestion->text(), Q("我的小学？"));
  // A timeout after a good answer must disable OK again, although a question was fetched just
  // before.
  account_.query = -2;
  dialog.PNGButton1->click();
  EXPECT_EQ(boxes_.Take(), std::vector<QString>{Q("获取用户reader01保护问题网络超时,请稍候再试")});
  EXPECT_FALSE(dialog.btnOK->isEnabled());
  EXPECT_EQ(account_.calls[0], "query reader01 1");

  dialog.edtAnswer->setText(QStringLiteral(" no1 "));
  account_.reset = -1;
  // Called directly because the failed query left btnOK disabled, and click() on a disabled button
  // does nothing. The click further down takes effect only if OK is enabled again by then.
  dialog.ResetPassword();
  EXPECT_EQ(dialog.lblResult->text(), Q("你输入的密码保护问题和答案不正确，请重新输入。"));
  EXPECT_FALSE(dialog.btnCopy->isVisibleTo(&dialog));
  account_.reset = 1;
  dialog.btnOK->click();
  EXPECT_EQ(dialog.lblResult->text(), Q("新的登录密码："));
  EXPECT_EQ(dialog.edtPassword->text(), QStringLiteral("n3wPass"));
  EXPECT_TRUE(dialog.btnCopy->isVisibleTo(&dialog));
  // The core gets its texts in GBK, so the expected line is converted from UTF-8 before the
  // comparison. The name and the answer were typed with blanks around them and arrive without.
  EXPECT_EQ(account_.calls.back(), plat::Utf8ToGbkLossy("reset reader01/我的小学？/no1"));
  dialog.btnCopy->click();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("n3wPass"));
  EXPECT_EQ(boxes_.Take(), std::vector<QString>{Q("密码已经复制到剪贴板。")});
  account_.reset = -2;
  dialog.btnOK->click();
  EXPECT_EQ(boxes_.Take(), std::vector<QString>{Q("重新设置用户reader01密码时网络超时,请稍候再试")});
  dialog.show();
  dialog.grab().save("nuvel_forget_password.png");
}

class UserConfigTest : public AccountDialogsTest {
 protected:
  // The settings name files as the reader does, in GBK; the folder has Chinese letters.
  UserConfigTest() : settings_(GbkPath(folder_.Path("Morvex.ini"))) {
    // The file starts with an old password, so the password test can see it replaced by a
    // successful change and kept by a failed one.
    folder_.WriteFile("Morvex.ini", "[CFGSYSTEM]\r\nPASSWORD=enc:old\r\n");
    settings_.PdfFolder = GbkPath(folder_.Path("pages")) + "\\";
    settings_.FolderSize = 300;
  }
  // Has to stay above settings_: members are built in the order of their declaration, and the
  // initialiser of settings_ takes its file path from this folder.
  morvex::test::TempFolder folder_{"user-config"};
  TMorvexIni settings_;
};

// The user page from loading to saving. The profile holds the province without a blank, and the
// box must still select the entry "青海 ". Loading asks for the user's own profile, a null name with
// refresh 0.
TEST_F(UserConfigTest, UserPageLoadsAndSaves) {
  Put(account_.profile.e164Name, 16, "reader01");
  Put(account_.profile.name, 128, "张三");
  Put(account_.profile.province, 32, "青海");  // saved by the registration's list
  account_.profile.sex = 1;
  TfrmUserConfig dialog(core_, settings_, settings_.FileName());
  dialog.ShowPage(0);
  EXPECT_EQ(dialog.edtID->text(), QStringLiteral("reader01"));
  EXPECT_EQ(dialog.edtName->text(), Q("张三"));
  EXPECT_EQ(dialog.cbbSex->currentIndex(), 1);
  EXPECT_EQ(dialog.cbbProvince->currentText(), Q("青海 "));
  EXPECT_EQ(account_.calls.back(), "query (own) 0");
  dialog.grab().save("nuvel_user_config_info.png");

  // "%" and "?" never reach the record, typed or pasted.
  dialog.edtName->clear();
  QTest::keyClicks(dialog.edtName, QStringLiteral("a%b?c"));
  EXPECT_EQ(dialog.edtName->text(), QStringLiteral("abc"));
  dialog.btnOK->click();
  EXPECT_EQ(std::string(account_.sent.name), "abc");
  EXPECT_EQ(boxes_.Take(), std::vector<QString>{Q("用户资料已经修改成功。")});
  EXPECT_FALSE(dialog.isVisible());

  // A failed update raises two boxes, first the cause and then the general failure, and leaves the
  // dialog open. The success above raised one box and closed it.
  account_.update = -2;
  dialog.ShowPage(0);
  dialog.btnOK->click();
  EXPECT_EQ(boxes_.Take(),
            (std::vector<QString>{Q("更新用户reader01基本信息网络超时,请稍候再试"), Q("用户资料修改失败")}));
  EXPECT_TRUE(dialog.isVisible());

  // A query that fails while the page loads has a message of its own.
  account_.query = 0;
  dialog.ShowPage(0);
  EXPECT_EQ(boxes_.Take(), std::vector<QString>{Q("网络忙，获取用户资料失败")});
}

// The two parts of the page, password and protection, each have a check box that decides whether
// OK sends them. The steps share one dialog and one settings file, so their order matters: the
// failure case relies on the password that the successful change saved.
TEST_F(UserConfigTest, PasswordPage) {
  TfrmUserConfig dialog(core_, settings_, settings_.FileName());
  dialog.ShowPage(1);
  EXPECT_FALSE(dialog.edtOldPswd->isEnabled());
  dialog.chkPswd->setChecked(true);
  EXPECT_TRUE(dialog.edtOldPswd->isEnabled());
  // The old password empty: refused before anything is sent.
  dialog.edtPassword->setText(QStringLiteral("newpass"));
  dialog.edtPasswordConfirm->setText(QStringLiteral("newpass"));
  dialog.btnOK->click();
  EXPECT_EQ(boxes_.Take(), std::vector<QString>{Q("修改密码部分输入内容不能为空")});
  EXPECT_TRUE(account_.calls.empty());

  // A change replaces the saved password, so that the next start logs in.
  dialog.edtOldPswd->setText(QStringLiteral("oldpass"));
  dialog.btnOK->click();
  EXPECT_EQ(account_.calls, std::vector<std::string>{"password oldpass/newpass"});
  EXPECT_EQ(boxes_.Take(), std::vector<QString>{Q("用户密码已经修改成功。")});
  // The saved text is what the fake's Encrypt made of the new password, in place of "enc:old".
  EXPECT_EQ(ReadSettingsString(settings_.FileName(), "CFGSYSTEM", "PASSWORD", ""), "enc:newpass");
  EXPECT_FALSE(dialog.isVisible());

  // A failure empties the boxes and keeps the dialog; the saved password stays.
  account_.password = -2;
  dialog.ShowPage(1);
  // The same text in all three boxes passes the dialog's own checks for empty and differing input,
  // so the failure comes from the core's -2.
  for (QLineEdit* e : {dialog.edtOldPswd, dialog.edtPassword, dialog.edtPasswordConfirm}) e->setText("x2");
  dialog.btnOK->click();
  EXPECT_EQ(boxes_.Take(),
            (std::vector<QString>{Q("修改用户密码网络超时,请稍候再试"), Q("用户密码修改失败。")}));
  EXPECT_TRUE(dialog.edtOldPswd->text().isEmpty());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(ReadSettingsString(settings_.FileName(), "CFGSYSTEM", "PASSWORD", ""), "enc:newpass");

  // Protection: checking it loads the question.
  dialog.chkPswd->setChecked(false);
  Put(account_.profile.pwdQuestion, 128, " 问题 ");
  dialog.chkProtect->setChecked(true);
  EXPECT_EQ(dialog.edtQuestion->text(), Q("问题"));
  dialog.edtAnswer->setText("a");
  dialog.edtNewQuestion->setText("nq");
  dialog.edtNewAnswer->setText("na");
  dialog.grab().save("nuvel_user_config_password.png");
  dialog.btnOK->click();
  EXPECT_EQ(account_.calls.back(), plat::Utf8ToGbkLossy("protect 问题/a/nq/na"));
  EXPECT_EQ(boxes_.Take(), std::vector<QString>{Q("密码保护资料已经修改成功。")});
  // Switching the part off takes the loaded question out of its box.
  dialog.chkProtect->setChecked(false);
  EXPECT_TRUE(dialog.edtQuestion->text().isEmpty());
}

// A quota below 50 or an empty one is saved as 50, while 60 and 700 stay as typed. A folder that
// does not exist is made; with an empty one, or one that cannot be made, the reader gets the
// program's pdf folder.
TEST_F(UserConfigTest, SystemPage) {
  struct Case {
    const char* name;
    QString folder, size;
    std::string pageFolder;  // the reader's page folder after saving; empty: the typed one + "\"
    int quota;
  } cases[] = {
      {"quota 20 becomes 50", "", "20", "", 50},
      {"empty size", "", "", "", 50},
      {"a folder that can be made", QString::fromStdString(folder_.Dir() + "new/deeper"), "700",
       GbkPath(folder_.Path("new/deeper")) + "/", 700},
      {"a folder that cannot be made", QStringLiteral("/proc/none/pages"), "60", "", 60},
  };
  const std::string programPdf = plat::GetProgramDir() + "pdf/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TfrmUserConfig dialog(core_, settings_, settings_.FileName());
    std::string pageFolder;
    int32_t quota = 0;
    // Receives the folder and quota that the reader is to use from now on. They can differ from
    // the typed ones, so they are checked apart from the settings.
    dialog.OnSystemSettings = [&](const std::string& f, int32_t q) {
      pageFolder = f;
      quota = q;
    };
    dialog.ShowPage(2);
    // settings_ lives across the rows, so each dialog opens with the quota the row before has
    // saved: 300, 50, 50, then 700.
    EXPECT_EQ(dialog.edtFolderSize->text(), QString::number(settings_.FolderSize));
    dialog.edtPdfFolder->setText(c.folder);
    dialog.edtFolderSize->setText(c.size);
    dialog.chkPromptClose->setChecked(false);
    dialog.trbPdfLevel->setValue(200);
    dialog.btnOK->click();
    EXPECT_EQ(boxes_.Take(), std::vector<QString>{Q("系统设置成功。")});
    EXPECT_EQ(quota, c.quota);
    EXPECT_EQ(settings_.FolderSize, c.quota);
    // An empty pageFolder in the table stands for the program's pdf folder.
    EXPECT_EQ(pageFolder, c.pageFolder.empty() ? programPdf : c.pageFolder);
    // The settings keep the folder as typed, in GBK, even when the reader was given the program's
    // folder in its place.
    EXPECT_EQ(settings_.PdfFolder, plat::Utf8ToGbkLossy(c.folder.toStdString()));
    EXPECT_FALSE(settings_.ClosePrompt);
    EXPECT_EQ(settings_.nPdfLevel, 200);
  }
  // Only digits can be typed, at most four.
  TfrmUserConfig dialog(core_, settings_, settings_.FileName());
  dialog.ShowPage(2);
  dialog.edtFolderSize->clear();
  // The letter is dropped and the digits after the fourth are refused, so "1a23456" leaves "1234".
  QTest::keyClicks(dialog.edtFolderSize, QStringLiteral("1a23456"));
  EXPECT_EQ(dialog.edtFolderSize->text(), QStringLiteral("1234"));
  dialog.grab().save("nuvel_user_config_system.png");
}

// The save folder as the settings keep it (an older default ended in "pdf\", a folder
// may be stored in the Windows form or in GBK) shows as the platform writes it; OK on the shown
// text keeps the reader on the same folder.
TEST_F(UserConfigTest, SaveFolderShowsAsThePlatformWritesIt) {
  const std::string dir = folder_.Dir();  // ends in '/'
  ASSERT_TRUE(std::filesystem::create_directories(dir + "Daily"));
  ASSERT_TRUE(std::filesystem::create_directories(dir + "报刊"));
  const struct {
    const char* name;
    std::string stored, shown;
  } cases[] = {
      {"the default", plat::GetProgramDir() + "pdf/", plat::OsPath(plat::GetProgramDir()) + "pdf"},
      {"an older default", plat::GetProgramDir() + "pdf\\", plat::OsPath(plat::GetProgramDir()) + "pdf"},
      {"Windows separators", GbkPath(dir) + "Daily\\", dir + "Daily"},
      {"a drive and another case", "C:" + GbkPath(dir) + "daily\\", dir + "Daily"},
      {"a Chinese name in GBK", plat::Utf8ToGbkLossy(dir + "报刊\\"), dir + "报刊"},
      {"the root", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew in each round, since OK writes the shown text back into the settings.
    settings_.PdfFolder = c.stored;
    TfrmUserConfig dialog(core_, settings_, settings_.FileName());
    std::string pageFolder;
    dialog.OnSystemSettings = [&](const std::string& f, int32_t) { pageFolder = f; };
    dialog.ShowPage(2);
    EXPECT_EQ(dialog.edtPdfFolder->text().toStdString(), c.shown);
    // The root is checked for its display alone: the comparison below adds a slash to the shown
    // text and would expect "//".
    if (c.stored == "/") continue;
    dialog.btnOK->click();
    boxes_.Take();
    std::string native;
    // The reader may get the folder in GBK, so it is resolved to the name on disk before it is
    // compared.
    ASSERT_TRUE(plat::ResolveNativePath(pageFolder, native));
    EXPECT_EQ(native, c.shown + "/");
  }
}

// The page folder's picker: titled as the reader asks, opened at the folder in the field, and a
// folder of a Chinese name chosen in it shows as that name. The folders are made as a user's
// are, with their UTF-8 names on disk. A box the picker raises over itself (a choice it refuses)
// is recorded and closed, so that it fails the case instead of waiting for an answer.
TEST_F(UserConfigTest, PageFolderPickerTitleAndAChineseFolder) {
  const std::filesystem::path chosen = std::filesystem::path(folder_.Dir()) / "报刊";
  ASSERT_TRUE(std::filesystem::create_directories(chosen));
  ASSERT_TRUE(std::filesystem::create_directories(folder_.Dir() + "pages"));
  TfrmUserConfig dialog(core_, settings_, settings_.FileName());
  dialog.ShowPage(2);
  QString title, start;
  QStringList refusals;
  bool answered = false;
  QTimer user;
  // Plays the user. The click on btnFolder blocks in the picker's own event loop, so the answer
  // has to come from a timer started before it. A tick that finds no picker yet does nothing and
  // leaves the work to the next one.
  QObject::connect(&user, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    // Looked for before the picker, because a box raised over it is the active modal widget and
    // would keep the picker from closing.
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      refusals << box->text();
      box->reject();
      return;
    }
    auto* picker = qobject_cast<QFileDialog*>(modal);
    if (!picker) return;
    if (answered) {  // the choice was refused: give up
      picker->reject();
      return;
    }
    answered = true;
    title = picker->windowTitle();
    start = picker->directory().absolutePath();
    // Moves to the parent first, so that the folder can be selected as an entry in it.
    picker->setDirectory(QString::fromStdString(folder_.Dir()));
    picker->selectFile(QString::fromStdString(chosen.string()));
    // The user's OK, queued: a box it raises runs its own loop, and a timer never fires again
    // while its own handler is still running.
    QMetaObject::invokeMethod(picker, "accept", Qt::QueuedConnection);
  });
  user.start(10);
  dialog.btnFolder->click();
  user.stop();
  EXPECT_TRUE(refusals.isEmpty()) << refusals.join('\n').toStdString();
  EXPECT_EQ(title, Q("选择报刊保存路径："));
  EXPECT_EQ(start.toStdString(), folder_.Dir() + "pages");
  EXPECT_EQ(dialog.edtPdfFolder->text().toStdString(), chosen.string());
}

TEST_F(UserConfigTest, SecondShowPageWhileLoadingOnlyRaises) {
  TfrmUserConfig dialog(core_, settings_, settings_.FileName());
  // Static because the lambda below captures nothing and still has to reach the dialog.
  static TfrmUserConfig* shown = nullptr;
  shown = &dialog;
  TCoreFunctions f = FakeAccount::Functions();
  // Asks for another page from inside the query that the first ShowPage is waiting for. The inner
  // call must leave page 0 in place; a switch to page 2 would let the outer call go on loading
  // user data under the wrong panel.
  f.QueryUserInfo = [](account_info*, char*, int) {
    shown->ShowPage(2);  // as a click while the call pumps
    return 1;
  };
  core_.BindFunctions(f);
  dialog.ShowPage(0);
  EXPECT_EQ(dialog.FPage, 0);
  EXPECT_TRUE(dialog.pnlUserInfo->isVisible());
  EXPECT_FALSE(dialog.pnlConfig->isVisible());
}

TEST_F(AccountDialogsTest, RegistrationScreenshot) {
  TfrmRegisterMain dialog(core_, 3);
  dialog.show();
  dialog.edtID->setText(QStringLiteral("abc"));
  // "abc" is too short and the passwords are empty, so the click brings up the hints for the
  // picture and no registration starts.
  dialog.btnReg->click();
  const QImage shot = dialog.grab().toImage();
  shot.save("nuvel_register.png");
  EXPECT_EQ(shot.size(), QSize(642, 404));
}

}  // namespace
