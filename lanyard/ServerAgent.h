#pragma once
// The layer's one link to the operator's server: owns the transport, reads every frame from the
// server, acts on those about the link itself (CONTACT reply, server notices, relays) and hands
// the rest to the dispatcher. Turns link events into the notices 2501 and 2502.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lanyard/LayerServices.h"
#include "lanyard/Reactor.h"
#include "lanyard/ServerList.h"
#include "lanyard/TCPTransport.h"
#include "lanyard/UDPTransport.h"

// What the agent needs of the layer that owns it.
class IAgentHost {
 public:
  virtual ~IAgentHost() = default;
  virtual CReactor* Reactor() = 0;
  virtual CServerRecords& Records() = 0;
  // Adds a server the CONTACT reply named (host text, port in host order).
  virtual void AddServer(const char* host, uint16_t port) = 0;
  virtual void WriteServerList() = 0;
  virtual void LocalAddressChanged(uint32_t addr) = 0;
};

class CServerAgent : public IServerLink, public ITcpTransportOwner, public IUdpTransportOwner {
 public:
  CServerAgent(const std::string& host, uint16_t portHostOrder, bool useTcp, IAgentHost* host_);
  ~CServerAgent() override;
  CServerAgent(const CServerAgent&) = delete;
  CServerAgent& operator=(const CServerAgent&) = delete;

  bool initialize(uint32_t localAddr, uint16_t localUdpPort);
  int handle_input(plat::SOCKET s);
  int handle_close(plat::SOCKET s);
  plat::SOCKET get_handle();
  // The layer's 1000 ms timer: the request scan and the session pool's tick, then, under the
  // reactor's dispatch lock, the active transport's timer.
  void OnTimer();
  // Takes the reading registration for the current socket, if any.
  void RegisterCurrent();
  void SetProxy(int type, const char* host, int port, const char* user, const char* password);

  // IServerLink.
  int Send(const unsigned char* bytes, uint32_t length) override;
  int SendTo(const unsigned char* bytes, uint32_t length, uint32_t addr, uint16_t port) override;
  bool IsUdpActive() override { return !useTcp_; }
  int RelayToPeer(const unsigned char* inner, uint32_t length, uint32_t peerAddr, uint16_t peerPort,
                  const char* name, uint32_t serverAddr, uint16_t serverPort) override;
  int RelayToPeer(const unsigned char* inner, uint32_t length, uint32_t peerAddr, uint16_t peerPort,
                  const char* name) override;

  // ITcpTransportOwner.
  CReactor* Reactor() override;
  void RegisterLink(plat::SOCKET s) override;
  void OnTcpPassiveClose(plat::SOCKET s) override;
  bool ServerListWanted() override { return serverListWanted_; }
  void LocalAddressChanged(uint32_t addr) override;
  void ServerLost(uint32_t reason) override { PostServerDisconnected(reason); }
  // IUdpTransportOwner.
  void SwitchToTcp() override;

  void PostServerDisconnected(uint32_t reason);
  bool Stopped() const { return stopped_; }
  CTCPAdapter& Tcp() { return *tcp_; }
  CUDPAdapter& Udp() { return *udp_; }
  std::vector<uint32_t> RelayDirect() const {
    std::lock_guard<std::mutex> g(relayDirectLock_);
    return relayDirect_;
  }

  // The frame as the agent acts on it; `sender` in network order. Returns the frame's length, or
  // 0 for an ignored server notice.
  int OnFrame(const unsigned char* frame, uint32_t length, uint32_t senderAddr, uint16_t senderPort);

 private:
  class Reader;
  void OnTransportTimer();
  void Dispatch(const unsigned char* frame, uint32_t length, bool checkLength, uint32_t received);
  void OnContactReply(const class CCommFrame& f);
  int OnServerNotice(const class CCommFrame& f, uint32_t senderAddr, uint16_t senderPort);

  IAgentHost* host_;
  std::unique_ptr<CTCPAdapter> tcp_;
  std::unique_ptr<CUDPAdapter> udp_;
  std::atomic<bool> useTcp_;
  Reader* reader_ = nullptr;
  Reader* udpReader_ = nullptr;
  bool serverListWanted_ = true;
  // Written by the reactor on each contact, read by senders on their own threads.
  mutable std::mutex relayDirectLock_;
  std::vector<uint32_t> relayDirect_;
  bool stopped_ = false;
};
