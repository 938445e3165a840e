#pragma once
// The engine's one shared UDP endpoint: it talks to the rendezvous server and receives what
// peers send it over UDP. The dispatcher thread only receives and classifies; a sender thread
// of its own sends everything, from two queues (server first, then peers).
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "hawser/socket_base.h"
#include "hawser/udp_reliable.h"
#include "platform/sync.h"

namespace hawser {

class CUdpChannel;

constexpr uint32_t kMaxDatagram = 1200;
constexpr uint32_t kLargestWholeMessage = 1032;  // longer peer messages need the reliable scheme
constexpr uint32_t kServerQueueLifeMs = 40000;

// An IPv4 socket address from an address and port in network order.
sockaddr_in UdpSockaddr(uint32_t address, uint16_t port);

// One outgoing datagram.
struct UdpDatagramRecord {
  sockaddr_in to{};
  uint32_t queued = 0;
  uint8_t data[kMaxDatagram];
  uint32_t length = 0;
};

// Records come from a process-wide pool made once, so that queuing needs no allocation.
class CDatagramPool {
 public:
  static constexpr size_t kInitialRecords = 1024;
  static CDatagramPool& Instance();
  std::unique_ptr<UdpDatagramRecord> Take();
  void Give(std::unique_ptr<UdpDatagramRecord> r);
  size_t FreeCount();

 private:
  CDatagramPool();
  std::mutex lock_;
  std::vector<std::unique_ptr<UdpDatagramRecord>> free_;
};

class CDatagramQueue {
 public:
  // More waiting datagrams than this means nothing is being sent: new ones are dropped.
  static constexpr size_t kLimit = 4096;
  bool Push(const uint8_t* data, uint32_t length, const sockaddr_in& to);
  // Sends records in order through `send` (0 sent, 1 would block, -1 failed) until the queue is
  // empty or a send would block; records `maxAgeMs` old at `now` (0: no limit) go unsent.
  // Returns true when a send would have blocked. One drain at a time: a drain that finds another
  // under way returns at once, and the one under way sends what was pushed meanwhile as well.
  template <typename F>
  bool Drain(F&& send, uint32_t maxAgeMs, uint32_t now);
  // Records not sent yet, the one a drain is sending included.
  size_t Size();
  void Clear();

 private:
  std::mutex lock_;
  std::deque<std::unique_ptr<UdpDatagramRecord>> records_;
  bool draining_ = false;
  bool sending_ = false;  // a drain holds a record taken from the queue
};

// What the channel hands on: datagrams (with their code: the rendezvous type, the peer-wire
// id, or 100 for a greeting) and its once-a-second turn for keeping the login.
class IChannelOwner {
 public:
  virtual ~IChannelOwner() = default;
  virtual void OnDatagram(int code, uint8_t* bytes, uint32_t length, const sockaddr_in& from,
                          CUdpChannel* channel) = 0;
  virtual void KeepLogin(CUdpChannel* channel) = 0;
  // A peer link went silent for kPeerLinkLifeMs and was dropped.
  virtual void OnPeerLinkExpired(const sockaddr_in&) {}
};

// One remote address the channel sends large messages to, one message per channel byte.
struct CUdpPeerLink {
  sockaddr_in to{};
  uint32_t lastActivity = 0;
  std::map<uint8_t, std::unique_ptr<CUdpMessage>> messages;
};

class CUdpChannel : public CSocketBase {
 public:
  static constexpr uint32_t kRtoMs = 4000;
  static constexpr uint32_t kBlockedWaitMs = 55;
  static constexpr uint32_t kStopWaitMs = 5000;
  static constexpr uint32_t kPumpWaitMs = 1;
  static constexpr uint32_t kPeerLinkLifeMs = 240000;

  // `server`: the rendezvous server's record; `bindPort` (host order) the local port, 0 for any.
  CUdpChannel(std::unique_ptr<CPeerRecord> server, CTaskBase* owner, IChannelOwner* sink, uint16_t bindPort);
  ~CUdpChannel() override;

  int OnRead() override;
  // Kept as the last server message, queued to the server.
  int Send(const uint8_t* bytes, uint32_t length, int toServer) override;
  // Queued to the server without being remembered.
  int Send(const uint8_t* bytes, uint32_t length) override;
  int Flush() override;
  void OnTimer() override;
  void OnConnected() override {}
  // Starts the sender thread.
  int Connect() override;
  int SelectEvents(const plat::WSAEVENT& event) override {
    return SelectWithMask(event, plat::FD_READ | plat::FD_WRITE);
  }
  int OnNetworkEvents(const plat::WSANETWORKEVENTS& events) override;

