#pragma once
// The server transport over TCP: keeps one connection to the server open, sends CONTACT, waits
// at most 15 s for the answer, and rotates between the configured port and port 80 and between
// the known servers when they do not answer. With a proxy set, every connection goes to the proxy
// and runs its negotiation (SOCKS4, SOCKS5 or HTTP CONNECT) before CONTACT, and nothing rotates.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "IMCommon/AsyncProxySocketLayer.h"
#include "lanyard/ServerList.h"
#include "lanyard/TCPIO.h"

// What the transport needs of the agent and the layer around it.
class ITcpTransportOwner {
 public:
  virtual ~ITcpTransportOwner() = default;
  virtual CReactor* Reactor() = 0;
  // A connection stands: read it.
  virtual void RegisterLink(plat::SOCKET s) = 0;
  // The connection is lost: stop reading it (the reactor then closes it).
  virtual void OnTcpPassiveClose(plat::SOCKET s) = 0;
  virtual bool ServerListWanted() = 0;
  virtual void LocalAddressChanged(uint32_t addr) = 0;
  // The server is lost: pending requests fail and the loss is posted.
  virtual void ServerLost(uint32_t reason) = 0;
};

class CTCPAdapter : public CTCPIO, private CAsyncProxyCallBack {
 public:
  enum State { kIdle = 0, kContacting = 1, kRetry = 2, kHttpTry = 3, kContacted = 4 };
  static constexpr uint32_t kContactTimeoutSeconds = 15;
  static constexpr int kConnectTimeoutTicks = 14;
  static constexpr uint16_t kHttpPort = 80;

  CTCPAdapter(std::string host, uint16_t portHostOrder, ITcpTransportOwner* owner);
  ~CTCPAdapter() override;

  int initialize(uint32_t addr, uint16_t port) override;
  void SetRecords(CServerRecords* records);
  int handle_timeout(int ticks) override;
  int handle_input(plat::SOCKET s, sockaddr_in* sender) override;
  int handle_output(const char* bytes, int len, bool queued) override;
  int handle_close(plat::SOCKET s) override;
  void close() override { handle_close(socket_); }
  bool IsContacted() override { return state_ == kContacted; }
  bool IsConnected() override { return connected_; }
  bool IsKeepAliveWanted() override;
  void OnIdleTimeOut() override;
  void OnHandleIOFailed() override;
  void OnWritable() override;

  // The agent saw the CONTACT reply on this link.
  void ContactAnswered();
  // Type 0 clears the proxy; 1 SOCKS4, 2 SOCKS4A, 3 SOCKS5, 4 HTTP CONNECT (port in host order;
  // user and password may be null).
  void SetProxy(int type, const char* host, int port, const char* user, const char* password);
  bool ProxySet() const { return proxyType_ != 0; }
  // The last failure the proxy layer reported (0 none), and how many connections it failed.
  int LastProxyEvent() const { return lastProxyEvent_.load(); }
  int ProxyFailures() const { return proxyFailures_.load(); }

  State ConnState() const { return state_; }
  uint16_t CurrentPortHostOrder() const;
  std::string CurrentHost() const;
  bool Connecting() const { return connecting_; }

 private:
  class ConnectWriter;
  struct Resolution;
  // False (socket error set) when the connect failed at once.
  bool StartConnect(uint32_t addr, uint16_t port);
  void Established();
  // A connection through the proxy: a layer of its own for each one.
  void ConnectThroughProxy();
  // Drops a connection that never carried the link (the proxy failed or its settings changed).
  void AbandonConnection();
  void UnregisterConnectWriter();
  // Proxy owner callbacks.
  int Connect(const char* host, unsigned port) override;
  int Send(const void* buf, int len) override;
  int Receive(void* buf, int len) override;
  int OnProxyEvent(int code, int socketError) override;
  int GetPeerName(sockaddr* addr, socklen_t* len) override;
  void Close() override;
  void OnTunnelReady() override;
  void ConnectFailed();
  void ContactServer();
  void NextAttempt();
  void MoveToNextRecord();
  void ContactTimedOut();
  // The one line both time-outs after a connection write (`handShake`: the idle one).
  void TraceTimeOutAfterConnected(bool handShake) const;
  // Clears the flags and posts the loss once per connection.
  void LinkLost();
  void PostLoss();
  uint32_t NowSeconds() const;

  ITcpTransportOwner* owner_;
  std::string host_;
  uint16_t ports_[2];
  int portIndex_ = 0;
  State state_ = kIdle;
  bool connecting_ = false;
  int connectTicks_ = 0;
  bool connected_ = false;
  uint32_t contactTime_ = 0;
  bool neverContacted_ = true;
  bool proxyCleared_ = false;
  bool lossReported_ = true;
  // The link is lost and waits for the reactor to close it.
  bool closing_ = false;
  uint32_t privAddr_ = 0;
  uint32_t lastLocal_ = 0;
  CServerRecords* records_ = nullptr;
  CServerRecord* current_ = nullptr;
  ConnectWriter* connectWriter_ = nullptr;
  std::shared_ptr<Resolution> resolving_;
  static void StartLookUp(std::shared_ptr<Resolution>& slot, const std::string& host,
                          std::function<uint32_t(const std::string&)> lookup);
  // True, with the address (0 for none), once the lookup in `slot` has ended.
  static bool TakeLookUp(std::shared_ptr<Resolution>& slot, const std::string& host, uint32_t* addr);

  int proxyType_ = 0;
  std::string proxyHost_;
  int proxyPort_ = 0;  // host order
  bool hasProxyUser_ = false, hasProxyPassword_ = false;
  std::string proxyUser_, proxyPassword_;
  uint32_t proxyAddr_ = 0;  // the proxy host resolved, 0 until then
  std::shared_ptr<Resolution> proxyResolving_;
  std::unique_ptr<CAsyncProxySocketLayer> proxy_;
  // The current connection goes to the proxy; its tunnel to the server stands. Read by senders on
  // other threads.
  std::atomic<bool> viaProxy_{false};
  std::atomic<bool> tunnelOpen_{false};
  bool proxyFailed_ = false;
  std::atomic<int> lastProxyEvent_{0};
  std::atomic<int> proxyFailures_{0};
};
