#pragma once
// Base of every network endpoint of the engine. Sockets never block and are never read by the
// tasks: a dispatcher thread waits for their events and calls the handlers below, which turn
// bytes into events for the owning task. A connection belongs to its dispatcher (a counted
// reference) from AddSocket on; only that dispatcher closes the descriptor and deletes it.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "hawser/grow_buffer.h"
#include "hawser/peer_record.h"
#include "hawser/rate_meter.h"
#include "hawser/send_ring.h"
#include "platform/socket.h"

namespace hawser {

class CTaskBase;
class CSocketDispatcher;

enum ConnectionKind : int32_t {
  kKindUdpSocket = 0,
  kKindUdpChannel = 1,
  kKindPeer = 10,
  kKindAnnounce = 12,  // creation code only; the object keeps 10
  kKindFtpControl = 13,
  kKindFtpData = 14,
  kKindHttp = 15,
};

enum SocketState : int32_t { kSocketOpen = 0, kSocketClosing = 1, kSocketClosed = 2 };

// Peer state bits the connections set; the tasks add 2 (request outstanding) and 4 (drop).
enum PeerState : int32_t {
  kPeerNothing = 0,
  kPeerOneGreeting = 1,
  kPeerRequestOut = 2,
  kPeerBothGreetings = 3
};

// Codes handed to the owner's OnMessage by the connections.
enum ConnectionMessage : int {
  kMsgGreeting = 100,
  kMsgAnnounceRedirect = 101,
  kMsgAnnouncePeers = 102,
  kMsgHttpHeader = 103,
  kMsgHttpBody = 104,
  kMsgHttpRedirect = 105,
  kMsgFtpLine = 110,
  kMsgFtpData = 111,
  kMsgHttpOther = 112,
};

constexpr uint32_t kFlushChunk = 18432;         // most bytes one flush writes
constexpr uint64_t kSendBufferLimit = 1 << 20;  // a peer that lets more pile up is dropped
constexpr size_t kPacedRequestSize = 17;

class CSocketBase : public std::enable_shared_from_this<CSocketBase> {
 public:
  // `s` INVALID_SOCKET: a new TCP socket is made (a failed `socket` leaves it invalid).
  CSocketBase(int32_t kind, std::unique_ptr<CPeerRecord> peer, CTaskBase* owner,
              plat::SOCKET s = plat::INVALID_SOCKET);
  CSocketBase(const CSocketBase&) = delete;
  CSocketBase& operator=(const CSocketBase&) = delete;

  // slot 0
  virtual ~CSocketBase();
  // slots 1-12
  virtual int OnRead() = 0;
  virtual int Send(const uint8_t* bytes, uint32_t length, int flag);
  virtual int Send(const uint8_t* bytes, uint32_t length) { return Send(bytes, length, 0); }
  virtual int Flush() { return FlushSend(false); }
  virtual void OnTimer() = 0;
  virtual void OnConnected() = 0;
  virtual int Connect() = 0;
  virtual int SelectEvents(const plat::WSAEVENT& event) = 0;
  virtual int OnNetworkEvents(const plat::WSANETWORKEVENTS& events) = 0;
  virtual void OnConnectFailed();
  virtual void OnPeerClosed();
  virtual int OnFinalRead() { return 0; }

  // Orderly close with the owner told (it forgets the connection), or without.
  void Close() { CloseWith(true); }
  void CloseQuietly() { CloseWith(false); }
  int FlushSend(bool fromEventLoop);
  void QueueDownloadRequest(const uint8_t request[kPacedRequestSize]);
  void QueueUploadRequest(const uint8_t request[kPacedRequestSize]);
  void SetPeerRecord(std::unique_ptr<CPeerRecord> record);

