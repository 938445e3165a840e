#pragma once
// The socket pool's connection: connects with bounded waits, then sends and receives whole
// messages with waits on the platform clock. It can reach its host through a SOCKS or HTTP proxy,
// acting as the proxy layer's owner. A socket that met the end of the stream, a short read or an
// error is closed for good and never handed out again.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "IMCommon/AsyncProxySocketLayer.h"
#include "platform/socket.h"

namespace hoistway {

class CBlockingSocket : public CAsyncProxyCallBack {
 public:
  CBlockingSocket(std::string host, uint16_t port);
  ~CBlockingSocket() override;
  CBlockingSocket(const CBlockingSocket&) = delete;
  CBlockingSocket& operator=(const CBlockingSocket&) = delete;

  // Connects to the socket's own host and port, directly or, with `layer`, through the proxy
  // the layer names (the layer is owned from then on). True when usable.
  bool Open(std::unique_ptr<CAsyncProxySocketLayer> layer);

  // Sends all `length` bytes; false (and the socket closed) otherwise.
  bool SendAll(const void* data, size_t length);
  // Receives exactly `length` bytes; fewer (the socket then closed) on end of stream, an error or
  // 120 s without data.
  size_t ReceiveExact(void* buffer, size_t length);

  // Ends the connection. Shutdown only wakes a thread blocked on it; the pool's stop uses it on
  // sockets still in use.
  void CloseSocket();
  void Shutdown();
  // A descriptor that becomes readable when the upload using the socket is cancelled: waits
  // give up then (-1 for none). A wait given up leaves an answer unread, so the socket closes.
  void SetCancelFd(int fd) { cancelFd_ = fd; }
  bool IsConnected() const { return connected_.load(); }
  const std::string& Host() const { return host_; }

  // CAsyncProxyCallBack: the proxy layer's view of the socket.
  int Connect(const char* host, unsigned port) override;
  int Send(const void* buf, int len) override;
  int Receive(void* buf, int len) override;
  int OnProxyEvent(int code, int socketError) override { return 0; }
  int GetPeerName(sockaddr* addr, socklen_t* len) override { return 0; }
  void Close() override { CloseSocket(); }
  void OnTunnelReady() override { tunnelReady_ = true; }

  // Seconds of silence a receive or send waits for: 30 rounds of 4 s.
  static constexpr int kWaitRounds = 30;
  static constexpr uint32_t kWaitRoundMs = 4000;

 private:
  // Connects to host:port (port in host order) with up to three tries of up to 3 s each.
  bool ConnectDirect(const char* host, unsigned port);
  // Waits until the socket is readable (or writable) within the rounds; false otherwise.
  bool WaitReady(bool forWrite);

  std::string host_;
  uint16_t port_;
  std::mutex closeLock_;  // a close never races the pool's shutdown of the same descriptor
  plat::SOCKET socket_ = plat::INVALID_SOCKET;
  std::atomic<bool> connected_{false};
  bool tunnelReady_ = false;
  int cancelFd_ = -1;
  uint32_t peerAddr_ = 0;
  uint16_t peerPort_ = 0;
  std::unique_ptr<CAsyncProxySocketLayer> layer_;
};

}  // namespace hoistway
