/*
 * Finds the machine's own IPv4 address and keeps it as dotted text behind one mutex. A seeded
 * address comes first, then a cached one, then the source address of an outside route, and last
 * the resolved host name. That name is looked up on a CIPParser thread with a bounded wait. A
 * time-out sets a flag that stops later discoveries from trying the name until a lookup ends in
 * time or the flag is cleared.
 */
#include "lanyard/LocalAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"
#include "scrivener/TraceManager.h"

namespace lanyard {
namespace {

// Any stable outside address: only the route to it is looked up.
constexpr uint32_t kProbeTargetHostOrder = 0xC0000201u;  // 192.0.2.1
constexpr uint16_t kProbePort = 8000;

std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}
std::string& Cache() {
  static std::string text;
  return text;
}
// An address the program was told to use; it outranks discovery, whatever its length.
std::string& Seeded() {
  static std::string text;
  return text;
}
bool& TimedOutFlag() {
  static bool flag = false;
  return flag;
}

}  // namespace

// Gives the address in network order; `addr` is left untouched on failure.
bool RouteProbe(uint32_t& addr) {
  plat::SOCKET s = plat::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == plat::INVALID_SOCKET) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kProbeTargetHostOrder);
  to.sin_port = htons(kProbePort);
  bool ok = false;
  // A UDP connect only picks the route and the source address.
  if (plat::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (plat::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
      addr = local.sin_addr.s_addr;
      ok = true;
    }
  }
  plat::closesocket(s);
  return ok;
}

// An empty string lifts the override and empties the cache, so the next discovery probes again.
void SeedLocalAddress(const std::string& dotted) {
  std::lock_guard<std::mutex> g(CacheMutex());
  Seeded() = dotted;
  Cache() = dotted;
}

std::string DiscoverLocalAddress() {
  {
    std::lock_guard<std::mutex> g(CacheMutex());
    if (!Seeded().empty()) return Seeded();
    if (Cache().size() > 8) return Cache();
  }
  uint32_t addr = 0;
  if (RouteProbe(addr)) {
    std::string text = plat::Ipv4ToText(addr);
    std::lock_guard<std::mutex> g(CacheMutex());
    Cache() = text;
    return text;
  }
  char name[256] = {};
  {
    std::lock_guard<std::mutex> g(CacheMutex());
    Cache().clear();
    // The cache was just cleared, so this returns an empty string, and after a time-out the caller
    // is spared another wait.
    if (plat::gethostname(name, sizeof(name) - 1) != 0 || TimedOutFlag()) return Cache();
  }
  // Must run without the cache mutex: ResolveHost records its time-out flag under that same mutex,
  // which is not recursive.
  uint32_t resolved = ResolveHostOnce(name);
  std::string text = resolved != 0 ? plat::Ipv4ToText(resolved) : std::string();
  std::lock_guard<std::mutex> g(CacheMutex());
  Cache() = text;
  return text;
}

uint32_t DiscoverLocalAddressValue() {
  std::string text = DiscoverLocalAddress();
  if (text.empty()) return 0;
  uint32_t v = plat::inet_addr(text.c_str());
  return v == plat::INADDR_NONE_VALUE ? 0 : v;
}

void ResetLocalAddressCache() {
  std::lock_guard<std::mutex> g(CacheMutex());
  Cache().clear();
  Seeded().clear();
  TimedOutFlag() = false;
}

bool ResolutionTimedOut() {
  std::lock_guard<std::mutex> g(CacheMutex());
  return TimedOutFlag();
}

void SetResolutionTimedOut(bool value) {
  std::lock_guard<std::mutex> g(CacheMutex());
  TimedOutFlag() = value;
}

}  // namespace lanyard

namespace {

std::mutex& PendingMutex() {
  static std::mutex m;
  return m;
}
std::vector<plat::HANDLE>& PendingWaits() {
  static std::vector<plat::HANDLE> waits;
  return waits;
}

}  // namespace

CIPParser::CIPParser() : CThread(kStackSize, kPriorityKind), state_(std::make_shared<State>()) {
  // Auto-reset and initially unset; a result that arrives before the wait begins stays signalled.
  state_->done = plat::CreateEvent(nullptr, false, false, nullptr);
}

CIPParser::~CIPParser() {
  Stop();
  // The thread keeps its own reference to the state; the event closes with the last one.
}

void CIPParser::run() {
  std::shared_ptr<State> state = state_;
  if (state->host.empty()) return;
  uint32_t addr = 0;
  if (plat::ResolveIpv4(state->host.c_str(), &addr) == 0) {
    state->addr = addr;
  } else {
    plat::WSASetLastError(plat::WSAEINVAL);
  }
  // Set after a failed lookup too, so the waiter wakes at once and the failure does not count as a
  // time-out.
  plat::SetEvent(state->done);
}

uint32_t CIPParser::ResolveHost(const char* host, bool cancellable) {
  // Nothing to resolve: no wait, and no verdict on the resolver.
  if (host == nullptr || *host == '\0') return 0;
  // Stored before the thread is resumed, because run() reads it without a lock.
  state_->host = host;
  Resume();
  if (cancellable) {
    std::lock_guard<std::mutex> g(PendingMutex());
    PendingWaits().push_back(state_->done);
  }
  plat::DWORD r = plat::WaitForSingleObject(state_->done, kWaitMs);
  bool timedOut = r == plat::WAIT_TIMEOUT;
  // A wait ended by CancelPending is no time-out: it clears the flag and returns whatever address
  // the state holds then.
  lanyard::SetResolutionTimedOut(timedOut);
  if (cancellable) {
    // The handle leaves the list before the parser can go, so CancelPending never signals a closed
    // event.
    std::lock_guard<std::mutex> g(PendingMutex());
    auto& w = PendingWaits();
    for (auto it = w.begin(); it != w.end(); ++it) {
      if (*it == state_->done) {
        w.erase(it);
        break;
      }
    }
  }
  if (timedOut) CTraceManager::Instance()->Trace(0, "CIPParser::ResolveHost %s timed out\n", host);
  // Written by the thread before it set the event; a late result after a time-out is ignored.
  return timedOut ? 0u : state_->addr.load();
}

void CIPParser::CancelPending() {
  std::lock_guard<std::mutex> g(PendingMutex());
  for (auto& h : PendingWaits()) plat::SetEvent(h);
}

uint32_t ResolveHostOnce(const char* host, bool cancellable) {
  if (host == nullptr || *host == '\0') return 0;
  CIPParser parser;
  return parser.ResolveHost(host, cancellable);
}

namespace lanyard {

// The port stays in network order, so 80 reads as 20480 on a little-endian machine; 0 means
// unbound or a failed query.
uint16_t BoundPort(plat::SOCKET s) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (plat::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return bound.sin_port;
}

}  // namespace lanyard
