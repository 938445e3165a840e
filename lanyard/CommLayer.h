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
  CAbsTimerRegisiter* Timers() { return timers_.get(); }

 private:
  CCommLayer();
  void ThreadMain();

  std::unique_ptr<CReactor> reactor_;
  std::unique_ptr<CServerAgent> agent_;
  std::unique_ptr<CTimerRegistry> timers_;
  std::unique_ptr<CUDPSock> udpSock_;
  CServerRecords records_;
  std::thread thread_;
  plat::CRITICAL_SECTION lock_;
};
