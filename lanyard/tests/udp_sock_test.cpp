// The layer's own UDP socket: whole frames reach the dispatcher, bad datagrams are dropped alone,
// and a taken port moves to the next one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/Dispatcher.h"
#include "lanyard/SystemInfo.h"
#include "lanyard/UDPSock.h"
#include "platform/socket.h"

namespace {

// Sends one datagram to the loopback address from a fresh unbound socket. The port is already in
// network byte order, as BoundPort() returns it, so it goes into the address unconverted.
void SendTo(uint16_t portNet, const std::vector<unsigned char>& b) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = portNet;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(s);
}

TEST(UdpSock, BadDatagramsAreDroppedAloneAndATakenPortMovesOn) {
  // Dispatcher and system info are singletons that outlive a test, so both are cleared here and
  // again at the end.
  CFrameDispatcher::Instance().Stop();
  CSystemInfo::Instance().Reset();
  // A free port, taken by someone else, so that the socket has to move on.
  int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  // The address holds port 0, so the kernel picks a free port; getsockname then reads back which
  // one.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  CSystemInfo::Instance().SetLocalUdpPort(htons(static_cast<uint16_t>(ntohs(a.sin_port))));

  CUDPSock sock(nullptr);
  ASSERT_TRUE(sock.Init(ntohs(a.sin_port)));
  // A second Init on a socket that is already open is refused, and the bound port stays one above
  // the blocked one.
  EXPECT_FALSE(sock.Init(ntohs(a.sin_port)));
  EXPECT_EQ(ntohs(sock.BoundPort()), ntohs(a.sin_port) + 1);

  CCommFrame f(1003, 5);
  f.AddU32Attribute(100, 0);
  uint32_t flen = 0;
  const unsigned char* fb = f.GetFrameBuffer(flen);
  std::vector<unsigned char> good(fb, fb + flen);
  std::vector<unsigned char> longer = good;
  // Byte 9 grows by 20 while the vector keeps its real size, so this datagram has fewer bytes than
  // it announces.
  longer[9] = static_cast<unsigned char>(longer[9] + 20);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    int expect;
  };
  std::vector<Case> cases = {{"short", {1, 2, 3}, 0},
                             {"announces more", longer, 0},
                             {"whole frame", good, static_cast<int>(good.size())}};
  for (const Case& c : cases) {
    size_t before = CFrameDispatcher::Instance().QueuedCount();
    SendTo(sock.BoundPort(), c.bytes);
    int r = 0;
    // A good frame gets up to 1000 tries with a pause of 1 ms between them, about a second at
    // least. A bad one leaves after the first 0, since 0 stands both for nothing read and for
    // dropped.
    for (int i = 0; i < 1000 && r == 0; ++i) {
      r = sock.handle_input(sock.Handle());
      if (r == 0 && c.expect == 0) break;
      if (r == 0) usleep(1000);
    }
    // Let a dropped datagram be read before the next case.
    if (c.expect == 0) {
      // Without these further reads a late bad datagram could still be waiting and be taken for
      // the next case's frame.
      for (int i = 0; i < 50; ++i) {
        usleep(1000);
        sock.handle_input(sock.Handle());
      }
    }
    EXPECT_EQ(r, c.expect) << c.what;
    EXPECT_EQ(CFrameDispatcher::Instance().QueuedCount(), before + (c.expect > 0 ? 1 : 0)) << c.what;
  }
  // A handle that is not the socket's own gives -1, distinct from the 0 of a dropped datagram.
  EXPECT_EQ(sock.handle_input(sock.Handle() + 1000), -1);
  sock.ShutDown();
  EXPECT_EQ(sock.Handle(), plat::INVALID_SOCKET);
  ::close(blocker);
  CFrameDispatcher::Instance().Stop();
  CSystemInfo::Instance().Reset();
}

}  // namespace
