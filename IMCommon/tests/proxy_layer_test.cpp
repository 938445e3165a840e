/*
 * Runs the proxy layer over real loopback sockets, from SetProxy and Connect through the handshake
 * to data in the tunnel. SocketOwner stands on both sides of the layer: it supplies the socket
 * calls the layer asks for, and its Pump turns socket readiness into OnConnect and OnReceive. The
 * layer answers through OnTunnelReady or OnProxyEvent, whose counters end Pump and are what the
 * tests check. One table of cases goes against real proxy servers, another against a scripted
 * proxy that sends rare or broken answers and records what it received.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "IMCommon/AsyncProxySocketLayer.h"
#include "platform/socket.h"
#include "testing/proxy_servers.h"

namespace {

using morvex::test::EchoServer;
using morvex::test::ProxyServer;

// A non-blocking socket that owns a proxy layer, driven the way the communication thread
// drives its links: writable while connecting -> OnConnect, readable while negotiating ->
// OnReceive.
class SocketOwner : public CAsyncProxyCallBack {
 public:
  // The layer is the first data member, so its constructor gets this pointer before sock and the
  // counters have their initial values. A callback made from there would have its effects
  // overwritten.
  SocketOwner() : layer(this) {}
  // Close resets sock, so a test that closed early does not lead to a second close here.
  ~SocketOwner() override {
    if (sock != plat::INVALID_SOCKET) plat::closesocket(sock);
  }

  // Called by the layer with the proxy's address, the port in host byte order. It returns 1 both
  // for a finished and for a pending connect, and the two flags tell Pump which it was. The call
  // is counted before anything can fail, so a test can tell whether the layer tried at all.
  int Connect(const char* host, unsigned port) override {
    ++connectCalls;
    connectedHost = host;
    connectedPort = port;
    uint32_t addr = 0;
    if (plat::ResolveIpv4(host, &addr) != 0) return 0;
    sock = plat::socket(AF_INET, SOCK_STREAM, 0);
    // Non-blocking mode has to be on before connect, otherwise the call would wait and the pending
    // path would not be used.
    plat::u_long on = 1;
    plat::ioctlsocket(sock, plat::FIONBIO_CMD, &on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = addr;
    if (plat::connect(sock, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
      // Only noted here; Pump delivers OnConnect later, so the layer is not re-entered from inside
      // its own Connect.
      connectedNow = true;
      return 1;
    }
    if (plat::WSAGetLastError() == plat::WSAEWOULDBLOCK) {
      connecting = true;
      return 1;
    }
    return 0;
  }
  int Send(const void* buf, int len) override { return plat::send(sock, buf, len, 0); }
  int Receive(void* buf, int len) override { return plat::recv(sock, buf, len, 0); }
  // Keeps the last code and error, while the count lets tests insist on exactly one report.
  int OnProxyEvent(int c, int err) override {
    ++events;
    code = c;
    socketError = err;
    return 0;
  }
  int GetPeerName(sockaddr* addr, socklen_t* len) override { return plat::getpeername(sock, addr, len); }
  void Close() override {
    if (sock != plat::INVALID_SOCKET) plat::closesocket(sock);
    sock = plat::INVALID_SOCKET;
  }
  void OnTunnelReady() override { ++readyCalls; }

  // Runs socket events until the tunnel is ready or the layer reported a failure.
  void Pump() {
    // The deadline turns a stuck handshake into a failed check instead of a test that never ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (connectedNow) {
      connectedNow = false;
      layer.OnConnect(0);
    }
    while (readyCalls == 0 && events == 0 && std::chrono::steady_clock::now() < deadline) {
      // Both sets are built anew on each turn because select overwrites them.
      plat::FdSet r, w;
      // Write readiness is watched only until the connect finishes. An established socket is
      // writable nearly all the time, so watching it longer would make the loop spin.
      if (connecting) {
        plat::FdSetAdd(sock, &w);
      } else {
        plat::FdSetAdd(sock, &r);
      }
      timeval tv{0, 100000};
      // A timeout after 100 ms just goes round again, which is how the deadline gets looked at
      // while the proxy is silent.
      if (plat::select(0, &r, &w, nullptr, &tv) <= 0) continue;
      if (plat::FdIsSet(sock, &w)) {
        connecting = false;
        // A failed connect is writable too: only an established one starts the negotiation.
        int err = plat::ConnectResult(sock);
        // ASSERT leaves Pump only; the calling test continues and fails on its own counters.
        ASSERT_EQ(err, 0) << "connect to the proxy failed";
        layer.OnConnect(0);
      } else if (plat::FdIsSet(sock, &r)) {
        ASSERT_TRUE(layer.IsNegotiating());
        layer.OnReceive(0);
      }
    }
  }

  // Sends through the tunnel and reads the echo back.
  std::string RoundTrip(const std::string& text, size_t expect) {
    // EXPECT is used because ASSERT needs a function returning void. The whole text must be
    // accepted in one Send.
    EXPECT_EQ(layer.Send(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    return ReadSome(expect);
  }

  // Collects pieces until the expected count is there, since TCP may split the data. On timeout,
  // close or error it returns what it has, and the caller's comparison fails. One read may bring
  // more than expected, and such extra bytes are kept so that the comparison sees them too.
  std::string ReadSome(size_t expect) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < expect && std::chrono::steady_clock::now() < deadline) {
      plat::FdSet r;
      plat::FdSetAdd(sock, &r);
      timeval tv{0, 100000};
      if (plat::select(0, &r, nullptr, nullptr, &tv) <= 0) continue;
      char buf[256];
      int n = layer.Receive(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  CAsyncProxySocketLayer layer;
  plat::SOCKET sock = plat::INVALID_SOCKET;
  bool connecting = false, connectedNow = false;
  int connectCalls = 0, readyCalls = 0, events = 0, code = 0, socketError = 0;
  std::string connectedHost;
  unsigned connectedPort = 0;
};

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char shifted right would give a negative index into the
  // digits.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// ---- real proxies ----

struct RealCase {
  const char* name;
  ProxyServer::Kind kind;
  int type;
  const char* user;
  const char* password;
  bool targetByName;
  int expectCode;  // 0: the tunnel opens
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// RealCase. Without it a failing case is printed as raw bytes.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class RealProxies : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealProxies, NegotiateAndCarryData) {
  const RealCase& c = GetParam();
  EchoServer target;
  ASSERT_NE(target.Port(), 0);
  ProxyServer proxy;
  ASSERT_TRUE(proxy.Start(c.kind)) << proxy.Error();

  SocketOwner owner;
  owner.layer.SetProxy(c.type, "127.0.0.1", proxy.Port(), c.user, c.password);
  const char* host = c.targetByName ? "localhost" : "127.0.0.1";
  // The target port is passed in network byte order, unlike the proxy port given to SetProxy.
  ASSERT_EQ(owner.layer.Connect(host, htons(target.Port())), 1);
  EXPECT_EQ(owner.connectedHost, "127.0.0.1");
  EXPECT_EQ(owner.connectedPort, proxy.Port());
  // Nothing passes while the tunnel is being set up.
  EXPECT_EQ(owner.layer.Send("x", 1), plat::SOCKET_ERROR);
  // The refusal looks like a busy socket, so a caller that already handles WSAEWOULDBLOCK tries
  // again later instead of dropping the link. The error has to be read before another socket call
  // can change it.
  EXPECT_EQ(plat::WSAGetLastError(), plat::WSAEWOULDBLOCK);
  owner.Pump();

  if (c.expectCode != 0) {
    // A refused tunnel must give one event and no ready call, and must leave the negotiating
    // state.
    EXPECT_EQ(owner.readyCalls, 0);
    EXPECT_EQ(owner.events, 1);
    EXPECT_EQ(owner.code, c.expectCode);
    EXPECT_FALSE(owner.layer.IsNegotiating());
    return;
  }
  ASSERT_EQ(owner.events, 0) << "proxy error " << owner.code;
  ASSERT_EQ(owner.readyCalls, 1);
  EXPECT_FALSE(owner.layer.IsNegotiating());
  EXPECT_FALSE(owner.layer.IsAwaitingAnswer());
  EXPECT_EQ(owner.RoundTrip("hello through the proxy", 23), "hello through the proxy");

  // The peer name is the target's, not the proxy's.
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(owner.layer.GetPeerName(reinterpret_cast<sockaddr*>(&peer), &len), 0);
  // Target and proxy may share the loopback address, so the port is what tells them apart.
  EXPECT_EQ(ntohs(peer.sin_port), target.Port());
}

// A wrong password gives different codes by protocol. SOCKS5 has a separate login step and reports
// PROXYERROR_AUTHFAILED, while an HTTP proxy turns down the CONNECT request itself, which is
// reported as PROXYERROR_REQUESTFAILED. The names become test names, so they must be unique and
// without spaces or hyphens.
const RealCase kRealCases[] = {
    {"DanteSocks4", ProxyServer::kDanteNoAuth, PROXYTYPE_SOCKS4, nullptr, nullptr, false, 0},
    {"DanteSocks5NoAuth", ProxyServer::kDanteNoAuth, PROXYTYPE_SOCKS5, nullptr, nullptr, true, 0},
    {"DanteSocks5User", ProxyServer::kDanteUser, PROXYTYPE_SOCKS5, ProxyServer::kDanteUserName,
     ProxyServer::kDantePassword, false, 0},
    {"DanteSocks5WrongPassword", ProxyServer::kDanteUser, PROXYTYPE_SOCKS5, ProxyServer::kDanteUserName,
     "nope", false, PROXYERROR_AUTHFAILED},
    {"MicrosocksUser", ProxyServer::kMicrosocks, PROXYTYPE_SOCKS5, ProxyServer::kUserName,
     ProxyServer::kPassword, true, 0},
    {"MicrosocksWrongPassword", ProxyServer::kMicrosocks, PROXYTYPE_SOCKS5, ProxyServer::kUserName, "nope",
     true, PROXYERROR_AUTHFAILED},
    {"TinyproxyBasic", ProxyServer::kTinyproxy, PROXYTYPE_HTTP11, ProxyServer::kUserName,
     ProxyServer::kPassword, false, 0},
    {"TinyproxyWrongPassword", ProxyServer::kTinyproxy, PROXYTYPE_HTTP11, ProxyServer::kUserName, "nope",
     false, PROXYERROR_REQUESTFAILED},
    {"NcatBasic", ProxyServer::kNcatHttp, PROXYTYPE_HTTP11, ProxyServer::kUserName, ProxyServer::kPassword,
     true, 0},
    {"NcatWithoutCredentials", ProxyServer::kNcatHttp, PROXYTYPE_HTTP11, nullptr, nullptr, true,
     PROXYERROR_REQUESTFAILED},
};

INSTANTIATE_TEST_SUITE_P(Interop, RealProxies, ::testing::ValuesIn(kRealCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RealProxiesErrors, Socks4RefusesANameAndATargetThatIsDown) {
  ProxyServer proxy;
  ASSERT_TRUE(proxy.Start(ProxyServer::kDanteNoAuth)) << proxy.Error();
  {
    SocketOwner owner;
    owner.layer.SetProxy(PROXYTYPE_SOCKS4, "127.0.0.1", proxy.Port(), nullptr, nullptr);
    // A plain SOCKS4 request has room for an IPv4 address only, so a name fails inside Connect,
    // before the owner is asked to open a socket.
    EXPECT_EQ(owner.layer.Connect("localhost", htons(80)), 0);
    EXPECT_EQ(owner.code, PROXYERROR_CANTRESOLVEHOST);
    EXPECT_EQ(owner.connectCalls, 0);
  }
  {
    uint16_t down = morvex::test::FreeLoopbackPort();
    SocketOwner owner;
    owner.layer.SetProxy(PROXYTYPE_SOCKS4, "127.0.0.1", proxy.Port(), nullptr, nullptr);
    // Returns 1 because the proxy itself can be reached; the failure to reach the target shows
    // only in its answer, during Pump.
    ASSERT_EQ(owner.layer.Connect("127.0.0.1", htons(down)), 1);
    owner.Pump();
    EXPECT_EQ(owner.readyCalls, 0);
    EXPECT_EQ(owner.code, PROXYERROR_REQUESTFAILED);
  }
}

// ---- the scripted proxy: answers the real ones never give ----

struct ScriptedCase {
  // Selects the scripted proxy's behaviour and also becomes part of the test name.
  const char* mode;
  int type;
  const char* user;
  const char* password;
  const char* target;  // host text
  int expectCode;
  // Covers the handshake alone: the "data" sent later through the tunnel is not part of it.
  std::string expectSentHex;  // what the proxy must have received; empty: not checked
};

void PrintTo(const ScriptedCase& c, std::ostream* os) { *os << c.mode << " type " << c.type; }

class ScriptedProxy : public ::testing::TestWithParam<ScriptedCase> {};

TEST_P(ScriptedProxy, Answer) {
  const ScriptedCase& c = GetParam();
  ProxyServer proxy;
  ASSERT_TRUE(proxy.Start(ProxyServer::kScripted, c.mode)) << proxy.Error();
  SocketOwner owner;
  owner.layer.SetProxy(c.type, "127.0.0.1", proxy.Port(), c.user, c.password);
  // Expected to be 1 even for cases that fail, including the overlong names: those errors come up
  // during negotiation, not here.
  ASSERT_EQ(owner.layer.Connect(c.target, htons(8080)), 1);
  owner.Pump();
  if (c.expectCode == 0) {
    ASSERT_EQ(owner.events, 0) << "proxy error " << owner.code;
    ASSERT_EQ(owner.readyCalls, 1);
    EXPECT_EQ(owner.RoundTrip("data", 4), "data");
  } else {
    EXPECT_EQ(owner.readyCalls, 0);
    EXPECT_EQ(owner.events, 1);
    EXPECT_EQ(owner.code, c.expectCode);
    EXPECT_FALSE(owner.layer.IsNegotiating());
  }
  if (!c.expectSentHex.empty()) {
    owner.layer.Close();
    auto records = proxy.WaitForRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], c.expectSentHex);
  }
}

// 300 is above 255, the most a one-byte length can hold. The table below stores pointers into this
// string, so it must be defined first and stay unchanged.
const std::string kLongName(300, 'n');

// In the expected bytes 1f90 is port 8080 in network order. The SOCKS4A request starts with
// version 4 and command 1, connect, and a zero byte ends the name. The SOCKS5 record is three
// messages run together: 05020200 offers two methods, 2 (user name and password) and 0 (none);
// 010000 is the login block with both lengths zero; the rest asks for a connect to an IPv4
// address, where 0a000007 is 10.0.0.7.
const ScriptedCase kScriptedCases[] = {
    // SOCKS4A: address 0.0.0.1, empty user id, then the name.
    {"socks4a-ok", PROXYTYPE_SOCKS4A, nullptr, nullptr, "target.test", 0,
     "04011f90"
     "00000001"
     "00" +
         Hex("target.test") + "00"},
    {"socks5-name-split", PROXYTYPE_SOCKS5, nullptr, nullptr, "10.0.0.7", 0, ""},
    {"socks5-ipv6", PROXYTYPE_SOCKS5, nullptr, nullptr, "10.0.0.7", 0, ""},
    {"socks5-badtype", PROXYTYPE_SOCKS5, nullptr, nullptr, "10.0.0.7", PROXYERROR_REQUESTFAILED, ""},
    {"socks5-refuse", PROXYTYPE_SOCKS5, nullptr, nullptr, "10.0.0.7", PROXYERROR_REQUESTFAILED, ""},
    {"socks5-gssapi", PROXYTYPE_SOCKS5, nullptr, nullptr, "10.0.0.7", PROXYERROR_AUTHTYPEUNKNOWN, ""},
    {"socks5-auth-wrong", PROXYTYPE_SOCKS5, "u", "p", "10.0.0.7", PROXYERROR_AUTHFAILED, ""},
    // Empty credentials still get the block, with two zero lengths.
    {"socks5-auth-ok", PROXYTYPE_SOCKS5, nullptr, nullptr, "10.0.0.7", 0,
     "05020200"
     "010000"
     "05010001"
     "0a000007"
     "1f90"},
    // Fields longer than a one-byte length can say are refused, not cut.
    {"socks5-auth-ok", PROXYTYPE_SOCKS5, kLongName.c_str(), "p", "10.0.0.7", PROXYERROR_REQUESTFAILED, ""},
    {"socks5-auth-ok", PROXYTYPE_SOCKS5, "u", kLongName.c_str(), "10.0.0.7", PROXYERROR_REQUESTFAILED, ""},
    {"socks5-none-v4", PROXYTYPE_SOCKS5, nullptr, nullptr, kLongName.c_str(), PROXYERROR_REQUESTFAILED, ""},
    {"socks5-eof", PROXYTYPE_SOCKS5, nullptr, nullptr, "10.0.0.7", PROXYERROR_REQUESTFAILED, ""},
    {"http-407", PROXYTYPE_HTTP11, "u", "p", "10.0.0.7", PROXYERROR_REQUESTFAILED, ""},
    {"http-endless", PROXYTYPE_HTTP11, "u", "p", "10.0.0.7", PROXYERROR_REQUESTFAILED, ""},
    {"http-eof", PROXYTYPE_HTTP11, "u", "p", "10.0.0.7", PROXYERROR_REQUESTFAILED, ""},
    {"not-http", PROXYTYPE_HTTP11, "u", "p", "10.0.0.7", PROXYERROR_REQUESTFAILED, ""},
};

// Modes repeat in the table, so the index keeps the names unique, and hyphens are replaced because
// GoogleTest does not allow them. The eighth case becomes "7_socks5_auth_ok".
INSTANTIATE_TEST_SUITE_P(Scripted, ScriptedProxy, ::testing::ValuesIn(kScriptedCases), [](const auto& info) {
  std::string n = std::to_string(info.index) + "_" + info.param.mode;
  for (char& ch : n) {
    if (ch == '-') ch = '_';
  }
  return n;
});

// The layer must stop reading exactly at the end of the header. If it took in more, "EXTRA" would
// be lost to the handshake and ReadSome would come back short.
TEST(ScriptedProxyHttp, RequestCarriesCredentialsAndLeavesTunnelBytesUnread) {
  ProxyServer proxy;
  ASSERT_TRUE(proxy.Start(ProxyServer::kScripted, "http-ok-extra")) << proxy.Error();
  SocketOwner owner;
  owner.layer.SetProxy(PROXYTYPE_HTTP11, "127.0.0.1", proxy.Port(), nullptr, nullptr);
  ASSERT_EQ(owner.layer.Connect("server.test", htons(16000)), 1);
  owner.Pump();
  ASSERT_EQ(owner.readyCalls, 1) << "code " << owner.code;
  // The bytes right behind the answer's header belong to the tunnel.
  EXPECT_EQ(owner.ReadSome(5), "EXTRA");
  // Closed before the record is fetched, so the request is complete and nothing can follow it.
  owner.layer.Close();
  auto records = proxy.WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // Empty user name and password: the base64 form of a lone colon, in both headers.
  EXPECT_EQ(records[0], Hex("CONNECT server.test:16000 HTTP/1.1\r\nHost: server.test:16000\r\n"
                            "Authorization: Basic Og==\r\nProxy-Authorization: Basic Og==\r\n\r\n"));
}

// The layer still connects to the proxy and reports the bad type once negotiation starts. Without
// that event Pump would run to its 20-second deadline with code still 0.
TEST(ScriptedProxyTypes, UnknownTypeFailsInsteadOfHanging) {
  ProxyServer proxy;
  ASSERT_TRUE(proxy.Start(ProxyServer::kScripted, "socks5-none-v4")) << proxy.Error();
  SocketOwner owner;
  owner.layer.SetProxy(9, "127.0.0.1", proxy.Port(), nullptr, nullptr);
  ASSERT_EQ(owner.layer.Connect("10.0.0.7", htons(8080)), 1);
  owner.Pump();
  EXPECT_EQ(owner.readyCalls, 0);
  EXPECT_EQ(owner.code, PROXYERROR_REQUESTFAILED);
  EXPECT_FALSE(owner.layer.IsNegotiating());
}

// The inputs cover each remainder modulo 3: one byte left over gives "==", two give "=", none
// gives no padding. For ":" (0x3a) the bits split into 001110 and 100000, which are 14 and 32, or
// "O" and "g". Empty input gives empty output.
TEST(ProxyBase64, EncodesWithPadding) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""}, {":", "Og=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"morvex:s3cret", "bW9ydmV4OnMzY3JldA=="}};
  for (const auto& c : cases) EXPECT_EQ(ProxyBase64Encode(c.in), c.out) << c.in;
}

}  // namespace
