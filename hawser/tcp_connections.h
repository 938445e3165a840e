#pragma once
// The seven TCP connection classes. Each adds to the base what its protocol needs of the
// connection: its reader, its timer, what it sends once connected, and how it connects.
#include <cstdint>
#include <cstring>
#include <memory>

#include "hawser/socket_base.h"

namespace hawser {

class CTaskMgr;

// Socket buffer sizes of the TCP kinds.
constexpr int kTcpReceiveBuffer = 20480, kTcpSendBuffer = 24576;
constexpr int kLinkReceiveBuffer = 16348, kLinkSendBuffer = 8192;
constexpr uint32_t kIdleLimitMs = 50000;

// Peer-wire connection, outgoing or accepted.
class CPeerConnection : public CSocketBase {
 public:
  CPeerConnection(std::unique_ptr<CPeerRecord> peer, CTaskBase* owner);
  // Accepted: no owner until a greeting names its task.
  CPeerConnection(plat::SOCKET s, const sockaddr_in& remote, CTaskMgr* mgr = nullptr);

  int OnRead() override;
  void OnTimer() override { PeerTimer(); }
  void OnConnected() override;
  int Connect() override { return ConnectNonBlocking(); }
  int SelectEvents(const plat::WSAEVENT& event) override { return SelectWithMask(event, 0x33); }
  int OnNetworkEvents(const plat::WSANETWORKEVENTS& ev) override { return StandardHandler(ev); }

  // Sends the greeting that fits the peer (own or standard form) and advances the peer state.
  int SendGreeting();
  bool GreetingSent() const { return greetingSent_.load() != 0; }
  uint32_t ConnectDuration() const { return connectDuration_.load(); }

 protected:
  // Greeting first, then the messages, each handed to the owner whole. -1: drop the peer.
  int TakeStream();
  int ReadGreeting();
  int TakeMessages();
  bool AwaitingGreeting() const;
  CTaskMgr* mgr_;
};

// The engine's listening socket: accepts peers and hands them to the task manager.
class CListenConnection : public CPeerConnection {
 public:
  // `port` in host order.
  explicit CListenConnection(uint16_t port, CTaskMgr* mgr = nullptr);

  int OnRead() override { return 0; }
  void OnTimer() override {}
  void OnConnected() override {}
  int Connect() override;
  int SelectEvents(const plat::WSAEVENT& event) override { return SelectWithMask(event, plat::FD_ACCEPT); }
  int OnNetworkEvents(const plat::WSANETWORKEVENTS& ev) override;
  uint32_t AcceptedCount() const { return accepted_.load(); }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_;
  std::atomic<uint32_t> accepted_{0};
};

// Tracker announce over HTTP: one request, one reply read once the tracker closes or the
// reply limit is reached.
class CAnnounceConnection : public CPeerConnection {
 public:
  CAnnounceConnection(std::unique_ptr<CPeerRecord> peer, CTaskBase* owner)
      : CPeerConnection(std::move(peer), owner) {}
  int OnRead() override;
  int OnFinalRead() override;
  void OnConnected() override;

  // The manager that follows this connection's redirect; redirects followed to reach it.
  void SetManager(CTaskMgr* mgr) { mgr_ = mgr; }
  std::atomic<int> redirectsFollowed{0};

 private:
  // Reads up to the reply limit; true when the tracker closed (or the read failed).
  bool GatherReply();
  // Hands the gathered reply on: a redirect whole (101), a peer list's body (102).
  int TakeReply();
  bool answered_ = false;
};

class CHttpConnection : public CSocketBase {
 public:
  static constexpr uint64_t kHeaderLimit = 64 * 1024;
  // `s`: a connected socket to take over (tests); otherwise a new one is made.
  CHttpConnection(std::unique_ptr<CPeerRecord> peer, CTaskBase* owner, plat::SOCKET s = plat::INVALID_SOCKET);

  int OnRead() override;
  void OnTimer() override { IdleLimit(kIdleLimitMs); }
  void OnConnected() override;
  int Connect() override { return ConnectNonBlocking(); }
  int SelectEvents(const plat::WSAEVENT& event) override { return SelectWithMask(event, 0x33); }
  int OnNetworkEvents(const plat::WSANETWORKEVENTS& ev) override { return StandardHandler(ev); }
  int OnFinalRead() override;

