#include "testing/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// 0 when a TCP socket could be bound to 127.0.0.1:port and listened on.
int BindLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0) ? 0 : 2;
  close(fd);
  return r;
}

TEST(NetNamespace, FixedPortsAreFreeInsideOne) {
  // A port held out here does not stop the same port inside.
  int outside = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(outside, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(outside, 1), 0);
  socklen_t len = sizeof a;
  getsockname(outside, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t held = ntohs(a.sin_port);

  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return BindLoopback(80); }), 0);
  EXPECT_EQ(morvex::test::RunInNetNamespace([held] { return BindLoopback(held); }), 0);
  close(outside);
}

TEST(NetNamespace, ScriptRunsAProgramThatBindsPort80) {
  EXPECT_EQ(morvex::test::RunCommandInNetNamespace(
                {"/usr/bin/python3", "-c",
                 "import socket\n"
                 "s = socket.socket(); s.bind(('127.0.0.1', 80)); s.listen()\n"
                 "c = socket.create_connection(('127.0.0.1', 80)); c.close()\n"}),
            0);
  EXPECT_EQ(morvex::test::RunCommandInNetNamespace({"/bin/sh", "-c", "exit 3"}), 3);
}

}  // namespace
