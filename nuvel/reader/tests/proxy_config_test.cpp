// The network settings dialog against a settings file in a sandbox: what it shows for each
// stored proxy, what OK writes, and what it refuses.
#include "nuvel/reader/proxy_config.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "nuvel/reader/core_proxy.h"
#include "nuvel/reader/login_dialogs.h"
#include "nuvel/reader/register_form.h"
#include "nuvel/reader/settings.h"
#include "nuvel/reader/tests/gbk_path.h"
#include "nuvel/reader/tests/message_box_recorder.h"
#include "nuvel/reader/user_config.h"
#include "nuvel/widgets/png_button.h"
#include "testing/temp_folder.h"

namespace {

// Drives the network settings dialog through its widgets, with the settings file as input and
// result. Each test on stored values writes a file, opens a dialog on it, and either checks the
// fields or presses a button and reads the file back. Message boxes go to a recorder, so a refusal
// shows as a recorded text together with an unchanged file. The last test goes beyond this dialog
// and checks the password fields of the login, register and user settings dialogs as well.
const QString kAddressMessage = QString::fromUtf8("代理服务器地址不能为空");
const QString kPortMessage = QString::fromUtf8("代理服务器的端口地址不能为空，只能为数字");

// Gives each test its own temporary folder and message box recorder, so neither settings nor boxes
// carry over from one test to another.
class ProxyConfigTest : public ::testing::Test {
 protected:
  std::string Ini() const { return GbkPath(folder_.Path("Morvex.ini")); }
  // The section header is added here, so callers pass only the key lines, each ended by CR LF.
  void Store(const std::string& ipConfig) { folder_.WriteFile("Morvex.ini", "[IPConfig]\r\n" + ipConfig); }
  // Loads the file afresh into a new object, so the checks see what reached the disk and not what
  // the dialog holds.
  TProxyIni Stored() const {
    TProxyIni ini;
    ini.Load(Ini());
    return ini;
  }
  morvex::test::TempFolder folder_{"proxy-config"};
  MessageBoxRecorder boxes_;
};

// Four items stand for the stored types: 1 and 2 share item 1, 3 is item 2 and 4 is item 3. Values
// outside 1 to 4, such as 5 and -1, open as item 0, no proxy, with the fields disabled.
TEST_F(ProxyConfigTest, OpensTheStoredType) {
  struct Case {
    int stored, item;
    bool enabled;
  } cases[] = {{0, 0, false}, {1, 1, true},  {2, 1, true},  {3, 2, true},
               {4, 3, true},  {5, 0, false}, {-1, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Store("ProxyType=" + std::to_string(c.stored) +
          "\r\nProxyServer=10.0.0.1\r\nProxyPort=3128\r\nProxyUserName=u\r\nProxyPsw=p\r\n");
    TfrmProxyConfig dialog(nullptr, Ini());
    EXPECT_EQ(dialog.cbbProxyType->currentIndex(), c.item);
    EXPECT_EQ(dialog.edtServer->isEnabled(), c.enabled);
    EXPECT_EQ(dialog.edtPswd->isEnabled(), c.enabled);
    // Without a proxy the stored values are not shown.
    EXPECT_EQ(dialog.edtServer->text(), c.enabled ? "10.0.0.1" : "");
    EXPECT_EQ(dialog.edtPort->text(), c.enabled ? "3128" : "0");
    EXPECT_EQ(dialog.edtUserName->text(), c.enabled ? "u" : "");
  }
}

TEST_F(ProxyConfigTest, OkWritesWhatIsValid) {
  // One entry typed into the dialog and its outcome. Rows with a message leave the last three
  // fields at their defaults, which are not read for them.
  struct Case {
    const char* name;
    int item;
    const char *address, *port, *user, *password;
    QString message;  // empty: saved
    // What is saved; a refused entry saves nothing.
    int type = 0, storedPort = 0;
    const char* storedAddress = nullptr;
  } cases[] = {
      {"SOCKS5 trimmed", 2, "  proxy.lan ", " 1080 ", " me ", " pw ", {}, 3, 1080, "proxy.lan"},
      {"stored 2 goes back as 1", 1, "h", "1", "", "", {}, 1, 1, "h"},
      {"HTTP at the top port", 3, "h", "65535", "", "", {}, 4, 65535, "h"},
      {"blank address", 1, "   ", "80", "", "", kAddressMessage},
      {"blank port", 1, "h", "  ", "", "", kPortMessage},
      {"letters in the port", 1, "h", "80a", "", "", kPortMessage},
      {"port 0", 1, "h", "0", "", "", kPortMessage},
      {"port 70000", 1, "h", "70000", "", "", kPortMessage},
      {"line break in the address", 1, "h\nProxyType=0", "80", "", "", kAddressMessage},
      {"line break in the password", 1, "h", "80", "", "a\rb", kAddressMessage},
      {"none: nothing checked, everything cleared", 0, "", "x", "", "", {}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every value differs from what the rows enter, so both a write after a refusal and an old
    // value left behind after a save would show.
    Store("ProxyType=3\r\nProxyServer=old\r\nProxyPort=9\r\nProxyUserName=olduser\r\nProxyPsw=oldpw\r\n");
    TfrmProxyConfig dialog(nullptr, Ini());
    dialog.cbbProxyType->setCurrentIndex(c.item);
    // The file is line based: if "h\nProxyType=0" were written as it is, its second half would
    // become a key line of its own. That row must therefore be refused.
    dialog.edtServer->setText(QString::fromUtf8(c.address));
    dialog.edtPort->setText(QString::fromUtf8(c.port));
    dialog.edtUserName->setText(QString::fromUtf8(c.user));
    dialog.edtPswd->setText(QString::fromUtf8(c.password));
    dialog.btnOK->click();
    const TProxyIni stored = Stored();
    if (!c.message.isEmpty()) {
      // Comparing with a one-element list also proves that exactly one box appeared, even when an
      // entry could fail more than one check.
      EXPECT_EQ(boxes_.Take(), std::vector<QString>{c.message});
      EXPECT_EQ(boxes_.boxes.size(), 0u);
      // The result is still 0 because OK did not accept, and the typed address stays in its field
      // for correcting.
      EXPECT_EQ(dialog.result(), 0);
      EXPECT_EQ(stored.ProxyServer, "old");  // nothing written
      EXPECT_EQ(dialog.edtServer->text(), QString::fromUtf8(c.address));
      continue;
    }
    EXPECT_TRUE(boxes_.Take().empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(stored.ProxyType, c.type);
    // 65535 is the highest port that passes; 0 and 70000 are refused with the same message as
    // letters.
    EXPECT_EQ(stored.ProxyPort, c.storedPort);
    EXPECT_EQ(stored.ProxyServer, c.storedAddress);
    // This row was typed with spaces around the user name and password, so it shows that they are
    // trimmed like the address and port.
    if (c.item == 2) {
      EXPECT_EQ(stored.ProxyUserName, "me");
      EXPECT_EQ(stored.ProxyPsw, "pw");
    }
    // Choosing no proxy must also remove the old user name and password, not just the type and
    // address.
    if (c.item == 0) {
      EXPECT_EQ(stored.ProxyUserName, "");
      EXPECT_EQ(stored.ProxyPsw, "");
    }
  }
}

TEST_F(ProxyConfigTest, MessagesCarryTheDialogsCaption) {
  Store("ProxyType=1\r\nProxyServer=\r\nProxyPort=1\r\n");
  TfrmProxyConfig dialog(nullptr, Ini());
  // The stored address is empty, so OK is refused without any typing. The box is left in the
  // recorder because its caption and kind are read next.
  dialog.btnOK->click();
  ASSERT_EQ(boxes_.boxes.size(), 1u);
  EXPECT_EQ(boxes_.boxes[0].caption, QString::fromUtf8("网络设置"));
  EXPECT_EQ(boxes_.boxes[0].kind, MB_OK | MB_ICONINFORMATION);
}

// Tries the three ways out without saving: the Cancel button, Esc, and the close button of the
// frame.
TEST_F(ProxyConfigTest, CancelEscAndCloseSaveNothing) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    Store("ProxyType=4\r\nProxyServer=keep\r\nProxyPort=8080\r\n");
    TfrmProxyConfig dialog(nullptr, Ini());
    dialog.show();
    // A change that would be visible if saved: the type would become 0 instead of 4.
    dialog.cbbProxyType->setCurrentIndex(0);
    dialog.edtPort->setFocus();
    if (way == 0) dialog.btnCancel->click();
    // The key goes to the edit field, not the dialog, so the field must let Esc through to its
    // parent.
    if (way == 1) QTest::keyClick(dialog.edtPort, Qt::Key_Escape);
    if (way == 2) dialog.frame->btnClose->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // QDialog::Rejected is 0, the same as the result of a dialog never closed, so this check is
    // what proves that it closed.
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(Stored().ProxyType, 4);
    EXPECT_EQ(Stored().ProxyServer, "keep");
  }
}

TEST_F(ProxyConfigTest, Screenshot) {
  Store(
      "ProxyType=3\r\nProxyServer=127.0.0.1\r\nProxyPort=1080\r\nProxyUserName=reader\r\nProxyPsw="
      "secret\r\n");
  TfrmProxyConfig dialog(nullptr, Ini());
  dialog.show();
  const QImage shot = dialog.grab().toImage();
  shot.save("nuvel_proxy_config.png");
  EXPECT_EQ(shot.size(), QSize(318, 167));
  // The mask drops the alpha byte, leaving the pixel's red, green and blue as E2, F3 and FF.
  EXPECT_EQ(shot.pixel(8, 60) & 0xFFFFFF, 0xE2F3FFu);
}

// Every password field of the reader's dialogs hides its text behind "*".
TEST_F(ProxyConfigTest, PasswordFieldsShowStars) {
  TCoreProxy core;
  TMorvexIni settings(Ini());
  TfrmProxyConfig proxy(nullptr, Ini());
  TfrmLogin login;
  TfrmRegisterMain reg(core, 3);
  TfrmUserConfig config(core, settings, Ini());
  const std::pair<const char*, QLineEdit*> fields[] = {
      {"proxy", proxy.edtPswd},
      {"login", login.edtPassword},
      {"register", reg.edtPassword},
      {"register confirm", reg.edtPasswordConfirm},
      {"old password", config.edtOldPswd},
      {"new password", config.edtPassword},
      {"confirm", config.edtPasswordConfirm},
  };
  for (const auto& [name, edit] : fields) {
    SCOPED_TRACE(name);
    edit->setText("pw12");
    // displayText gives what is drawn, while text would return "pw12" in either case; four
    // characters must give four stars.
    EXPECT_EQ(edit->displayText(), "****");
  }
  // Item 3 is a proxy type that enables the fields, so the saved picture shows the stars in an
  // active password field.
  proxy.cbbProxyType->setCurrentIndex(3);
  proxy.show();
  proxy.grab().save("nuvel_proxy_config_password.png");
}

}  // namespace
