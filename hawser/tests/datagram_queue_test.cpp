// The outgoing datagram queue of a UDP link or the shared channel: two threads flush one link
// (the dispatcher and a task), and the one that finds the queue empty must not take a datagram
// the other is still sending for sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "hawser/udp_channel.h"

namespace hawser {
namespace {

TEST(DatagramQueue, ADrainUnderWayKeepsWhatItHoldsCountedAndSendsWhatCameMeanwhile) {
  CDatagramQueue queue;
  const sockaddr_in to = UdpSockaddr(inet_addr("127.0.0.1"), htons(9));
  const uint8_t first[] = {1}, second[] = {2}, third[] = {3};
  ASSERT_TRUE(queue.Push(first, 1, to));

  std::promise<void> taken, release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<uint8_t> sent;
  std::thread sender([&] {
    queue.Drain(
        [&](const UdpDatagramRecord& r) {
          if (r.data[0] == 1) {
            taken.set_value();
            released.wait();
          }
          sent.push_back(r.data[0]);
          return 0;
        },
        0, 0);
  });
  taken.get_future().wait();
  EXPECT_EQ(queue.Size(), 1u) << "the datagram being sent is not sent yet";
  EXPECT_TRUE(queue.Push(second, 1, to));
  int sentHere = 0;
  EXPECT_FALSE(queue.Drain(
      [&](const UdpDatagramRecord&) {
        ++sentHere;
        return 0;
      },
      0, 0));
  EXPECT_EQ(sentHere, 0) << "a second drain would send out of order";
  EXPECT_EQ(queue.Size(), 2u);
  release.set_value();
  sender.join();
  EXPECT_EQ(sent, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(queue.Size(), 0u);

  // A drain stopped by a send that would block leaves the datagram to the next drain.
  ASSERT_TRUE(queue.Push(third, 1, to));
  EXPECT_TRUE(queue.Drain([](const UdpDatagramRecord&) { return 1; }, 0, 0));
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_FALSE(queue.Drain(
      [&](const UdpDatagramRecord& r) {
        sent.push_back(r.data[0]);
        return 0;
      },
      0, 0));
  EXPECT_EQ(sent.back(), 3);
  EXPECT_EQ(queue.Size(), 0u);
}

}  // namespace
}  // namespace hawser