  // ---- state ----
  int32_t State() const { return state_.load(); }
  bool IsOpen() const { return State() == kSocketOpen; }
  int32_t Kind() const { return kind_; }
  plat::SOCKET Socket() const { return socket_; }
  CTaskBase* Owner() const { return owner_.load(); }
  // Makes `task` the owner; the owner's use count stays raised until this object is deleted.
  void SetOwner(CTaskBase* task);
  CPeerRecord* PeerRecord() const { return peer_.get(); }
  std::shared_ptr<CSocketDispatcher> Dispatcher() const { return dispatcher_.lock(); }
  void SetDispatcher(const std::shared_ptr<CSocketDispatcher>& d) { dispatcher_ = d; }
  const sockaddr_in& RemoteAddress() const { return remote_; }
  void SetRemoteAddress(const sockaddr_in& a) { remote_ = a; }
  const plat::WSAEVENT& Event() const { return event_; }
  long EventMask() const { return mask_; }
  bool InHandler() const { return inHandler_.load() != 0; }
  bool WriteBlocked() const { return writeBlocked_.load() != 0; }
  bool Incoming() const { return incoming_; }
  bool Connected() const { return connected_.load(); }
  int32_t PeerState() const { return peerState_.load(); }
  void SetPeerState(int32_t s) { peerState_.store(s); }
  int32_t KeepAlives() const { return keepAlives_.load(); }
  uint32_t LastReceive() const { return lastReceive_.load(); }
  void SetLastReceive(uint32_t t) { lastReceive_.store(t); }
  uint64_t BytesReceived() const { return bytesReceived_.load(); }
  uint64_t BytesSent() const { return bytesSent_.load(); }
  uint64_t QueuedBytes();
  // The last flush left bytes that the socket would take at once.
  bool MoreToSend() const { return moreToSend_.load(std::memory_order_relaxed); }
  std::atomic<int32_t> replyAwaited{0};
  std::atomic<int32_t> queuedUploads{0};  // paced upload requests waiting for this connection
  std::atomic<int32_t> passMark{0};       // the last idle-peer pass that nudged this peer
  CRateMeter& ReceiveMeter() { return recvMeter_; }
  CRateMeter& SendMeter() { return sendMeter_; }

  // The dispatcher's part: closes the descriptor once the object left the active list.
  void ReleaseDescriptor();

 protected:
  void CloseWith(bool tellOwner);
  // Signals the event the socket is selected on, so that its dispatcher serves it soon.
  void Prompt();
  // Common slot bodies the classes pick from.
  int SelectWithMask(const plat::WSAEVENT& event, long mask);
  int ConnectNonBlocking();
  // `link`: the rendezvous link's variant (no owner test; the close reads what is left).
  int StandardHandler(const plat::WSANETWORKEVENTS& events, bool link = false);
  void PeerTimer();
  // The error the peer's close came with (a reset), 0 for an orderly close; set before the
  // final read.
  std::atomic<int32_t> closeError_{0};
  void IdleLimit(uint32_t ms);
  bool OwnerRunning() const;     // an owner whose run state is 1
  bool OwnerNotStopped() const;  // an owner whose run state is not 0
  // Owner's DropPeer when it is not stopped, else Close.
  void DropOrClose();
  // Counts received bytes in the totals and the engine's download meter.
  void CountReceived(uint32_t n, bool connectionMeter);
  void SetBufferSizes(int receive, int send);
  void HandOn(int code, const uint8_t* bytes, uint32_t length);

  plat::SOCKET socket_ = plat::INVALID_SOCKET;
  sockaddr_in remote_{};
  sockaddr_in bind_{};
  std::unique_ptr<uint8_t[]> raw_;
  uint32_t rawFill_ = 0;
  std::mutex lock_;  // guards the send buffer
  CRateMeter recvMeter_, sendMeter_;
  std::atomic<int32_t> state_{kSocketOpen};
  std::weak_ptr<CSocketDispatcher> dispatcher_;
  std::atomic<CTaskBase*> owner_{nullptr};
  std::unique_ptr<CPeerRecord> peer_;
  std::atomic<int32_t> peerState_{kPeerNothing};
  std::atomic<uint32_t> tick1_, tick2_, lastReceive_;
  plat::WSAEVENT event_;
  long mask_ = 0;
  std::atomic<int32_t> channelBlocked_{0};
  std::atomic<int32_t> inHandler_{0};
  int32_t kind_;
  std::atomic<int32_t> writeBlocked_{0};
  std::atomic<bool> moreToSend_{false};
  std::atomic<int32_t> keepAlives_{0};
  std::atomic<uint64_t> bytesReceived_{0}, bytesSent_{0};
  CSendRing sendBuffer_{kSendBufferLimit};
  CGrowBuffer receiveBuffer_;
  std::atomic<bool> connected_{false};
  std::atomic<uint32_t> connectStart_{0}, greetingSent_{0}, connectDuration_{0};
  bool incoming_ = false;
};

}  // namespace hawser
