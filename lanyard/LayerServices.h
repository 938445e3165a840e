#pragma once
// What the request layer and the dispatcher need of the rest of the communication layer: the
// server link (sends and relays), the tunnels, the system information and the query session
// pool's reply hook. Each is a small interface that its owner plugs in when it is created; until
// then the request layer works without it (nothing is sent, no tunnel is open, the own location
// is empty). Tests plug in their own.
//
// Locking: first sends and resends run under the request manager's lock (some first sends, made
// by the session pool on a server's answer, also under the reactor's dispatch lock, taken
// before it), so the implementations may take their own locks (system information, tunnel list,
// the link's send lock) but must never wait for the request manager or the dispatch lock. The
// layer's locking rule is in CommLayProxy.h.
#include <atomic>
#include <cstdint>

class CCommFrame;

class IServerLink {
 public:
  virtual ~IServerLink() = default;
  // The active transport's queued output to the current server.
  virtual int Send(const unsigned char* bytes, uint32_t length) = 0;
  // A datagram (or the stream) of the active transport to a given address; network order.
  virtual int SendTo(const unsigned char* bytes, uint32_t length, uint32_t addr, uint16_t port) = 0;
  virtual bool IsUdpActive() = 0;
  // A relay frame carrying `inner` to a peer's address, sent to the given server.
  virtual int RelayToPeer(const unsigned char* inner, uint32_t length, uint32_t peerAddr, uint16_t peerPort,
                          const char* name, uint32_t serverAddr, uint16_t serverPort) = 0;
  // The same through the current server.
  virtual int RelayToPeer(const unsigned char* inner, uint32_t length, uint32_t peerAddr, uint16_t peerPort,
                          const char* name) = 0;
};

class ITunnelDirectory {
 public:
  virtual ~ITunnelDirectory() = default;
  // Sends through the open tunnel of that kind to that peer; false (nothing sent) when there is
  // no such tunnel or it is not open.
  virtual bool SendThroughOpenTunnel(const char* name, int kind, const unsigned char* bytes,
                                     uint32_t length) = 0;
  // A relay frame (104 or 106) from the server and its sender, network order; true when a tunnel
  // took it, so that the carried frame is not dispatched again.
  virtual bool TakeRelayed(const unsigned char* frame, uint32_t length, uint32_t addr, uint16_t port) {
    return false;
  }
};

class ISystemInfo {
 public:
  struct Location {
    uint8_t natFlag = 0;
    uint32_t mapAddr = 0;
    uint16_t mapPort = 0;
    uint32_t serverAddr = 0;
    uint16_t serverPort = 0;
  };
  virtual ~ISystemInfo() = default;
  // Copies the own E164 name (at most 15 characters and a NUL); false when it is empty.
  virtual bool GetOwnName(char (&name)[16]) = 0;
  // The NAT flag, mapped address and current server, read together under the information's lock.
  virtual Location GetLocation() = 0;
};

class IReplyHook {
 public:
  virtual ~IReplyHook() = default;
  // Sees every frame before the pending requests are matched; never takes it.
  virtual void OnReply(const CCommFrame& frame) = 0;
};

// Where the parts above are plugged in. Not owning; an owner clears its entry before it goes.
class CLayerServices {
 public:
  static IServerLink* ServerLink() { return serverLink_.load(std::memory_order_acquire); }
  static ITunnelDirectory* Tunnels() { return tunnels_.load(std::memory_order_acquire); }
  static ISystemInfo* SystemInfo() { return systemInfo_.load(std::memory_order_acquire); }
  static IReplyHook* ReplyHook() { return replyHook_.load(std::memory_order_acquire); }

  static void SetServerLink(IServerLink* link) { serverLink_.store(link, std::memory_order_release); }
  static void SetTunnels(ITunnelDirectory* tunnels) { tunnels_.store(tunnels, std::memory_order_release); }
  static void SetSystemInfo(ISystemInfo* info) { systemInfo_.store(info, std::memory_order_release); }
  static void SetReplyHook(IReplyHook* hook) { replyHook_.store(hook, std::memory_order_release); }

 private:
  static inline std::atomic<IServerLink*> serverLink_{nullptr};
  static inline std::atomic<ITunnelDirectory*> tunnels_{nullptr};
  static inline std::atomic<ISystemInfo*> systemInfo_{nullptr};
  static inline std::atomic<IReplyHook*> replyHook_{nullptr};
};
