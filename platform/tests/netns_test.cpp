#include "testing/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/loopback.h"

namespace {

// 0 when a TCP socket could be bound to 127.0.0.1:port and listened on.
int ListenOnPort(uint16_t port) {
  int fd = morvex::test::BindLoopback(SOCK_STREAM, port);
  if (fd < 0) return 1;
  int r = listen(fd, 1) == 0 ? 0 : 2;
  close(fd);
  return r;
}

TEST(NetNamespace, FixedPortsAreFreeInsideOne) {
  // A port held out here does not stop the same port inside.
  uint16_t held = 0;
  int outside = morvex::test::ListenOnLoopback(&held, 1);
  ASSERT_GE(outside, 0);

  EXPECT_EQ(morvex::test::RunInNetNamespace([] { return ListenOnPort(80); }), 0);
  EXPECT_EQ(morvex::test::RunInNetNamespace([held] { return ListenOnPort(held); }), 0);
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
