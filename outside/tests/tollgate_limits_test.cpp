// The download library's stall limit on the platform clock, and its transfers through the
// proxies the settings file names (tinyproxy and dante from Debian).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "outside/tollgate/tollgate.h"
#include "platform/codepage.h"
#include "testing/command.h"
#include "testing/gui_thread.h"
#include "testing/loopback.h"
#include "testing/poll_until.h"
#include "testing/proxy_servers.h"
#include "testing/sandbox.h"
#include "testing/source_tree.h"
#include "testing/static_nginx.h"
#include "testing/virtual_clock.h"

namespace {

namespace fs = std::filesystem;
using morvex::test::GuiThread;
using morvex::test::ProxyServer;

// A transfer whose server sends a few bytes and then nothing ends after 30 s of clock time.
TEST(TollgateLimits, StalledTransferEndsAfterThirtySeconds) {
  morvex::test::VirtualClockGuard clock;
  morvex::test::TempFolder folder("tollgate-stall");
  const uint16_t port = morvex::test::FreeLoopbackPort();
  morvex::test::ChildProcess script;
  ASSERT_TRUE(
      script.Start({"/usr/bin/python3", morvex::test::SourcePath("outside/tests/scripted_http.py").string(),
                    std::to_string(port)},
                   folder.Path("script.out").string()));
  ASSERT_TRUE(morvex::test::PollUntil([&] { return morvex::test::AcceptsConnections(port); }));
  GuiThread gui;
  InitializeDown(gui.Window(), gui.Window(), 0, -1);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stall";
  const std::string target = folder.Path("stalled.pdf").string(), gbk = plat::Utf8ToGbkLossy(target);
  std::atomic<int32_t> result{-1};
  std::thread worker([&] { result = StartDown(gui.Window(), url.c_str(), gbk.c_str()); });
  ASSERT_TRUE(morvex::test::PollUntil([&] { return fs::exists(target + ".part"); }));
  // Less than the limit since the transfer began: it goes on.
  clock.Advance(29000);
  EXPECT_EQ(result.load(), -1);
  // Past it, the next progress call ends it; the clock moves on until then, however late the
  // stalled server's few bytes were read.
  EXPECT_TRUE(morvex::test::PollUntil(
      [&] {
        clock.Advance(1000);
        return result.load() != -1;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20)));
  worker.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target + ".part"));
  FreeDowner(gui.Window());
}

// Through the proxy of [IPConfig]: the right proxy and credentials deliver the file, wrong
// ones or a proxy that is not there fail (so the transfer did go through the proxy).
TEST(TollgateLimits, ProxiesFromTheSettingsFile) {
  morvex::test::Sandbox sandbox;
  fs::create_directories(sandbox.Path("www"));
  sandbox.WriteFile("www/page.pdf", std::string(200000, 'q'));
  morvex::test::StaticNginx nginx;
  ASSERT_TRUE(nginx.Start(sandbox.Path("www"))) << nginx.Error();
  ProxyServer tinyproxy, dante;
  ASSERT_TRUE(tinyproxy.Start(ProxyServer::kTinyproxy)) << tinyproxy.Error();
  ASSERT_TRUE(dante.Start(ProxyServer::kDanteNoAuth)) << dante.Error();
  const uint16_t closed = morvex::test::FreeLoopbackPort();
  GuiThread gui;
  InitializeDown(gui.Window(), gui.Window(), 0, -1);
  struct Case {
    const char* what;
    int type;
    uint16_t port;
    const char* user;
    const char* password;
    bool ok;
  };
  const Case cases[] = {
      {"HTTP proxy with its user", 4, tinyproxy.Port(), ProxyServer::kUserName, ProxyServer::kPassword, true},
      {"HTTP proxy, wrong password", 4, tinyproxy.Port(), ProxyServer::kUserName, "wrong", false},
      {"SOCKS5", 3, dante.Port(), "", "", true},
      {"SOCKS4", 1, dante.Port(), "", "", true},
      {"proxy not listening", 4, closed, "", "", false},
      {"no proxy type", 0, closed, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox.WriteFile("bin/Morvex.ini",
                      "[IPConfig]\r\nProxyType=" + std::to_string(c.type) +
                          "\r\nProxyServer=127.0.0.1\r\nProxyPort=" + std::to_string(c.port) +
                          "\r\nProxyUserName=" + c.user + "\r\nProxyPsw=" + c.password + "\r\n");
    const std::string target = sandbox.Path("out.pdf").string();
    int32_t result = -1;
    const std::string gbk = plat::Utf8ToGbkLossy(target);  // as the reader names files
    std::thread worker(
        [&] { result = StartDown(gui.Window(), nginx.Url("/page.pdf").c_str(), gbk.c_str()); });
    worker.join();
    EXPECT_EQ(result > 0, c.ok);
    EXPECT_EQ(fs::exists(target), c.ok);
    fs::remove(target);
  }
  FreeDowner(gui.Window());
}

}  // namespace
