// The announce against a real tracker: opentracker on its own loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "hawser/engine_utils.h"
#include "hawser/tcp_connections.h"
#include "hawser/tests/connection_fixture.h"
#include "hawser/tests/files_fixture.h"
#include "hawser/tests/interop/opentracker.h"
#include "hawser/tests/test_folder.h"
#include "hawser/tracker_announce.h"
#include "testing/poll_until.h"
#include "testing/proxy_servers.h"
#include "testing/temp_folder.h"

namespace hawser {
namespace {

using test::RecordingTask;
using test::WaitReady;

constexpr const char* kTrackerAddress = "127.0.0.3";

// One announce of the engine listening on `listenPort`; the reply body handed to the task.
std::string Announce(uint16_t trackerPort, uint16_t listenPort) {
  const uint16_t saved = Engine().listenPort.exchange(listenPort);
  RecordingTask owner(0x2F);
  auto conn = std::make_shared<CAnnounceConnection>(
      std::make_unique<CPeerRecord>(inet_addr(kTrackerAddress), htons(trackerPort), 0,
                                    reinterpret_cast<const uint8_t*>("BT00001-000000000000")),
      &owner);
  EXPECT_EQ(conn->Connect(), 0);
  EXPECT_TRUE(WaitReady(conn->Socket(), POLLOUT));
  conn->OnConnected();
  EXPECT_GT(conn->FlushSend(false), 0);
  // HTTP/1.0: the tracker closes after its reply.
  while (WaitReady(conn->Socket(), POLLIN, 10000) && conn->OnRead() == 0) {
  }
  Engine().listenPort = saved;
  conn->CloseQuietly();
  return owner.Joined(kMsgAnnouncePeers);
}

std::set<uint16_t> Ports(const std::string& body) {
  std::set<uint16_t> ports;
  announce::CompactPeers(reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                         [&](uint32_t a, uint16_t p) {
                           EXPECT_EQ(ntohl(a) >> 24, 127u);
                           ports.insert(ntohs(p));
                         });
  return ports;
}

TEST(TrackerAnnounceInteropTest, OpentrackerNamesTheEarlierPeer) {
  test::TempDir dir;
  std::string hash;
  for (int i = 0; i < 20; ++i) hash += "2f";
  test::Opentracker tracker;
  ASSERT_TRUE(tracker.Start(dir.path(), kTrackerAddress, {hash}))
      << "opentracker is not installed or did not listen";
  const uint16_t port = tracker.Port();

  // The tracker reads its list on a thread of its own, a moment after it listens.
  ASSERT_TRUE(morvex::test::PollUntil([&] {
    return Announce(port, 7001).find("5:peers") != std::string::npos;
  })) << Announce(port, 7001);
  const std::string body = Announce(port, 7002);
  std::string named;
  for (uint16_t p : Ports(body)) named += std::to_string(p) + " ";
  EXPECT_TRUE(Ports(body).count(7001))
      << "the first announce's peer is not named to the second: " << named << " in " << body;
}

}  // namespace
}  // namespace hawser