  // Whole messages up to 1032 bytes are queued (the length is returned); longer ones go through
  // the reliable scheme (0). -1 when it cannot be sent.
  int SendTo(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port);
  // An unfinished message on the same channel to the same address is abandoned.
  int SendReliable(uint32_t address, uint16_t port, const uint8_t* bytes, uint32_t length);
  int SendProbeTo(uint32_t address, uint16_t port);
  void StopSender();
  // Sorts one received datagram and hands it to the owner (public for the fuzz target).
  int Classify(uint8_t* bytes, uint32_t length, const sockaddr_in& from);
  uint16_t NextSequence() { return sequence_.fetch_add(1); }

  // The rendezvous server: where server messages go and whom replies must come from.
  void SetServer(uint32_t address, uint16_t port);
  bool IsServer(uint32_t address, uint16_t port) const;
  uint32_t ServerAddress() const { return uint32_t(server_.load() >> 16); }
  uint16_t ServerPort() const { return uint16_t(server_.load()); }
  uint16_t LocalPort() const { return localPort_; }

  // Login bookkeeping the rendezvous task keeps here.
  std::atomic<uint32_t> loginAttempts{0};
  std::atomic<uint32_t> lastLoginTick{0};
  std::atomic<uint32_t> lastServerAnswer{0};
  std::atomic<uint32_t> lastKeepAlive{0};

  size_t ServerQueueSize() { return serverQueue_.Size(); }
  size_t PeerQueueSize() { return peerQueue_.Size(); }
  size_t PeerLinkCount();
  // Fragments of large messages still waiting to go out to `address`:`port`.
  size_t FragmentsWaiting(uint32_t address, uint16_t port);
  // One pass of the reliable pump: at most one fragment of every message. True while
  // fragments wait; the sender thread runs it, tests may call it directly.
  bool PumpPass();
  // One pass of the sender thread: the server queue, the peer queue, then a pump pass. True
  // while reliable fragments wait. Tests without the thread call it directly.
  bool SenderLoop();

 private:
  // 0 sent (or dropped), 1 would block.
  int SendRecord(const UdpDatagramRecord& r);
  // 0 sent, 1 would block, -1 failed.
  int SendDatagram(const uint8_t* data, uint32_t length, const sockaddr_in& to);
  void OnReliableControl(const uint8_t* b, uint32_t n, const sockaddr_in& from);
  void RemovePeerLink(const sockaddr_in& from);
  void ExpirePeerLinks();
  sockaddr_in ServerSockaddr() const;

  IChannelOwner* sink_;
  CDatagramQueue serverQueue_, peerQueue_;
  std::mutex lastLock_;
  std::vector<uint8_t> lastServerMessage_;
  std::atomic<uint32_t> lastServerSend_{0};
  std::atomic<uint64_t> server_{0};  // address << 16 | port, both network order
  std::atomic<uint16_t> sequence_{0};
  std::atomic<bool> stop_{false};
  plat::HANDLE senderEvent_;
  plat::HANDLE sender_;
  std::atomic<plat::DWORD> senderId_{0};
  uint16_t localPort_ = 0;
  std::mutex linkLock_;
  std::map<uint64_t, std::unique_ptr<CUdpPeerLink>> links_;
};

template <typename F>
bool CDatagramQueue::Drain(F&& send, uint32_t maxAgeMs, uint32_t now) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Two drains would each send a record of their own, out of order, and one of them would
    // come back with the queue empty while the other's record is still unsent.
    if (draining_) return false;
    draining_ = true;
  }
  for (;;) {
    std::unique_ptr<UdpDatagramRecord> r;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (records_.empty()) {
        draining_ = sending_ = false;
        return false;
      }
      r = std::move(records_.front());
      records_.pop_front();
      sending_ = true;
    }
    const bool expired = maxAgeMs && now - r->queued >= maxAgeMs;
    if (!expired && send(*r) == 1) {
      std::lock_guard<std::mutex> g(lock_);
      records_.push_front(std::move(r));
      draining_ = sending_ = false;
      return true;
    }
    CDatagramPool::Instance().Give(std::move(r));
  }
}

}  // namespace hawser
