// The account dialogs against the operator emulator through the real core library, in a
// network namespace: a registration, the forgotten password of an account with a protection
// question, and the settings dialog's profile and password pages of a logged-in user; then
// the pages that user reads, reported to the tracker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <cstdlib>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/forget_pswd.h"
#include "nuvel/reader/reader_tracer.h"
#include "nuvel/reader/register_form.h"
#include "nuvel/reader/settings.h"
#include "nuvel/reader/tests/message_box_recorder.h"
#include "nuvel/reader/user_config.h"
#include "nuvel/widgets/message_loop.h"
#include "platform/files.h"
#include "platform/message.h"
#include "testing/check_or.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/poll_until.h"
#include "testing/sandbox.h"
#include "testing/test_files.h"

namespace {

constexpr const char* kAccounts =
    R"({"alice": {"password": "apw123", "id": 1001, "friends": [], "question": "pet", "answer": "cat",
                  "texts": {"question": "pet", "city": "Ningbo"}}})";

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

int AccountsAgainstTheEmulator() {
  morvex::test::Sandbox sandbox;
  sandbox.InstallProgramFile(KEELSON_LIBRARY, "libKeelson.so");
  sandbox.InstallProgramFile(BEACONRY_LIBRARY, "libBeaconry.so");
  sandbox.WriteFile("bin/Morvex.ini",
                    "[IPConfig]\r\nServerIP=127.0.0.1\r\n[CFGSYSTEM]\r\nPASSWORD=saved\r\n");
  sandbox.WriteFile("accounts.json", kAccounts);
  morvex::test::Emulator em;
  CHECK_OR(em.Start({"--tcp-port", "16000", "--accounts", sandbox.Path("accounts.json").string(),
                     "--im-reset-password", "fresh99"},
                    16091, sandbox.Path("emulator.log").string()),
           2);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the toolkit or any thread starts
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "account_e2e";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  TMessageLoopAdapter adapter;
  plat::WNDCLASS wc;
  wc.lpszClassName = "AccountE2EWindow";
  wc.lpfnWndProc = &plat::DefWindowProc;
  plat::RegisterClass(&wc);
  const plat::HWND window = plat::CreateWindowEx(0, "AccountE2EWindow", nullptr, 0, 0, 0, 0, 0,
                                                 plat::HWND_MESSAGE, nullptr, nullptr, nullptr);
  TCoreProxy core;
  CHECK_OR(core.LoadCoreLibrary("Keelson.dll"), 3);
  CHECK_OR(core.Initialize(window.value, 1) == 1, 4);
  MessageBoxRecorder boxes;

  {  // Registration: a free name, then the same name again.
    TfrmRegisterMain reg(core, 3);
    reg.edtID->setText("bob123");
    reg.btnIDTest->click();
    CHECK_OR(reg.lblIDInfo->text() == Q("恭喜您,用户名bob123可以注册"), 10);
    reg.edtPassword->setText("secret1");
    reg.edtPasswordConfirm->setText("secret1");
    reg.edtName->setText(Q("鲍勃"));
    reg.btnReg->click();
    CHECK_OR(boxes.Take() == std::vector<QString>{Q("恭喜您用户名bob123注册成功")}, 11);
    CHECK_OR(reg.result() == QDialog::Accepted && reg.FRegisteredPassword == "secret1", 12);
    TfrmRegisterMain again(core, 3);
    again.edtID->setText("bob123");
    again.btnIDTest->click();
    CHECK_OR(again.lblIDInfo->text() == Q("用户名bob123已经被注册"), 13);
  }
  {  // Forgotten password: the question, a wrong answer, the right one.
    TfrmForgetPswd forget(core);
    forget.edtUserName->setText("alice");
    forget.PNGButton1->click();
    CHECK_OR(forget.edtQuestion->text() == "pet" && forget.btnOK->isEnabled(), 20);
    forget.edtAnswer->setText("dog");
    forget.btnOK->click();
    CHECK_OR(forget.lblResult->text() == Q("你输入的密码保护问题和答案不正确，请重新输入。"), 21);
    forget.edtAnswer->setText("cat");
    forget.btnOK->click();
    CHECK_OR(forget.edtPassword->text() == "fresh99", 22);
  }
  {  // Settings of the logged-in user: profile, then password.
    CHECK_OR(core.Login("alice", "fresh99", 3) == 16385, 30);
    TMorvexIni settings(plat::GetProgramDir() + "Morvex.ini");  // GBK, as the reader names it
    TfrmUserConfig config(core, settings, settings.FileName());
    config.ShowPage(0);
    CHECK_OR(config.edtID->text() == "alice", 31);
    config.edtCity->setText(Q("杭州"));
    config.btnOK->click();
    CHECK_OR(boxes.Take() == std::vector<QString>{Q("用户资料已经修改成功。")}, 32);
    config.ShowPage(1);
    config.chkPswd->setChecked(true);
    config.edtOldPswd->setText("fresh99");
    config.edtPassword->setText("newpw77");
    config.edtPasswordConfirm->setText("newpw77");
    config.btnOK->click();
    CHECK_OR(boxes.Take() == std::vector<QString>{Q("用户密码已经修改成功。")}, 34);
    // The saved password follows, so that the next start logs in.
    std::string saved = ReadSettingsString(settings.FileName(), "CFGSYSTEM", "PASSWORD", "");
    std::string plain;
    core.Decrypt(saved, &plain);
    CHECK_OR(std::string(plain.c_str()) == "newpw77", 35);
    core.Logout();
    CHECK_OR(core.Login("alice", "newpw77", 3) == 16385, 36);
  }
  {  // The pages shown reach the tracker with the previous paper; the local document never does.
    TReaderTracer tracer(core);
    tracer.ReportPage(5, 2);
    tracer.SetPreviousPaper(5);
    tracer.ReportPage(6, 1);
    tracer.SetPreviousPaper(kLocalContentPaper);
    tracer.ReportPage(kLocalContentPaper, 1);
    std::string readers;
    CHECK_OR(morvex::test::PollUntil([&] {
               readers = em.Command("tracker-readers");
               return readers.find("\"6\"") != std::string::npos;
             }),
             40);
    CHECK_OR(readers.find("\"values\": [4294967295, 5, 2]") != std::string::npos, 41);
    CHECK_OR(readers.find("\"values\": [5, 6, 1]") != std::string::npos, 42);
    CHECK_OR(readers.find("\"user_id\": 1001") != std::string::npos, 43);
    CHECK_OR(readers.find("\"value4\": 1") != std::string::npos, 44);
    CHECK_OR(readers.find("16777213") == std::string::npos, 45);
  }
  core.Release();
  return 0;
}

}  // namespace

TEST(AccountDialogsE2E, RegistrationForgottenPasswordAndSettings) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(AccountsAgainstTheEmulator), 0);
}
