#pragma once
// The server transport over UDP: one frame per datagram to the current server, CONTACT probes
// for the server list, keep-alives, a switch to another live server when the current one falls
// silent, and the hand-over to TCP after ten silent tries before login.
#include <cstdint>
#include <mutex>
#include <vector>

#include "lanyard/ProtoAdapter.h"
#include "lanyard/ServerList.h"

class IUdpTransportOwner {
 public:
  virtual ~IUdpTransportOwner() = default;
  virtual bool ServerListWanted() = 0;
  // Ten tries found no live server: the agent goes over to TCP.
  virtual void SwitchToTcp() = 0;
  virtual void ServerLost(uint32_t reason) = 0;
};

class CUDPAdapter : public CProtoAdapter, public IContactProber {
 public:
  static constexpr int kReceiveSize = 8192;
  static constexpr int kBufferSize = 65536;
  static constexpr int kTos = 0xB8;
  static constexpr int kFailuresBeforeTcp = 10;
  static constexpr int kKeepAliveEvery = 5;
  static constexpr int kFirstTickRounds = 11;

  CUDPAdapter(uint32_t serverAddr, uint16_t serverPort, IUdpTransportOwner* owner, CServerLiveness* liveness);

  int initialize(uint32_t addr, uint16_t port) override;
  void set_server(uint32_t addr, uint16_t port) override;
  bool ContactServer(uint32_t addr, uint16_t port) override;
  int handle_output(const char* bytes, int len, bool queued) override;
  int send_to(const char* bytes, int len, uint32_t addr, uint16_t port) override;
  int handle_input(plat::SOCKET s, sockaddr_in* sender) override;
  char* get_frame() override { return reinterpret_cast<char*>(out_.data()); }
  int handle_timeout(int ticks) override;
  int handle_close(plat::SOCKET) override { return 0; }

  uint32_t ServerAddr() const { return serverAddr_; }
  uint16_t ServerPort() const { return serverPort_; }
  int Failures() const { return failures_; }
  uint16_t BoundPort() const { return boundPort_; }

 private:
  plat::SOCKET OpenBound(uint16_t port, bool bigBuffers);

  IUdpTransportOwner* owner_;
  CServerLiveness* liveness_;
  std::vector<unsigned char> recv_;
  std::vector<unsigned char> out_;
  // Guards the socket and the server address against senders on other threads.
  std::mutex sendLock_;
  uint32_t serverAddr_;
  uint16_t serverPort_;
  uint32_t localAddr_ = 0;
  uint16_t boundPort_ = 0;
  int failures_ = 0;
  int keepAliveTicks_ = 0;
  bool firstTick_ = true;
};
