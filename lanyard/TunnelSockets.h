#pragma once
// The UDP sockets that carry the peer tunnels, owned by the communication layer: one socket per
// local port, shared by the tunnels of that port. Tunnels are attached and detached from any
// thread; the changes take effect at the layer's 300 ms upkeep. Every datagram on a tunnel
// socket names its sender and tunnel kind (attribute 223) and goes to that tunnel.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "lanyard/Reactor.h"
#include "lanyard/TunnalManager.h"
#include "lanyard/UDPTunnal.h"

class CTunnelSockets : public ITunnalHost, public ITunnalSocketHost {
 public:
  static constexpr int kReceiveSize = 65536;
  static constexpr int kTos = 0xB8;

  explicit CTunnelSockets(CReactor* reactor);
  ~CTunnelSockets() override;
  CTunnelSockets(const CTunnelSockets&) = delete;
  CTunnelSockets& operator=(const CTunnelSockets&) = delete;

  // ITunnalHost.
  bool AttachTunnal(CUDPTunnal* tunnel, uint16_t portHostOrder) override;
  void DetachTunnal(CUDPTunnal* tunnel) override;
  void ProcessAttachments() override;

  // The pending attachments, then the pending detachments.
  void Upkeep();
  // A socket bound to (local address, port); port 0 takes any free port. -1 on failure.
  plat::SOCKET OpenTunnelSocket(uint32_t localAddr, uint16_t portHostOrder);
  // Takes the socket of that port out of the list and hands it to the caller; -1 when none. The
  // tunnels that used it are left without a socket.
  plat::SOCKET ReleaseRTPPort(uint16_t portHostOrder);

  // Whether a received datagram is one whole frame that names its sender (attribute 223).
  static bool RouteOf(const unsigned char* bytes, uint32_t count, p2p_route_info& route);

  // The registration's work: one datagram; the write readiness of a socket.
  int OnInput(plat::SOCKET s);
  void OnWritable(plat::SOCKET s, CReactorHandler* fired);

  // ITunnalSocketHost.
  CReactorHandler* WatchWritable(plat::SOCKET s) override;
  void UnwatchWritable(plat::SOCKET s, CReactorHandler* registration) override;

  size_t SocketCount();
  bool IsAttached(CUDPTunnal* tunnel);
  // Host-order port of a listed socket; 0 when not listed.
  uint16_t PortOf(plat::SOCKET s);

 private:
  class Registration;
  struct Entry {
    plat::SOCKET s;
    uint16_t port;  // host order
    Registration* reg;
  };
  void AttachPendingLocked();

  CReactor* reactor_;
  std::mutex lock_;
  std::vector<Entry> sockets_;
  std::vector<CUDPTunnal*> attached_;
  std::vector<std::pair<CUDPTunnal*, uint16_t>> pendingAttach_;
  std::vector<CUDPTunnal*> pendingDetach_;
  std::vector<unsigned char> buf_;
};
