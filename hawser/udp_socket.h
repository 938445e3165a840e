#pragma once
// One UDP link to one remote peer (or to the own tracker), owned by a download task: it opens
// the way through NATs, sends the greeting and requests, and puts together the large messages
// the peer's channel sends in fragments.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hawser/peer_wire.h"
#include "hawser/socket_base.h"
#include "hawser/udp_channel.h"
#include "hawser/udp_reliable.h"

namespace hawser {

// What starting towards a peer does, by the own NAT type and the peer's.
struct UdpStartPlan {
  bool probe = false, introduction = false, greeting = false;
  int result = 0;  // -1: the two cannot reach each other
};
UdpStartPlan PlanUdpStart(int ownNatType, int peerNatType);

class CUdpSocket : public CSocketBase {
 public:
  static constexpr uint32_t kRtoStartMs = 3000;
  static constexpr uint32_t kRtoLimitMs = 96000;
  static constexpr uint32_t kMissingListGapMs = 2000;
  static constexpr uint32_t kFlushLimit = 8196;

  CUdpSocket(std::unique_ptr<CPeerRecord> peer, CTaskBase* owner);
  ~CUdpSocket() override;

  int OnRead() override;
  // Remembered as the pending server (toServer) or peer message, re-sent until answered.
  int Send(const uint8_t* bytes, uint32_t length, int toServer) override;
  // Queued to the peer; a request or metainfo request is remembered like the greeting (see
  // below), everything else goes once.
  int Send(const uint8_t* bytes, uint32_t length) override;
  int Flush() override;
  // Closes the link once everything queued on it is sent, by whichever flush sends the last of
  // it: the dispatcher's may be sending a datagram this thread queued.
  void CloseOnceSent();
  void OnTimer() override;
  // Sends the greeting.
  void OnConnected() override;
  // Once both greetings are through: the greeting once more, unremembered. The peer answers a
  // greeting with its own and its bitfield; a download whose bitfield was lost asks this way.
  void GreetAgain();
  // Starts the way towards the peer (see PlanUdpStart).
  int Connect() override;
  int SelectEvents(const plat::WSAEVENT& event) override {
    return SelectWithMask(event, plat::FD_READ | plat::FD_WRITE | plat::FD_CLOSE);
  }
  int OnNetworkEvents(const plat::WSANETWORKEVENTS& events) override;
  // Re-sends the pending messages while an answer is awaited, doubling the time-out.
  void Resend();

  // Sorts one datagram from `from` (public for tests and the fuzz target): 1 handled, 0
  // ignored, -1 refused.
  int Classify(const uint8_t* bytes, uint32_t length, const sockaddr_in& from);
  uint32_t Rto() const { return rto_.load(); }
  uint16_t NextSequence() { return sequence_.fetch_add(1); }
  uint16_t LocalPort() const { return localPort_; }
  size_t QueueSize() { return queue_.Size(); }
  size_t Reassemblies();
  sockaddr_in Destination() const;

 private:
  struct Pending {
    std::vector<uint8_t> data;
    sockaddr_in to{};
    uint32_t resends = 0;
  };
  bool FromServer(const sockaddr_in& from) const;
  sockaddr_in ServerSockaddr() const;
  void OnFragment(const uint8_t* b, uint32_t n);
  void OnComplete(uint8_t channel);
  void MissingListPass();
  bool BuildGreeting(uint8_t (&g)[wire::kOwnGreetingSize]);
  // Queued to the peer without being remembered.
  int Queue(const uint8_t* bytes, uint32_t length);
  // The message being put together was given up: its request goes again.
  void AskAgain();

  CDatagramQueue queue_;
  std::mutex pendingLock_;
  Pending pendingServer_, pendingPeer_;
  Pending lastAsk_;  // the last request or metainfo request, for a message given up
  std::mutex reassemblyLock_;
  CUdpReassembly reassembly_;
  std::atomic<uint32_t> rto_{kRtoStartMs};
  std::atomic<uint16_t> sequence_{0};
  std::atomic<uint64_t> destination_{0};  // address << 16 | port, network order
  std::atomic<uint32_t> lastRememberedSend_{0}, lastMissingPass_{0};
  std::atomic<bool> closeOnceSent_{false};
  uint16_t localPort_ = 0;
};

}  // namespace hawser
