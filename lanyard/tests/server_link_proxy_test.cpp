// The server link through a proxy: the proxy keys of "Morvex.ini" applied the way the core library
// applies them, real proxies from Debian (dante SOCKS4 and SOCKS5, microsocks, tinyproxy) between
// the layer and the operator emulator in a fresh network namespace; proxies that refuse, reject
// the password or never answer leave the link down and the transport trying again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IMCommon/AsyncProxySocketLayer.h"
#include "lanyard/CommLayProxy.h"
#include "lanyard/CommLayer.h"
#include "lanyard/ServerList.h"
#include "lanyard/TCPTransport.h"
#include "platform/socket.h"
#include "testing/emulator_client.h"
#include "testing/netns.h"
#include "testing/proxy_servers.h"
#include "testing/sandbox.h"
#include "testing/virtual_clock.h"

namespace {

using morvex::test::CountOf;
using morvex::test::NoticeRecorder;
using morvex::test::ProxyServer;
using morvex::test::WaitFor;

std::string Settings(int type, const std::string& host, uint16_t port, const char* user,
                     const char* password) {
  return "[IPConfig]\r\nProxyType=" + std::to_string(type) + "\r\nProxyServer=" + host +
         "\r\nProxyPort=" + std::to_string(port) + "\r\nProxyUserName=" + (user ? user : "") +
         "\r\nProxyPsw=" + (password ? password : "") + "\r\n";
}

// What the core library does once the layer runs: the proxy keys to SetProxy, an empty user name
// or password as null.
void ApplyProxySettings(CCommLayProxy* layer) {
  lanyard::ProxySettings p = lanyard::ReadProxySettings();
  if (!p.Configured()) return;
  layer->SetProxy(p.type, p.host.c_str(), p.port, p.user.empty() ? nullptr : p.user.c_str(),
                  p.password.empty() ? nullptr : p.password.c_str());
}

CTCPAdapter& Transport() { return CCommLayer::Instance().Agent()->Tcp(); }

// Names the test's resolver answers (never the system's); counts every name it is asked for.
class TestResolver {
 public:
  using Names = std::vector<std::pair<std::string, std::string>>;
  explicit TestResolver(Names names = {}) : names_(std::move(names)) {
    plat::SetResolver([this](const std::string& host, uint32_t* addr) {
      std::lock_guard<std::mutex> g(m_);
      asked_.push_back(host);
      for (const auto& [name, dotted] : names_) {
        if (name == host) {
          *addr = plat::inet_addr(dotted.c_str());
          return 0;
        }
      }
      return plat::WSAHOST_NOT_FOUND;
    });
  }
  ~TestResolver() { plat::SetResolver(nullptr); }
  size_t Asked(const std::string& host) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<size_t>(std::count(asked_.begin(), asked_.end(), host));
  }

 private:
  Names names_;
  std::mutex m_;
  std::vector<std::string> asked_;
};

struct LinkCase {
  const char* name;
  ProxyServer::Kind kind;
  int type;
  const char* user;
  const char* password;
  const char* proxyHost;  // "proxy.test" goes through the resolver
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

int LinkThroughProxy(const LinkCase& c) {
  morvex::test::Sandbox sandbox;
  TestResolver resolver(TestResolver::Names{{"proxy.test", "127.0.0.1"}});
  morvex::test::Emulator emu;
  CHECK_OR(emu.Start({"--tcp-port", "16000"}, 16099, (sandbox.Root() / "emulator.log").string()), 2);
  auto proxy = std::make_unique<ProxyServer>();
  if (!proxy->Start(c.kind)) {
    std::fprintf(stderr, "%s\n", proxy->Error().c_str());
    return 3;
  }
  sandbox.WriteFile("bin/Morvex.ini", Settings(c.type, c.proxyHost, proxy->Port(), c.user, c.password));
  NoticeRecorder rec;
  CCommLayProxy* layer = CCommLayProxy::instance();
  layer->RegisterHandlerRange(2501, 2502, &rec);
  layer->AddServer("127.0.0.1", 16000);
  layer->SetFirstConnServer("127.0.0.1", 16000);
  CHECK_OR(layer->StartUp(true) == 1, 4);
  ApplyProxySettings(layer);

  CHECK_OR(WaitFor([&] { return CountOf(rec.Events(), "2502") == 1; }), 5);
  CHECK_OR(layer->IsContacted(), 6);
  // CONTACT came through the tunnel with its HTTP head and says that a proxy carries it.
  CHECK_OR(emu.CountFrames({"\"code\": 103,", "[2014, \"01\"]", "\"headed\": true"}) == 1, 7);
  CHECK_OR(emu.CountFrames({"\"code\": 103,"}) == 1, 8);
  CHECK_OR(Transport().LastProxyEvent() == 0, 9);
  CHECK_OR(std::string(c.proxyHost) != "proxy.test" || resolver.Asked("proxy.test") >= 1, 10);

  // The link runs through the proxy: it ends with the proxy, and no direct connection takes over.
  proxy.reset();
  CHECK_OR(WaitFor([&] { return CountOf(rec.Events(), "2501/601") == 1; }), 11);
  CHECK_OR(WaitFor([&] { return Transport().ProxyFailures() >= 2; }), 12);
  CHECK_OR(Transport().LastProxyEvent() == PROXYERROR_NOCONN, 13);
  CHECK_OR(emu.CountFrames({"\"code\": 103,"}) == 1, 14);
  CHECK_OR(CountOf(rec.Events(), "2501/601") == 1 && !layer->IsContacted(), 15);
  layer->Shutdown();
  layer->UnRegisterHandler(&rec);
  return 0;
}

class ProxyLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ProxyLink, ComesUpThroughTheProxyNamedInTheSettings) {
  const LinkCase c = GetParam();
  EXPECT_EQ(morvex::test::RunInNetNamespace([c] { return LinkThroughProxy(c); }), 0);
}

