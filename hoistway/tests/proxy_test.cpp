// Uploads through proxies: the block protocol through the SOCKS5 and HTTP CONNECT proxies named
// in "Morvex.ini" (dante, microsocks with a password, tinyproxy with Basic authentication), a
// proxy that refuses the password, and HTTP PUT through tinyproxy named by http_proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "IMCommon/AsyncProxySocketLayer.h"
#include "hoistway/CommTask.h"
#include "hoistway/tests/upload_fixture.h"
#include "testing/netns.h"

namespace hoistway_test {
namespace {

using morvex::test::ProxyServer;

// A null user or password is written to the settings as an empty value. `passes` chooses which
// outcome the test expects.
struct ProxyCase {
  const char* name;
  ProxyServer::Kind kind;
  int type;
  const char* user;
  const char* password;
  bool passes;
};

// GoogleTest finds this by its name and shows the case name in messages instead of the struct's
// raw bytes.
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

std::string Settings(const ProxyCase& c, uint16_t port) {
  return "[IPConfig]\r\nProxyType=" + std::to_string(c.type) +
         "\r\nProxyServer=127.0.0.1\r\nProxyPort=" + std::to_string(port) +
         "\r\nProxyUserName=" + (c.user ? c.user : "") + "\r\nProxyPsw=" + (c.password ? c.password : "") +
         "\r\n";
}

// Returns 0 on success and a different number for each step that fails, so the value the test
// reports tells where it stopped.
int BlocksThroughProxy(const ProxyCase& c) {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  NotifyWindow window;
  UploadEmulator emu;
  CHECK_OR(emu.Start(sandbox.Root()), 2);
  ProxyServer proxy;
  if (!proxy.Start(c.kind)) {
    std::fprintf(stderr, "%s\n", proxy.Error().c_str());
    return 3;
  }
  // Read when the uploader starts.
  sandbox.WriteFile("bin/Morvex.ini", Settings(c, proxy.Port()));
  // Declared after the clock, window, emulator and proxy, so it is destroyed first: its destructor
  // stops the uploads while everything they use still exists.
  Uploader uploader(clock, window);
  // More than two blocks of 4096, so the tunnel has to carry several blocks and a shorter last one
  // (808 bytes).
  const auto file = MakeFile(sandbox.Path("local/x.pdf"), 9000);
  const int id = uploader.Add(file.string(), "morvextp://127.0.0.2/x.pdf");
  if (c.passes) {
    CHECK_OR(uploader.RunUntilEnded(id), 4);
    CHECK_OR(window.NotesOf(id).back().state == kTaskDone, 5);
    CHECK_OR(emu.StoredSha256("x.pdf") == Sha256OfFile(file), 6);
  } else {
    // The tunnel is refused: no connection, code 3 (also from a restart the clock reached).
    CHECK_OR(uploader.RunUntil([&] { return window.Count(id, kTaskFailed) >= 1; }), 4);
    CHECK_OR(EveryFailureCarries(window.NotesOf(id), 3), 5);
    // Shows that the uploader did not fall back to a direct connection, which would have reached
    // the emulator.
    CHECK_OR(emu.Connections() == 0, 6);
  }
  return 0;
}

class BlockUploadProxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(BlockUploadProxy, GoesThroughTheProxyOfTheSettings) {
  const ProxyCase c = GetParam();
  EXPECT_EQ(morvex::test::RunInNetNamespace([c] { return BlocksThroughProxy(c); }), 0);
}

// The last argument turns each case name into part of a test name, so the names must be unique and
// free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Proxies, BlockUploadProxy,
    ::testing::Values(ProxyCase{"DanteSocks5", ProxyServer::kDanteNoAuth, PROXYTYPE_SOCKS5, nullptr, nullptr,
                                true},
                      ProxyCase{"MicrosocksWithPassword", ProxyServer::kMicrosocks, PROXYTYPE_SOCKS5,
                                ProxyServer::kUserName, ProxyServer::kPassword, true},
                      ProxyCase{"TinyproxyConnectWithBasic", ProxyServer::kTinyproxy, PROXYTYPE_HTTP11,
                                ProxyServer::kUserName, ProxyServer::kPassword, true},
                      ProxyCase{"MicrosocksWrongPassword", ProxyServer::kMicrosocks, PROXYTYPE_SOCKS5,
                                ProxyServer::kUserName, "wrong", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same upload with the right or a wrong proxy password. As above, the number returned tells
// which step failed.
int HttpThroughTinyproxy(bool rightPassword) {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  NotifyWindow window;
  Nginx nginx;
  CHECK_OR(nginx.Start(sandbox.Root()), 2);
  ProxyServer proxy;
  if (!proxy.Start(ProxyServer::kTinyproxy)) {
    std::fprintf(stderr, "%s\n", proxy.Error().c_str());
    return 3;
  }
  const std::string proxyUrl = std::string("http://") + ProxyServer::kUserName + ":" +
                               (rightPassword ? ProxyServer::kPassword : "wrong") +
                               "@127.0.0.1:" + std::to_string(proxy.Port());
  // The uploader reads these when a transfer starts; none runs yet.
  setenv("http_proxy", proxyUrl.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  unsetenv("no_proxy");                       // NOLINT(concurrency-mt-unsafe)
  unsetenv("NO_PROXY");                       // NOLINT(concurrency-mt-unsafe)
  Uploader uploader(clock, window);
  const auto file = MakeFile(sandbox.Path("local/t.pdf"), 9000);
  const int id = uploader.Add(file.string(), "http://127.0.0.1/dav/t.pdf");
  // This also returns true for a task that failed three times, so the outcome is checked
  // separately below.
  CHECK_OR(uploader.RunUntilEnded(id), 4);
  if (rightPassword) {
    CHECK_OR(window.NotesOf(id).back().state == kTaskDone, 5);
    CHECK_OR(ReadText(nginx.Root() / "dav/t.pdf") == ReadText(file), 6);
  } else {
    // The proxy's 407 counts as a refused authorisation.
    CHECK_OR(window.Count(id, kTaskFailed, 10) == 3, 5);
    // An empty access log shows that the refused request went no further than the proxy.
    CHECK_OR(nginx.Requests().empty(), 6);
  }
  return 0;
}

TEST(HttpUploadProxy, GoesThroughTinyproxyNamedByHttpProxy) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return HttpThroughTinyproxy(true); }), 0);
}

TEST(HttpUploadProxy, ProxyRefusingThePasswordGives10) {
  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return HttpThroughTinyproxy(false); }), 0);
}

}  // namespace
}  // namespace hoistway_test
