#pragma once
// The server transport over TCP: keeps one connection to the server open, sends CONTACT, waits
// at most 15 s for the answer, and rotates between the configured port and port 80 and between
// the known servers when they do not answer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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

class CTCPAdapter : public CTCPIO {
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
  // Type 0 clears the proxy; others are not carried over TCP here yet.
  void SetProxy(int type, const char* host, int port, const char* user, const char* password);

  State ConnState() const { return state_; }
  uint16_t CurrentPortHostOrder() const;
  std::string CurrentHost() const;
  bool Connecting() const { return connecting_; }

 private:
  class ConnectWriter;
  struct Resolution;
  void StartConnect(uint32_t addr, uint16_t port);
  void Established();
  void ConnectFailed();
  void ContactServer();
  void NextAttempt();
  void MoveToNextRecord();
  void ContactTimedOut();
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
};
