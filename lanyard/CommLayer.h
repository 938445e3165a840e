#pragma once
// The parts of the communication layer behind its facade: the reactor and its thread, the server
// agent, the server records and the timer registry.
#include <atomic>
#include <memory>
#include <thread>

#include "lanyard/CommLayProxy.h"
#include "lanyard/Reactor.h"
#include "lanyard/ServerAgent.h"
#include "lanyard/ServerList.h"
#include "lanyard/TimerRegistry.h"
#include "lanyard/TunnelSockets.h"
#include "lanyard/UDPSock.h"
#include "platform/sync.h"

class CCommLayer : public CAbsParam, public IAgentHost {
 public:
  static inline const char* kDesKey = "%!#7x^&mpqsR";
  static CCommLayer& Instance();

  int StartUp(bool useTcp);
  bool Shutdown();
  bool Running() const { return thread_.joinable(); }

  bool GetParam(int id, void* out, unsigned* length) override;

  // IAgentHost.
  CReactor* Reactor() override { return reactor_.get(); }
  CServerRecords& Records() override { return records_; }
  void AddServer(const char* host, uint16_t port) override;
  void WriteServerList() override;
  void LocalAddressChanged(uint32_t addr) override;

  void AddServerAddr(uint32_t addr, uint16_t portHostOrder);
  void SetFirstConnServer(const char* host, uint16_t portHostOrder);
  void SetFirstConnServer(uint32_t addr, uint16_t portHostOrder);
  void SetProxy(int type, const char* host, int port, const char* user, const char* password);
  CServerAgent* Agent() { return agent_.get(); }

  // The tunnel sockets: a tunnel to bind on a port (host order), one to let go, a port's socket
  // handed to the caller (-1 when none), and a relay frame from the server for the tunnels.
  bool AttachTunnal(CUDPTunnal* tunnel, uint16_t portHostOrder);
  void DetachTunnal(CUDPTunnal* tunnel);
  plat::SOCKET ReleaseRTPPort(uint16_t portHostOrder);
  bool AttachTunnal(const unsigned char* frame, uint32_t length, uint32_t senderAddr, uint16_t senderPort);
  CTunnelSockets* TunnelSockets() { return tunnelSockets_.get(); }
  // The 300 ms upkeep: tunnel attachments and detachments, then the tunnels' own ticks.
  void OnTunnelTimer();
  CAbsTimerRegisiter* Timers() { return timers_.get(); }

 private:
  CCommLayer();
  void ThreadMain();

  std::unique_ptr<CReactor> reactor_;
  std::unique_ptr<CServerAgent> agent_;
  std::unique_ptr<CTimerRegistry> timers_;
  std::unique_ptr<CUDPSock> udpSock_;
  std::unique_ptr<CTunnelSockets> tunnelSockets_;
  CServerRecords records_;
  std::thread thread_;
  plat::CRITICAL_SECTION lock_;
};
