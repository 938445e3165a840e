/*
 * Checks a Winsock-style layer over the system's sockets: connecting, transfer, select and its
 * sets, socket identity, address text, name lookup and error translation. The socket tests stay on
 * loopback, where a listener or a second datagram socket plays the other end. A failing call
 * returns SOCKET_ERROR and leaves its code in WSAGetLastError, so the code is read before the next
 * call can replace it. Non-blocking connects may end at once or later, and the tests accept both.
 * The clock and the resolver are shared state that a test replaces for its own duration.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "testing/virtual_clock.h"

namespace {

using namespace plat;

// A listening loopback socket on a free port.
struct Listener {
  SOCKET s = INVALID_SOCKET;
  uint16_t port = 0;
  // The order matters: the system chooses the port during bind, so it can be read back only
  // afterwards.
  Listener() {
    s = plat::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = morvex::test::LoopbackAddress(0);
    EXPECT_EQ(plat::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(plat::listen(s, 16), 0);
    port = morvex::test::LocalPort(s);
  }
  ~Listener() { plat::closesocket(s); }
};

SOCKET NonBlockingTcp() {
  SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
  u_long on = 1;
  EXPECT_EQ(plat::ioctlsocket(s, FIONBIO_CMD, &on), 0);
  return s;
}

// True only when select reports exactly this socket; a time-out and an error both give false.
bool WaitWritable(SOCKET s, long ms) {
  FdSet w;
  FdSetAdd(s, &w);
  // Splits milliseconds into seconds and microseconds: 1250 becomes 1 second and 250000
  // microseconds.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  // Winsock's select ignores its first argument, so 0 is passed instead of a highest descriptor.
  return plat::select(0, nullptr, &w, nullptr, &tv) == 1 && FdIsSet(s, &w);
}

TEST(Sockets, NonBlockingConnectIsWouldBlockThenEstablished) {
  Listener l;
  SOCKET c = NonBlockingTcp();
  sockaddr_in a = morvex::test::LoopbackAddress(l.port);
  int rc = plat::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A loopback connect may succeed at once, so a result of 0 is fine too; only a failure has to be
  // WSAEWOULDBLOCK.
  if (rc == SOCKET_ERROR) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  }
  ASSERT_TRUE(WaitWritable(c, 5000));
  // Writable means just that the connect has ended, so success has to be asked for separately.
  EXPECT_EQ(ConnectResult(c), 0);
  plat::closesocket(c);
}

TEST(Sockets, RefusedConnectIsWritableButReportsTheError) {
  const uint16_t deadPort = morvex::test::FreeLoopbackPort();  // nothing listens there
  SOCKET c = NonBlockingTcp();
  sockaddr_in a = morvex::test::LoopbackAddress(deadPort);
  int rc = plat::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
    ASSERT_TRUE(WaitWritable(c, 5000));  // Linux marks the failed connect writable
    EXPECT_EQ(ConnectResult(c), WSAECONNREFUSED);
  } else {
    // The refusal may also be known before connect returns, and then the code comes from the call
    // itself.
    EXPECT_EQ(rc, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  }
  plat::closesocket(c);
}

// Reads a failed connect through the plain socket option, where the system's errno value must
// arrive translated. A refusal on the spot leaves nothing pending to read, so that case is passed
// over.
TEST(Sockets, SoErrorReadsBackAsWsaCode) {
  const uint16_t deadPort = morvex::test::FreeLoopbackPort();  // nothing listens there
  SOCKET c = NonBlockingTcp();
  sockaddr_in a = morvex::test::LoopbackAddress(deadPort);
  if (plat::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == SOCKET_ERROR &&
      WSAGetLastError() == WSAEWOULDBLOCK) {
    ASSERT_TRUE(WaitWritable(c, 5000));
    // Starts at a value that is no valid code, so an option that was never written cannot pass.
    int err = -1;
    socklen_t len = sizeof err;
    ASSERT_EQ(plat::getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, WSAECONNREFUSED);
  }
  plat::closesocket(c);
}

// On Linux, writing to a connection closed by its peer raises SIGPIPE, which ends the process by
// default. The layer must turn this into an ordinary error.
TEST(Sockets, SendToAClosedPeerFailsWithoutSigpipe) {
  Listener l;
  SOCKET c = plat::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = morvex::test::LoopbackAddress(l.port);
  ASSERT_EQ(plat::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SOCKET peer = plat::accept(l.s, nullptr, nullptr);
  ASSERT_NE(peer, INVALID_SOCKET);
  plat::closesocket(peer);
  std::vector<char> chunk(65536, 'x');
  int rc = 0;
  // The first sends may succeed because the peer's reset has not arrived yet, so sending goes on
  // for up to 100 chunks until one fails.
  for (int i = 0; i < 100 && rc != SOCKET_ERROR; ++i)
    rc = plat::send(c, chunk.data(), static_cast<int>(chunk.size()), 0);
  EXPECT_EQ(rc, SOCKET_ERROR);  // and the process is still here
  // Linux may report EPIPE or ECONNRESET here; both map to this one code, as the ErrnoMapping test
  // checks.
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  plat::closesocket(c);
}

TEST(Sockets, ReceiveWithoutDataIsWouldBlockAndPeerCloseIsZero) {
  Listener l;
  SOCKET c = plat::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = morvex::test::LoopbackAddress(l.port);
  ASSERT_EQ(plat::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SOCKET peer = plat::accept(l.s, nullptr, nullptr);
  u_long on = 1;
  plat::ioctlsocket(c, FIONBIO_CMD, &on);
  char buf[8];
  // The peer has sent nothing yet, and c is non-blocking, so the call must fail at once.
  EXPECT_EQ(plat::recv(c, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(plat::send(peer, "hi", 2, 0), 2);
  // Closing after the send does not drop the two bytes: they are delivered first, and the end of
  // the stream follows.
  plat::closesocket(peer);
  FdSet r;
  FdSetAdd(c, &r);
  timeval tv{5, 0};
  // Waits for the bytes to arrive, since the receive below would not wait for them.
  ASSERT_EQ(plat::select(0, &r, nullptr, nullptr, &tv), 1);
  u_long ready = 0;
  EXPECT_EQ(plat::ioctlsocket(c, FIONREAD_CMD, &ready), 0);
  // Counting the waiting bytes does not consume them, so the next receive still gets both.
  EXPECT_EQ(ready, 2u);
  EXPECT_EQ(plat::recv(c, buf, sizeof buf, 0), 2);
  EXPECT_EQ(plat::recv(c, buf, sizeof buf, 0), 0);
  plat::closesocket(c);
}

TEST(Sockets, SelectSetsHoldSixtyFourAndReportOnlyReadySockets) {
  FdSet set;
  // Sets hold plain numbers, so no open sockets are needed. Of 1000 to 1069 the first 64 fit, up
  // to 1063, and the last six are dropped.
  for (int i = 0; i < 70; ++i) FdSetAdd(1000 + i, &set);
  EXPECT_EQ(set.fd_count, kFdSetSize);
  FdSetAdd(1000, &set);
  EXPECT_EQ(set.fd_count, kFdSetSize);  // no duplicates
  FdClear(1000, &set);
  EXPECT_FALSE(FdIsSet(1000, &set));
  // 1063 was the last number that fitted, and it must survive the removal of the first.
  EXPECT_TRUE(FdIsSet(1063, &set));

  // Two datagram sockets, one with data waiting.
  SOCKET a = plat::socket(AF_INET, SOCK_DGRAM, 0), b = plat::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = morvex::test::LoopbackAddress(0);
  plat::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // Replaces port 0 in addr with the port the system chose, so that b has somewhere to send.
  plat::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(plat::sendto(b, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 1);
  FdSet r;
  FdSetAdd(a, &r);
  FdSetAdd(b, &r);
  timeval tv{5, 0};
  // Both sockets go in, but select leaves only the ready ones in the set and returns their number.
  EXPECT_EQ(plat::select(0, &r, nullptr, nullptr, &tv), 1);
  EXPECT_TRUE(FdIsSet(a, &r));
  EXPECT_FALSE(FdIsSet(b, &r));

  // Nothing ready: 0 after the time-out.
  char c;
  // Takes the datagram, so that a has nothing to report in the next select.
  plat::recv(a, &c, 1, 0);
  FdSet r2;
  FdSetAdd(a, &r2);
  timeval zero{0, 0};
  EXPECT_EQ(plat::select(0, &r2, nullptr, nullptr, &zero), 0);
  EXPECT_EQ(r2.fd_count, 0u);

  // A closed socket in a set is an error, not a hang; empty sets are invalid.
  plat::closesocket(b);
  FdSet r3;
  FdSetAdd(b, &r3);
  EXPECT_EQ(plat::select(0, &r3, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  FdSet empty;
  EXPECT_EQ(plat::select(0, &empty, nullptr, nullptr, &zero), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  plat::closesocket(a);
}

// A select of 500 ms runs on a second thread while this one moves the clock by hand, so the exact
// millisecond at which it ends can be checked.
TEST(Sockets, SelectTimeOutFollowsTheVirtualClock) {
  morvex::test::VirtualClockGuard clock;
  SOCKET a = plat::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = morvex::test::LoopbackAddress(0);
  plat::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // select returns -1, 0 or a count, so -2 can only mean that it has not returned yet.
  std::atomic<int> result{-2};
  std::thread waiter([&] {
    FdSet r;
    FdSetAdd(a, &r);
    timeval tv{0, 500000};
    result = plat::select(0, &r, nullptr, nullptr, &tv);
  });
  // The clock may move only after the waiter has registered. Advancing earlier would shift its
  // deadline, which is counted from the moment the wait starts.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  uint64_t deadline = 0;
  ASSERT_TRUE(plat::VirtualClock::NextDeadline(&deadline));
  EXPECT_EQ(deadline, clock.Now() + 500);
  EXPECT_EQ(result.load(), -2);  // still waiting: real time alone does not end it
  // 499 ms leaves the wait one short of its deadline; the single step below reaches 500 and ends
  // it with 0.
  clock.Advance(499);
  EXPECT_EQ(result.load(), -2);
  clock.Advance(1);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  plat::closesocket(a);
}

// The system's fd_set covers descriptors below 1024 on Linux. Using number 1500 shows that this
// select is not bound by that limit.
TEST(Sockets, SelectWorksAboveTheDescriptorSetLimit) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // A process may raise its soft limit only up to the hard one, so the limit stays as it is when
  // 2048 is out of reach.
  if (lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
    lim.rlim_cur = 2048;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  // Descriptors count from 0, so number 1500 needs a limit of at least 1501.
  ASSERT_GE(lim.rlim_cur, 1501u) << "descriptor limit too low for this check";
  SOCKET a = plat::socket(AF_INET, SOCK_DGRAM, 0);
  // Gives the socket a second descriptor with the wanted number; the first is then closed, leaving
  // 1500 as the only one.
  ASSERT_EQ(dup2(a, 1500), 1500);
  ::close(a);
  sockaddr_in addr = morvex::test::LoopbackAddress(0);
  plat::bind(1500, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  plat::getsockname(1500, reinterpret_cast<sockaddr*>(&addr), &len);
  SOCKET b = plat::socket(AF_INET, SOCK_DGRAM, 0);
  plat::sendto(b, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  FdSet r;
  FdSetAdd(1500, &r);
  timeval tv{5, 0};
  EXPECT_EQ(plat::select(0, &r, nullptr, nullptr, &tv), 1);
  ::close(1500);
  plat::closesocket(b);
}

// A socket number alone cannot tell an old connection from a new one. The identity can: it is 0
// for a closed socket and differs for each of the two sockets that share the number here.
TEST(Sockets, IdentityChangesWhenTheNumberIsReused) {
  SOCKET a = plat::socket(AF_INET, SOCK_STREAM, 0);
  uint64_t idA = SocketIdentity(a);
  EXPECT_NE(idA, 0u);
  plat::closesocket(a);
  EXPECT_EQ(SocketIdentity(a), 0u);
  SOCKET b = plat::socket(AF_INET, SOCK_STREAM, 0);
  // Asserted because the comparison below shows something only if the number really was reused.
  ASSERT_EQ(b, a);  // the lowest free number comes back
  EXPECT_NE(SocketIdentity(b), 0u);
  EXPECT_NE(SocketIdentity(b), idA);
  plat::closesocket(b);
  EXPECT_EQ(plat::closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// The system's inet_aton also takes short forms, reading 1.2.3 as 1.2.0.3. Here four parts are
// required, and a trailing space, an empty part or a four-digit part is refused.
TEST(Addresses, DottedTextParsesStrictly) {
  struct Case {
    const char* text;
    const char* back;  // null: not an address
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"},  {"10.20.30.255", "10.20.30.255"},
               {"256.0.0.1", nullptr},     {"1.2.3", nullptr},      {"1.2.3.4.5", nullptr},
               {"1.2.3.4 ", nullptr},      {"a.b.c.d", nullptr},    {"", nullptr},
               {"1..2.3", nullptr},        {"0001.2.3.4", nullptr}, {"example.com", nullptr}};
  for (const auto& c : cases) {
    uint32_t a = plat::inet_addr(c.text);
    if (c.back) {
      EXPECT_EQ(Ipv4ToText(a), c.back) << c.text;
      in_addr in{a};
      EXPECT_STREQ(plat::inet_ntoa(in), c.back);
    } else {
      EXPECT_EQ(a, INADDR_NONE_VALUE) << c.text;
    }
  }
  EXPECT_EQ(plat::inet_addr(nullptr), INADDR_NONE_VALUE);
}

TEST(Addresses, ResolverIsReplaceable) {
  int calls = 0;
  // The function holds a reference to calls, a local variable, so it must be replaced before the
  // test ends.
  SetResolver([&](const std::string& host, uint32_t* out) {
    ++calls;
    if (host == "server.test") {
      *out = plat::inet_addr("10.1.2.3");
      return 0;
    }
    // An exception from a resolver must reach the caller as an error code, not escape from the
    // lookup.
    if (host == "throws.test") throw std::runtime_error("boom");
    return WSAHOST_NOT_FOUND;
  });
  uint32_t a = 0;
  EXPECT_EQ(ResolveIpv4("server.test", &a), 0);
  EXPECT_EQ(Ipv4ToText(a), "10.1.2.3");
  EXPECT_EQ(ResolveIpv4("127.0.0.9", &a), 0);  // dotted text never reaches the resolver
  EXPECT_EQ(Ipv4ToText(a), "127.0.0.9");
  // This valid address has the same bits as INADDR_NONE, so the lookup must not take it for a
  // parse failure.
  EXPECT_EQ(ResolveIpv4("255.255.255.255", &a), 0);
  EXPECT_EQ(a, 0xFFFFFFFFu);
  // Of the three lookups so far, only server.test reached the resolver.
  EXPECT_EQ(calls, 1);
  // A marker value: a failed lookup must leave the output as it was.
  a = 7;
  EXPECT_EQ(ResolveIpv4("nowhere.test", &a), WSAHOST_NOT_FOUND);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_NE(ResolveIpv4("throws.test", &a), 0);
  EXPECT_NE(ResolveIpv4("", &a), 0);
  EXPECT_NE(ResolveIpv4(nullptr, &a), 0);
  // Every address of a name: a test's resolver and a dotted text have one.
  std::vector<uint32_t> all = {1, 2};
  EXPECT_EQ(ResolveIpv4All("server.test", &all), 0);
  EXPECT_EQ(all, std::vector<uint32_t>{plat::inet_addr("10.1.2.3")});
  EXPECT_EQ(ResolveIpv4All("127.0.0.9", &all), 0);
  EXPECT_EQ(all, std::vector<uint32_t>{plat::inet_addr("127.0.0.9")});
  EXPECT_EQ(ResolveIpv4All("nowhere.test", &all), WSAHOST_NOT_FOUND);
  // Unlike the single lookup, a failed one does not keep the old output: the list is emptied.
  EXPECT_TRUE(all.empty());
  EXPECT_NE(ResolveIpv4All("", &all), 0);
  EXPECT_NE(ResolveIpv4All("server.test", nullptr), 0);
  SetResolver({});
  EXPECT_EQ(ResolveIpv4("localhost", &a), 0);  // the system's, for a local name only
  // rfind with position 0 tests for a prefix, so any address in 127.x.x.x passes.
  EXPECT_EQ(Ipv4ToText(a).rfind("127.", 0), 0u);
  ASSERT_EQ(ResolveIpv4All("localhost", &all), 0);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), a);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(Ipv4ToText(all[i]).rfind("127.", 0), 0u);
    // Compares each address with those before it, so a duplicate anywhere in the list fails.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(all[i], all[j]);
  }
}

// Several errno values may share one code, as EAGAIN and EINPROGRESS do. A value without a
// mapping, such as 12345, becomes WSAEINVAL, while 0 stays 0.
TEST(Addresses, ErrnoMapping) {
  struct Case {
    int err, wsa;
  } cases[] = {{0, 0},
               {EAGAIN, WSAEWOULDBLOCK},
               {EINPROGRESS, WSAEWOULDBLOCK},
               {ECONNREFUSED, WSAECONNREFUSED},
               {ECONNRESET, WSAECONNRESET},
               {EPIPE, WSAECONNRESET},
               {EBADF, WSAENOTSOCK},
               {EADDRINUSE, WSAEADDRINUSE},
               {ETIMEDOUT, WSAETIMEDOUT},
               {ENOTCONN, WSAENOTCONN},
               {EMSGSIZE, WSAEMSGSIZE},
               {12345, WSAEINVAL}};
  for (const auto& c : cases) EXPECT_EQ(WsaErrorFromErrno(c.err), c.wsa) << c.err;
}

}  // namespace