  // Set by the HTTP task for a body of unknown length: the last bytes go to its stream end.
  std::atomic<int32_t> wholeBody{0};

  // Status code of a response header: "HTTP/" (any case), a blank, three digits; else 0.
  static int StatusCode(const uint8_t* header, size_t length);

 private:
  int TakeHeader();
};

class CFtpControlConnection : public CSocketBase {
 public:
  static constexpr uint32_t kBufferSize = 2048;
  CFtpControlConnection(std::unique_ptr<CPeerRecord> peer, CTaskBase* owner,
                        plat::SOCKET s = plat::INVALID_SOCKET);

  int OnRead() override;
  void OnTimer() override { FlushSend(false); }
  void OnConnected() override {}
  int Connect() override { return ConnectNonBlocking(); }
  int SelectEvents(const plat::WSAEVENT& event) override { return SelectWithMask(event, 0x33); }
  int OnNetworkEvents(const plat::WSANETWORKEVENTS& ev) override { return StandardHandler(ev); }

  // Hands each complete "\r\n" line of buf[0, fill) to `line` and moves the unterminated rest to
  // the front; returns the new fill. A full buffer without a line end is dropped.
  template <typename F>
  static uint32_t SplitLines(uint8_t* buf, uint32_t fill, uint32_t size, F&& line);
};

class CFtpDataConnection : public CSocketBase {
 public:
  static constexpr uint32_t kBufferSize = 8192;
  CFtpDataConnection(std::unique_ptr<CPeerRecord> peer, CTaskBase* owner);

  int OnRead() override;
  void OnTimer() override { IdleLimit(kIdleLimitMs); }
  void OnConnected() override;
  int Connect() override { return ConnectNonBlocking(); }
  int SelectEvents(const plat::WSAEVENT& event) override { return SelectWithMask(event, 0x33); }
  int OnNetworkEvents(const plat::WSANETWORKEVENTS& ev) override { return StandardHandler(ev); }
  int OnFinalRead() override;
};

// The short-lived link to the rendezvous server: one request, one answer.
class CRendezvousConnection : public CSocketBase {
 public:
  static constexpr uint32_t kBufferSize = 16384;
  static constexpr uint32_t kLifeMs = 20000;
  CRendezvousConnection(std::unique_ptr<CPeerRecord> server, CTaskMgr* mgr = nullptr,
                        plat::SOCKET s = plat::INVALID_SOCKET);

  int OnRead() override;
  void OnTimer() override;
  void OnConnected() override;
  int Connect() override;
  int SelectEvents(const plat::WSAEVENT& event) override { return SelectWithMask(event, 0x33); }
  int OnNetworkEvents(const plat::WSANETWORKEVENTS& ev) override;
  void OnConnectFailed() override;
  void OnPeerClosed() override;

  std::atomic<int32_t> requestInFlight{0};
  uint32_t ConnectTick() const { return connectTick_.load(); }

  // Length of the first complete frame of buf[0, fill): 0 while incomplete, -1 for a length
  // word below 6 or above the buffer (the link is then dropped).
  static int FrameLength(const uint8_t* buf, uint32_t fill);

 private:
  CTaskMgr* mgr_;
  std::atomic<uint32_t> connectTick_{0};
  bool answered_ = false;
};

template <typename F>
uint32_t CFtpControlConnection::SplitLines(uint8_t* buf, uint32_t fill, uint32_t size, F&& line) {
  uint32_t start = 0;
  for (uint32_t i = 0; i + 1 < fill; ++i) {
    if (buf[i] == '\r' && buf[i + 1] == '\n') {
      line(buf + start, i - start);
      start = i + 2;
      ++i;
    }
  }
  uint32_t rest = fill - start;
  if (rest >= size) return 0;  // a line longer than the buffer can never end
  if (start > 0 && rest > 0) std::memmove(buf, buf + start, rest);
  return rest;
}

}  // namespace hawser
