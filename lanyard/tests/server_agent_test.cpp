// The agent's reading of server frames: notices only from the current server and only when whole,
// the relay-direct count held to its attribute, relays unwrapped.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IMCommon/CommFrame.h"
#include "lanyard/ContactAddress.h"
#include "lanyard/Dispatcher.h"
#include "lanyard/ServerAgent.h"
#include "lanyard/SystemInfo.h"
#include "platform/socket.h"

namespace {

std::vector<unsigned char> Bytes(const CCommFrame& f) {
  uint32_t len = 0;
  const unsigned char* b = f.GetFrameBuffer(len);
  return std::vector<unsigned char>(b, b + len);
}

// The tests hand raw frames to the agent and judge it by how far the dispatcher's queue grows and
// by the shared system information. Both outlive a test, so they are reset before and after it,
// and counts are compared with an earlier reading.
class ServerAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CSystemInfo::Instance().Reset();
    CSystemInfo::Instance().SetServer(server_, port_);
    CFrameDispatcher::Instance().Stop();
  }
  void TearDown() override {
    CFrameDispatcher::Instance().Stop();
    CSystemInfo::Instance().Reset();
  }
  size_t Queued() { return CFrameDispatcher::Instance().QueuedCount(); }
  CServerAgent agent_{"10.0.0.1", 16000, true, nullptr};
  uint32_t server_ = plat::inet_addr("10.0.0.1");
  // In network order, as OnFrame takes it, while the agent's constructor gets 16000 in host order.
  uint16_t port_ = htons(16000);
};

// The refused frames come first because an accepted notice stops the agent for good within this
// test. A matching address with a wrong port is refused just like a wrong address.
TEST_F(ServerAgentTest, NoticeCountsOnlyFromTheCurrentServerAndOnlyWhole) {
  CCommFrame notice(351, 1);
  notice.AddU8Attribute(2013, 1);
  auto bytes = Bytes(notice);
  struct Case {
    const char* what;
    uint32_t addr;
    uint16_t port;
  };
  for (Case c :
       {Case{"other address", plat::inet_addr("10.0.0.2"), port_}, Case{"other port", server_, htons(80)}}) {
    size_t before = Queued();
    EXPECT_EQ(agent_.OnFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), c.addr, c.port), 0) << c.what;
    EXPECT_EQ(Queued(), before) << c.what;
    EXPECT_FALSE(agent_.Stopped()) << c.what;
  }
  // A header that claims more than arrived is dropped before any attribute is read.
  auto cut = bytes;
  // Byte 9 belongs to the length in the header. With 200 there the frame claims more than was
  // received, even though it comes from the right server.
  cut[9] = 200;
  size_t before = Queued();
  agent_.OnFrame(cut.data(), static_cast<uint32_t>(cut.size()), server_, port_);
  EXPECT_EQ(Queued(), before);
  EXPECT_FALSE(agent_.Stopped());
  // From the server while contacted: 2501 (600), 2502, and the notice itself.
  CSystemInfo::Instance().SetContacted(true);
  before = Queued();
  EXPECT_GT(agent_.OnFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), server_, port_), 0);
  EXPECT_TRUE(agent_.Stopped());
  EXPECT_EQ(Queued(), before + 3);
}

TEST_F(ServerAgentTest, RelayDirectCountNeverReadsPastItsAttribute) {
  CCommFrame reply(103, 2);
  std::string ca =
      lanyard::EncodeContactAddress(plat::inet_addr("192.168.1.5"), plat::inet_addr("1.2.3.4"), htons(80));
  reply.AddAttribute(219, ca.data(), static_cast<uint32_t>(ca.size()));
  // The count is little-endian, 0x000003E8 = 1000, but the 8 bytes after it hold two addresses of
  // 4 bytes. The agent must take those two and stop at the end of the attribute.
  unsigned char list[4 + 8] = {0xE8, 0x03, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};  // says 1000, holds 2
  reply.AddAttribute(2004, list, sizeof list);
  auto bytes = Bytes(reply);
  agent_.OnFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), server_, port_);
  EXPECT_EQ(agent_.RelayDirect(),
            (std::vector<uint32_t>{plat::inet_addr("10.0.0.1"), plat::inet_addr("10.0.0.2")}));
  // The same reply also marks the server as contacted and stores the mapped address and port from
  // attribute 219.
  EXPECT_TRUE(CSystemInfo::Instance().IsContacted());
  uint32_t a = 0;
  uint16_t p = 0;
  CSystemInfo::Instance().GetMapAddr(a, p);
  EXPECT_EQ(a, plat::inet_addr("1.2.3.4"));
  EXPECT_EQ(p, htons(80));
  EXPECT_TRUE(CSystemInfo::Instance().GetLocation().natFlag);
}

TEST_F(ServerAgentTest, RelayedFrameIsDispatchedAsItsInnerFrame) {
  CCommFrame inner(310, 9);
  inner.AddAttribute(104, "peer", 4);
  auto in = Bytes(inner);
  CCommFrame relay(104, 3);
  relay.AddAttribute(215, in.data(), static_cast<uint32_t>(in.size()));
  auto bytes = Bytes(relay);
  size_t before = Queued();
  agent_.OnFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), server_, port_);
  // One entry more, not two: the carried frame is queued and the relay frame around it is not.
  EXPECT_EQ(Queued(), before + 1);
  // A carried frame whose length lies is not passed on.
  in[9] = static_cast<unsigned char>(in[9] + 5);
  CCommFrame bad(104, 4);
  bad.AddAttribute(215, in.data(), static_cast<uint32_t>(in.size()));
  bytes = Bytes(bad);
  agent_.OnFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), server_, port_);
  EXPECT_EQ(Queued(), before + 1);
}

}  // namespace