const LinkCase kLinkCases[] = {
    {"DanteSocks4", ProxyServer::kDanteNoAuth, PROXYTYPE_SOCKS4, nullptr, nullptr, "127.0.0.1"},
    {"DanteSocks5", ProxyServer::kDanteNoAuth, PROXYTYPE_SOCKS5, nullptr, nullptr, "127.0.0.1"},
    {"DanteSocks5User", ProxyServer::kDanteUser, PROXYTYPE_SOCKS5, ProxyServer::kDanteUserName,
     ProxyServer::kDantePassword, "127.0.0.1"},
    {"MicrosocksUserByName", ProxyServer::kMicrosocks, PROXYTYPE_SOCKS5, ProxyServer::kUserName,
     ProxyServer::kPassword, "proxy.test"},
    {"TinyproxyBasic", ProxyServer::kTinyproxy, PROXYTYPE_HTTP11, ProxyServer::kUserName,
     ProxyServer::kPassword, "127.0.0.1"},
};

INSTANTIATE_TEST_SUITE_P(Interop, ProxyLink, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
  const char* name;
  ProxyServer::Kind kind;
  int type;
  const char* user;
  const char* password;
  const char* serverHost;
  bool serverUp;
  int code;  // what the proxy layer reports
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

int LinkStaysDown(const FailCase& c) {
  morvex::test::Sandbox sandbox;
  TestResolver resolver;
  morvex::test::Emulator emu;
  if (c.serverUp)
    CHECK_OR(emu.Start({"--tcp-port", "16000"}, 16099, (sandbox.Root() / "emu.log").string()), 2);
  ProxyServer proxy;
  if (!proxy.Start(c.kind)) {
    std::fprintf(stderr, "%s\n", proxy.Error().c_str());
    return 3;
  }
  sandbox.WriteFile("bin/Morvex.ini", Settings(c.type, "127.0.0.1", proxy.Port(), c.user, c.password));
  NoticeRecorder rec;
  CCommLayProxy* layer = CCommLayProxy::instance();
  layer->RegisterHandlerRange(2501, 2502, &rec);
  layer->AddServer(c.serverHost, 16000);
  layer->SetFirstConnServer(c.serverHost, 16000);
  CHECK_OR(layer->StartUp(true) == 1, 4);
  ApplyProxySettings(layer);

  // Each failure ends its connection and the next tick tries again.
  CHECK_OR(WaitFor([&] { return Transport().ProxyFailures() >= 2; }), 5);
  CHECK_OR(Transport().LastProxyEvent() == c.code, 6);
  CHECK_OR(!layer->IsContacted(), 7);
  // No link ever stood: neither connected nor lost.
  CHECK_OR(rec.Events().empty(), 8);
  CHECK_OR(!c.serverUp || emu.CountFrames({"\"code\""}) == 0, 9);
  CHECK_OR(Transport().CurrentPortHostOrder() == 16000 && Transport().CurrentHost() == c.serverHost, 10);
  // Behind a proxy the server's name is never looked up here.
  CHECK_OR(resolver.Asked(c.serverHost) == 0, 11);
  layer->Shutdown();
  layer->UnRegisterHandler(&rec);
  return 0;
}

class ProxyLinkFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(ProxyLinkFails, LeavesTheLinkDownAndTriesAgain) {
  const FailCase c = GetParam();
  EXPECT_EQ(morvex::test::RunInNetNamespace([c] { return LinkStaysDown(c); }), 0);
}

const FailCase kFailCases[] = {
    {"DanteWrongPassword", ProxyServer::kDanteUser, PROXYTYPE_SOCKS5, ProxyServer::kDanteUserName, "nope",
     "127.0.0.1", true, PROXYERROR_AUTHFAILED},
    {"MicrosocksWrongPassword", ProxyServer::kMicrosocks, PROXYTYPE_SOCKS5, ProxyServer::kUserName, "nope",
     "127.0.0.1", true, PROXYERROR_AUTHFAILED},
    {"TinyproxyWrongPassword", ProxyServer::kTinyproxy, PROXYTYPE_HTTP11, ProxyServer::kUserName, "nope",
     "127.0.0.1", true, PROXYERROR_REQUESTFAILED},
    // The proxy cannot reach the server and refuses the connect.
    {"DanteServerDown", ProxyServer::kDanteNoAuth, PROXYTYPE_SOCKS5, nullptr, nullptr, "127.0.0.1", false,
     PROXYERROR_REQUESTFAILED},
    {"TinyproxyServerDown", ProxyServer::kTinyproxy, PROXYTYPE_HTTP11, ProxyServer::kUserName,
     ProxyServer::kPassword, "127.0.0.1", false, PROXYERROR_REQUESTFAILED},
    // SOCKS4 carries no names.
    {"Socks4ServerByName", ProxyServer::kDanteNoAuth, PROXYTYPE_SOCKS4, nullptr, nullptr, "operator.test",
     false, PROXYERROR_CANTRESOLVEHOST},
};

INSTANTIATE_TEST_SUITE_P(Interop, ProxyLinkFails, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A proxy that takes connections and never says a word; notes the (virtual) time of each and
// what the client sent on it.
class SilentProxy {
 public:
  explicit SilentProxy(morvex::test::VirtualClockGuard& clock) : clock_(clock) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentProxy() {
    stop_ = true;
    thread_.join();
    for (const Conn& c : conns_) ::close(c.fd);
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  size_t Count() {
    std::lock_guard<std::mutex> g(m_);
    return conns_.size();
  }
  uint64_t AcceptedAt(size_t i) {
    std::lock_guard<std::mutex> g(m_);
    return conns_[i].at;
  }
  std::string Received(size_t i) {
    std::lock_guard<std::mutex> g(m_);
    return conns_[i].received;
  }

 private:
  struct Conn {
    int fd;
    uint64_t at;
    std::string received;
  };
  void Run() {
    while (!stop_) {
      plat::FdSet ready;
      plat::FdSetAdd(fd_, &ready);
      {
        std::lock_guard<std::mutex> g(m_);
        for (const Conn& c : conns_) plat::FdSetAdd(c.fd, &ready);
      }
      // A wait on the process clock, which moves on only once this thread has looked again: a
      // connection is noted at the step it came in, however long a loaded machine keeps this
      // thread from running.
      const timeval oneMs{0, 1000};
      if (plat::select(0, &ready, nullptr, nullptr, &oneMs) < 1) continue;
      std::lock_guard<std::mutex> g(m_);
      for (Conn& c : conns_) {
        if (!plat::FdIsSet(c.fd, &ready)) continue;
        char buf[256];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) c.received.append(buf, static_cast<size_t>(n));
      }
      if (plat::FdIsSet(fd_, &ready)) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.push_back({c, clock_.Now(), {}});
      }
    }
  }
  morvex::test::VirtualClockGuard& clock_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Conn> conns_;
};

int SilentProxyTimesOut() {
  morvex::test::Sandbox sandbox;
  morvex::test::VirtualClockGuard clock;
  // The contact time-outs count the reactor's ticks: none may be skipped.
  clock.HoldForDueWaits();
  SilentProxy silent(clock);
  CHECK_OR(silent.Port() != 0, 2);
  sandbox.WriteFile("bin/Morvex.ini", Settings(PROXYTYPE_SOCKS5, "127.0.0.1", silent.Port(), "u", "p"));
  NoticeRecorder rec;
  CCommLayProxy* layer = CCommLayProxy::instance();
  layer->RegisterHandlerRange(2501, 2502, &rec);
  layer->AddServer("127.0.0.1", 16000);
  layer->SetFirstConnServer("127.0.0.1", 16000);
  CHECK_OR(layer->StartUp(true) == 1, 3);
  ApplyProxySettings(layer);
  // A frame sent while the proxy negotiates stays out of the negotiation.
  CHECK_OR(
      clock.AdvanceUntil([&] { return silent.Count() >= 1 && silent.Received(0).size() >= 4; }, 20, 5000), 9);
  CCommFrame keepAlive(101, 77);
  uint32_t len = 0;
  const unsigned char* bytes = keepAlive.GetFrameBuffer(len);
  CHECK_OR(CCommLayer::Instance().Agent()->Send(bytes, len) == -1, 10);
  // Each negotiation gets the full 15 s of the contact time-out, then the next connection its own.
  // Steps of the reactor's tick: finer ones only cost real time, which a loaded machine lacks.
  CHECK_OR(
      clock.AdvanceUntil([&] { return silent.Count() >= 3 && silent.Received(2).size() >= 4; }, 100, 90000),
      4);
  for (size_t i = 0; i < 3; ++i) {
    // Every connection starts its own negotiation: the SOCKS5 greeting offering user/password.
    CHECK_OR(silent.Received(i) == std::string("\x05\x02\x02\x00", 4), 8);
    if (i == 0) continue;
    uint64_t held = silent.AcceptedAt(i) - silent.AcceptedAt(i - 1);
    if (held < 15000 || held > 20000)
      std::fprintf(stderr, "connection %zu held %llu ms\n", i, (unsigned long long)held);
    CHECK_OR(held >= 15000 && held <= 20000, 5);
  }
  CHECK_OR(rec.Events().empty() && !layer->IsContacted(), 6);
  // Settings applied again while a negotiation runs (as the login's contact wait does): that
  // connection is given up and the next tick starts one under the new settings.
  const uint64_t applied = clock.Now();
  ApplyProxySettings(layer);
  CHECK_OR(
      clock.AdvanceUntil([&] { return silent.Count() >= 4 && silent.Received(3).size() >= 4; }, 100, 10000),
      11);
  CHECK_OR(silent.AcceptedAt(3) - applied < 3000, 12);
  CHECK_OR(silent.Received(3) == std::string("\x05\x02\x02\x00", 4), 13);
  CHECK_OR(morvex::test::ShutdownUnderVirtualClock(clock), 7);
  layer->UnRegisterHandler(&rec);
  return 0;
}

TEST(ProxyLinkSilent, ProxyThatNeverAnswersIsLeftAfterTheContactTimeOut) {
  EXPECT_EQ(morvex::test::RunInNetNamespace(SilentProxyTimesOut), 0);
}

// The transport alone, without a reactor: connects to closed loopback ports fail at once or
// after the connect time-out, and each failure is an attempt.
struct RotationCase {
  const char* name;
  int proxyType;  // -1: SetProxy never called
  const char* proxyHost;
  int ticks;
  bool expectPort80;
};

TEST(TcpTransportAttempts, PortRotationFollowsTheProxySettings) {
  const RotationCase cases[] = {
      {"direct: the first failure moves to port 80", -1, "", 0, true},
      {"proxy cleared: the first failure stays on the configured port", 0, nullptr, 0, false},
      {"a proxy type without an address counts as cleared", PROXYTYPE_SOCKS5, "", 0, false},
      {"proxy set: no port and no server rotation", PROXYTYPE_SOCKS5, "127.0.0.1", 80, false},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t serverPort = morvex::test::FreeLoopbackPort();
    const uint16_t proxyPort = morvex::test::FreeLoopbackPort();
    ASSERT_NE(serverPort, 0);
    CServerRecords records;
    for (const char* h : {"127.0.0.1", "127.0.0.2"}) {
      CServerRecord* r = new CServerRecord(h);
      r->AddRef();
      records.AddRecord(r);
      r->Release();
    }
    CTCPAdapter t("127.0.0.1", serverPort, nullptr);
    t.SetRecords(&records);
    if (c.proxyType >= 0) t.SetProxy(c.proxyType, c.proxyHost, proxyPort, nullptr, nullptr);
    if (c.ticks == 0) {
      for (int i = 0; i < 40 && t.ConnState() != CTCPAdapter::kRetry; ++i) t.handle_timeout(10);
      ASSERT_EQ(t.ConnState(), CTCPAdapter::kRetry);
      EXPECT_FALSE(t.ProxySet());
    } else {
      for (int i = 0; i < c.ticks; ++i) t.handle_timeout(10);
      EXPECT_GE(t.ProxyFailures(), 2);
      EXPECT_EQ(t.LastProxyEvent(), PROXYERROR_NOCONN);
    }
    EXPECT_EQ(t.CurrentPortHostOrder(), c.expectPort80 ? 80 : serverPort);
    EXPECT_EQ(t.CurrentHost(), "127.0.0.1");
  }
}

}  // namespace
