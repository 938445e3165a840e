#pragma once
// The machine's own IPv4 address and a host-name resolver that never blocks for ever.
//
// Discovery asks the kernel which local address routes outwards (a connected UDP socket's
// getsockname: nothing is sent), else resolves the computer's own name. The result is cached
// once it looks like a real dotted address.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "IMCommon/Thread.h"
#include "platform/socket.h"
#include "platform/sync.h"

namespace lanyard {

// Dotted text of the local IPv4 address; empty when none is found.
std::string DiscoverLocalAddress();
// The same, as an address in network order (0 when none).
uint32_t DiscoverLocalAddressValue();
// Forgets the cache and the timed-out flag (tests, and a changed network).
void ResetLocalAddressCache();
// Takes a dotted address as the discovered one, for a program told which of the machine's
// addresses to use (several clients on one host).
void SeedLocalAddress(const std::string& dotted);
// Whether the last host-name resolution ran into its time limit.
bool ResolutionTimedOut();
void SetResolutionTimedOut(bool value);

// The interface address the kernel would use towards an outside address; false when there is
// no such route. Only asks the routing table.
bool RouteProbe(uint32_t& addr);

// The local port (network order) a bound socket holds; 0 when it cannot be read.
uint16_t BoundPort(plat::SOCKET s);

}  // namespace lanyard

class CIPParser : public CThread {
 public:
  static constexpr plat::DWORD kWaitMs = 25000;
  static constexpr size_t kStackSize = 3000;
  static constexpr int kPriorityKind = 3;

  CIPParser();
  ~CIPParser() override;

  // Network order, 0 when not resolved. An empty name gives 0 at once. With `cancellable` the
  // wait also ends early when CancelPending is called meanwhile.
  uint32_t ResolveHost(const char* host, bool cancellable = false);

  // Ends every cancellable wait in progress (a proxy was set: names are the proxy's business).
  static void CancelPending();

  void run() override;

 private:
  // Shared with the thread, which may outlive this object when the system resolver hangs.
  struct State {
    std::string host;
    std::atomic<uint32_t> addr{0};
    plat::HANDLE done;
  };
  std::shared_ptr<State> state_;
};

// One resolution with its own resolver object.
uint32_t ResolveHostOnce(const char* host, bool cancellable = false);
