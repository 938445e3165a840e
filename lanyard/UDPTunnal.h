#pragma once
// One UDP path to one peer, known by the peer's E164 name and a tunnel kind. It starts without a
// direct path: a punch request (500) and reply (501) relayed by the server tell each side where
// the server sees the other; bursts of port probes (502) open both NATs; a probe (1003) and its
// answer (1004) confirm the port found. From then on frames go directly, with keep-alives. Two
// peers behind one NAT swap their local addresses in the punch exchange and open at once. Until
// the tunnel is open, frames sent through it are relayed by the server.
//
// All of it is driven by the tunnel manager's 300 ms tick (Punch) and by input; nothing here
// looks at a clock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "IMCommon/CommFrame.h"
#include "lanyard/AddressInfo.h"
#include "lanyard/P2PRecords.h"
#include "lanyard/ProtoAdapter.h"
#include "lanyard/Reactor.h"

class CUDPTunnal;

// What a tunnel needs of the layer that binds its socket: a write-readiness watch.
class ITunnalSocketHost {
 public:
  virtual ~ITunnalSocketHost() = default;
  // Registers for one write-readiness call on `s`; the registration, or null when refused.
  virtual CReactorHandler* WatchWritable(plat::SOCKET s) = 0;
  virtual void UnwatchWritable(plat::SOCKET s, CReactorHandler* registration) = 0;
};

// Where a tunnel hands the frames it receives; the dispatcher unless a test sets another.
class ITunnalSink {
 public:
  virtual ~ITunnalSink() = default;
  virtual void Deliver(const unsigned char* frame, uint32_t length) = 0;
};

class CUDPTunnal : public CProtoAdapter {
 public:
  enum State : int {
    kIdle = 0,
    kOpen = 1,
    kPunchSent = 2,
    kRequesterProbing = 3,
    kResponderProbing = 4,
    kConfirming = 5,
    kLost = 6,
    kPunchSentSameNat = 7,
  };
  static constexpr int kProbeCount = 17;
  static const int kProbeOffsets[kProbeCount];
  static constexpr int kPunchEvery = 6;        // ticks between punch requests while idle
  static constexpr int kPunchWait = 5;         // ticks to wait for the punch reply
  static constexpr int kProbeRounds = 3;       // bursts of 502
  static constexpr int kConfirmRounds = 5;     // 1003 probes
  static constexpr int kKeepAliveEvery = 11;   // ticks between keep-alives
  static constexpr int kKeepAliveMisses = 5;   // unanswered keep-alives before the tunnel is lost
  static constexpr int kBackOffRounds = 5;     // punch rounds the higher name waits after a crossing
  static constexpr uint32_t kOpenedValue = 1;  // attribute 802 of notice 508

  CUDPTunnal(const liaison_address& liaison, const address_info& peer, const char* name, uint16_t kind);
  ~CUDPTunnal() override;

  // Use count: the manager's list holds one, the layer's attachment one, each lookup one while it
  // works. The last release deletes the tunnel.
  void AddRef();
  void Release();
  int UseCount() const { return uses_.load(); }

  // The socket bound by the layer (shared with other tunnels of the port; not owned).
  void AttachSocket(plat::SOCKET s, ITunnalSocketHost* host);
  bool HasSocket();
  // The socket was handed to someone else: this tunnel must not write to it any more.
  void DropSocket();
  void SetSink(ITunnalSink* sink) { sink_ = sink; }

  // One tick of the manager: fragment ageing and the state's periodic work.
  void Tick();
  void Punch();

  // A datagram from the tunnel socket (already matched by its P2P_ROUTE name and kind).
  void OnDatagram(const unsigned char* bytes, uint32_t length, uint32_t fromAddr, uint16_t fromPort);
  // A relay frame from the server with its decoded location.
  void OnRelayed(const unsigned char* bytes, uint32_t length, const p2p_location& location);

  // CCommHandler.
  bool IsContacted() override;
  bool IsWriteBlocked() override;
  plat::SOCKET get_handle() override;
  int handle_output(const char* bytes, int len, bool queued) override;
  // The socket is writable again; `fired` is the registration that reported it.
  void WriteReady(CReactorHandler* fired);

  const char* Name() const { return name_; }
  uint16_t Kind() const { return kind_; }
  liaison_address Liaison();
  address_info Peer();
  address_info Working();
  int State();
  // Working port minus the port the server reported, once the probes found one (else 0).
  int ProbeOffsetUsed();
  void SetLocalPort(uint16_t portHostOrder) { chosenPort_ = portHostOrder; }
  uint16_t ChosenPort() const { return chosenPort_; }

  // For tests: force a state with its counters reset.
  void SetStateForTest(int state);

 private:
  void SetState(int state);
  void Open();
  void ControlInput(const CCommFrame& frame, uint32_t fromAddr, uint16_t fromPort, bool relayed);
  void DeliverFrame(const unsigned char* bytes, uint32_t length);
  // The P2P_ROUTE value of this side.
  std::string OwnRoute();
  bool OwnName(char (&name)[16]);
  void OwnLocal(uint32_t& addr, uint16_t& port);
  int SendTo(const unsigned char* bytes, uint32_t length, uint32_t addr, uint16_t port);
  int SendFrame(const CCommFrame& f, uint32_t addr, uint16_t port);
  // A relay frame 104 to the liaison server.
  int SendRelay(const CCommFrame& inner, int form, uint32_t serial);
  void SendPunchRequest();
  void SendProbes();
  void SendConfirm();
  void SendKeepAlive();
  void ReplyToPunch(const CCommFrame& relay, uint32_t control);

  std::recursive_mutex lock_;
  std::atomic<int> uses_{1};
  char name_[16] = {};
  uint16_t kind_ = 0;
  liaison_address liaison_;
  address_info peer_;
  address_info working_;
  uint16_t reportedPort_ = 0;  // working port as the server reported it, network order
  plat::SOCKET sock_ = plat::INVALID_SOCKET;
  ITunnalSocketHost* host_ = nullptr;
  ITunnalSink* sink_ = nullptr;
  uint32_t localAddr_ = 0;
  uint16_t localPort_ = 0;  // network order, read from the socket
  uint16_t chosenPort_ = 0;
  int state_ = kIdle;
  int ticks_ = 0;
  int rounds_ = 0;
  int waits_ = 0;
  int misses_ = 0;
  int backOff_ = 0;
  uint32_t confirmIndex_ = 0;
  uint8_t ownNat_ = 0;
  uint8_t peerNat_ = 0;
  bool writeBlocked_ = false;
  CReactorHandler* writer_ = nullptr;
};
