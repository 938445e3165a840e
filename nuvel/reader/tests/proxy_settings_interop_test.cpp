// The network settings dialog's values as the download library uses them: a page fetched from
// nginx through tinyproxy with the dialog's account, refused with a wrong password.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <filesystem>
#include <thread>

#include "nuvel/reader/fast_down.h"
#include "nuvel/reader/proxy_config.h"
#include "nuvel/widgets/message_loop.h"
#include "platform/files.h"
#include "testing/poll_until.h"
#include "testing/proxy_servers.h"
#include "testing/sandbox.h"
#include "testing/static_nginx.h"

namespace fs = std::filesystem;

namespace {

TEST(ProxySettingsThroughTinyproxy, DownloadsTakeTheDialogsProxy) {
  morvex::test::Sandbox box;
  morvex::test::TempFolder www("proxy-www");
  www.WriteFile("page.pdf", std::string(100000, 'p'));
  morvex::test::StaticNginx nginx;
  ASSERT_TRUE(nginx.Start(www.Root())) << nginx.Error();
  morvex::test::ProxyServer proxy;
  ASSERT_TRUE(proxy.Start(morvex::test::ProxyServer::kTinyproxy)) << proxy.Error();
  // The settings start with type 0 and no server or account, so the proxy values a download uses
  // come from the dialog.
  box.WriteFile("bin/Morvex.ini", "[IPConfig]\r\nProxyType=0\r\n");
  TMessageLoopAdapter adapter;
  TFastDown channel(true);
  channel.InitDownloader();
  const std::string prog = plat::GetProgramDir();  // GBK, as the reader names it

  // A fetch with the right password could also succeed without the proxy, so it proves little
  // alone. The refusal of "wrong" shows that the request goes through tinyproxy with the dialog's
  // account.
  struct Case {
    const char* password;
    bool fetched;
  } cases[] = {{morvex::test::ProxyServer::kPassword, true}, {"wrong", false}};
  // One channel serves both cases and was initialised before the dialog first saved, so each
  // download has to pick up the values saved last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    {
      TfrmProxyConfig dialog;  // the program folder's settings file
      dialog.cbbProxyType->setCurrentIndex(3);
      dialog.edtServer->setText(QStringLiteral(" 127.0.0.1 "));
      dialog.edtPort->setText(QString::number(proxy.Port()));
      dialog.edtUserName->setText(morvex::test::ProxyServer::kUserName);
      dialog.edtPswd->setText(c.password);
      dialog.btnOK->click();
      ASSERT_EQ(dialog.result(), QDialog::Accepted);
    }
    // The first case leaves its page behind; without this the second would find it and fail the
    // exists check below.
    fs::remove(box.Path("bin/page.pdf"));
    channel.SetDownloadURL(nginx.Url("/page.pdf"));
    channel.SetTargetFile(prog + "page.pdf");
    bool done = false, ok = false;
    // StartDownload blocks until the download ends, so it gets its own thread while this one keeps
    // running the message loop.
    std::thread t([&] {
      ok = channel.StartDownload();
      done = true;
    });
    ASSERT_TRUE(morvex::test::PollUntil([&] {
      ProcessMessages();
      return done;
    }));
    // ok is read after the join, when the thread has finished writing it.
    t.join();
    EXPECT_EQ(ok, c.fetched);
    EXPECT_EQ(fs::exists(box.Path("bin/page.pdf")), c.fetched);
  }
}

}  // namespace
