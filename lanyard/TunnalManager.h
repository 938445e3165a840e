#pragma once
// The peer tunnels of the process, found by (peer name, kind). The IM node client asks for a
// tunnel when a friend comes online and drops it when the friend goes offline; the request layer
// sends through open tunnels; relay frames from the server reach the tunnels here.
#include <cstdint>
#include <mutex>
#include <vector>

#include "lanyard/LayerServices.h"
#include "lanyard/P2PRecords.h"
#include "lanyard/UDPTunnal.h"

// What the manager needs of the layer that binds the tunnels' sockets.
class ITunnalHost {
 public:
  virtual ~ITunnalHost() = default;
  // Takes a use of the tunnel until it is detached; the socket is bound at the next upkeep.
  virtual bool AttachTunnal(CUDPTunnal* tunnel, uint16_t portHostOrder) = 0;
  virtual void DetachTunnal(CUDPTunnal* tunnel) = 0;
  // Runs the pending attachments now (on the layer's thread).
  virtual void ProcessAttachments() = 0;
};

class CTunnalManager : public ITunnelDirectory {
 public:
  static constexpr uint16_t kKind0Port = 32000;
  static constexpr uint16_t kKind1Base = 31000;
  static constexpr uint16_t kKind1Count = 99;

  static CTunnalManager& Instance();
  CTunnalManager() = default;
  ~CTunnalManager() override;
  CTunnalManager(const CTunnalManager&) = delete;
  CTunnalManager& operator=(const CTunnalManager&) = delete;

  void SetHost(ITunnalHost* host);

  void TryCreate(const p2p_createinfo& info, int kind);
  void Remove(const char* name, int kind);
  // The tunnel with a use taken for the caller (Release it), or null.
  CUDPTunnal* Find(const char* name, int kind);
  // A relay frame from the server (104 or 106) and its sender; true when a tunnel took it.
  bool AttachTunnal(const unsigned char* frame, uint32_t length, uint32_t senderAddr, uint16_t senderPort);
  // The 300 ms upkeep: fragment ageing and punching of every tunnel.
  void Tick();
  void DestroyAll();
  size_t Count();

  // Host-order local port of a new tunnel of that kind (0: any free port).
  uint16_t PortForKind(int kind);

  // ITunnelDirectory.
  bool SendThroughOpenTunnel(const char* name, int kind, const unsigned char* bytes,
                             uint32_t length) override;
  bool TakeRelayed(const unsigned char* frame, uint32_t length, uint32_t addr, uint16_t port) override {
    return AttachTunnal(frame, length, addr, port);
  }

 private:
  // Under the lock: index of (name, kind), or -1.
  int IndexOf(const char* name, int kind) const;
  // Under the lock: makes, registers and lists a tunnel, handing back an old one of the key.
  CUDPTunnal* MakeLocked(const liaison_address& liaison, const address_info& peer, const char* name,
                         uint16_t kind);
  void DropLocked(size_t index);

  std::mutex lock_;
  std::vector<CUDPTunnal*> tunnels_;
  ITunnalHost* host_ = nullptr;
  uint16_t nextKind1_ = 0;
};
