#pragma once
// The task that owns the login to the operator's rendezvous server: it logs in over the shared
// UDP channel, keeps the login with keep-alives, follows redirects, reports the engine online,
// acts on connect orders and sends what other tasks ask it to send to the server.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hawser/task_base.h"
#include "hawser/task_manager.h"
#include "hawser/udp_channel.h"
#include "hawser/udp_serving.h"

namespace hawser {

class CRendezvousTask : public CTaskBase, public IRendezvousLink, public IChannelOwner {
 public:
  static constexpr uint32_t kDefaultIntervalS = 40;
  static constexpr uint32_t kLoginResendMs = 10000;
  static constexpr uint32_t kSilentIntervals = 3;

  explicit CRendezvousTask(CTaskMgr& mgr);
  ~CRendezvousTask() override;

  int Start() override;
  void Stop() override;
  void Shutdown() override { Stop(); }
  uint32_t KeepAliveInterval() override { return interval_.load() * 1000; }
  int OnMessage(int, const uint8_t*, uint32_t, CSocketBase*, int) override { return 0; }

  void Login(uint8_t reason);
  void SecureLogin(uint8_t reason);
  // Sends a share list; returns its sequence number (word 2), which the reply names.
  uint16_t SendShareList(const std::vector<const uint8_t*>& hashes);
  // A server message (types of the rendezvous protocol) from `from`; `bytes` may be unscrambled
  // in place.
  void OnRendezvousMessage(uint16_t type, uint8_t* bytes, uint32_t length, const sockaddr_in& from);

  // ---- IChannelOwner ----
  void OnDatagram(int code, uint8_t* bytes, uint32_t length, const sockaddr_in& from,
                  CUdpChannel* channel) override;
  // Once a second from the channel: keep-alives, the offline rule, login re-sends; idle peers
  // served over UDP are forgotten.
  void KeepLogin(CUdpChannel* channel) override;
  void OnPeerLinkExpired(const sockaddr_in& address) override;

  // ---- IRendezvousLink ----
  // Drops the UDP address entries of the task.
  void Forget(CTaskBase* task) override;
  // Asks the server for peers of `task` again, first page, over the rendezvous link.
  void PeerQuery(CTaskBase* task) override;
  int LoginCount() override { return loginCount_.load(); }
  int Send(const uint8_t* msg, uint32_t length) override;

  std::shared_ptr<CUdpChannel> Channel();
  // Takes `channel` as the one the login runs on (Start's, or a channel a caller made).
  void AdoptChannel(std::shared_ptr<CUdpChannel> channel);
  bool LoginPending() const { return loginPending_.load(); }
  // Peers served over the shared channel.
  CUdpServing& Serving() { return serving_; }

 private:
  void SendLogin(bool secure, uint8_t reason);
  void OnLoginReply(bool secure, const uint8_t* bytes, uint32_t length);
  void OnKeepAliveReply(const uint8_t* bytes, uint32_t length);
  void OnShareListReply(const uint8_t* bytes, uint32_t length);
  void OnConnectOrder(const uint8_t* bytes, uint32_t length);
  void ClearReplyAwaited();

  CTaskMgr& mgr_;
  std::mutex channelLock_;
  std::shared_ptr<CUdpChannel> channel_;
  std::atomic<uint32_t> interval_{kDefaultIntervalS};
  std::atomic<int> loginCount_{0};
  std::atomic<bool> loginPending_{false};
  std::atomic<uint8_t> lastReason_{1};
  CUdpServing serving_;
};

// Builds a peer query for `task` (page value `page`) and queues it on the rendezvous link under
// the task's number; 0 queued.
int QueuePeerQuery(CTaskMgr& mgr, CTaskBase* task, uint8_t page);

// Sends a peer query for `task` (page value `page`) to the server over the task's own UDP link:
// its answer comes back over that link. 0 sent.
int SendPeerQueryOver(CSocketBase* link, CTaskBase* task, uint8_t page);

// Sends a task event (1 first block accepted, 3 stopped, 4 completed) over the shared channel;
// nothing while the rendezvous task is not running.
void SendTaskEvent(CTaskMgr& mgr, CTaskBase* task, int event);

// Creates and starts the engine's rendezvous task and installs it in the manager (start-up), and
// stops and removes it (shut-down).
void StartRendezvous(CTaskMgr& mgr);
void StopRendezvous(CTaskMgr& mgr);

}  // namespace hawser
