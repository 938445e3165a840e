/*
 * Opens and closes port forwards on the local network's gateway. AddMapping and RemoveMapping both
 * pass through InLan, which settles the local address, and FindGateway, which starts a search only
 * if none has run. The search multicasts requests, and TryDevice and FetchDescription turn an
 * answer into controlUrl_ and serviceType_. Those two fields then steer the SOAP calls, which go
 * through InvokeAction to HttpExchange. owned_ holds the mappings the gateway accepted and limits
 * what may be deleted. The class has no lock of its own; MapListenPort guards the shared object
 * with g_mapperLock.
 */
#include "hawser/upnp_port_mapper.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace hawser {

namespace {

using plat::SOCKET;

constexpr uint32_t kSearchWindowMs = 5000, kBurstEveryMs = 1000;
// Limits the tried pairs of service type and location, so one device that offers both services can
// use up two.
constexpr size_t kMaxDevices = 8;
constexpr size_t kDatagramSize = 10240;
constexpr uint32_t kConnectMs = 2000, kAnswerMs = 3000;
constexpr size_t kMaxResponse = 64 * 1024;

constexpr const char* kNotInLan = "You aren't behind a Hardware Firewall or Router";
constexpr const char* kNoRouter = "Can not found a UPnP Router";
constexpr const char* kPortInUse = "External NAT port in use";
constexpr const char* kDeleteFailed = "Error getting StaticPortMappingCollection";
constexpr const char* kNotOwned = "Port mapping not owned by this class";
constexpr const char* kNoLocalAddress = "Can not find the local address";

// The name "WANIPConnection" with version 1 gives
// "urn:schemas-upnp-org:service:WANIPConnection:1".
std::string ServiceTypeText(const char* name, int version) {
  return std::string("urn:schemas-upnp-org:service:") + name + ":" + std::to_string(version);
}

// The address is expected in network order, as inet_addr and recvfrom deliver it; the port comes
// in host order and is swapped here.
sockaddr_in SocketAddress(uint32_t netAddress, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = netAddress;
  return a;
}

// The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100 it is
// 512 ms, which leaves 2488 of 3000. A used-up limit gives 0 and not a huge wrapped number.
uint32_t Remaining(uint32_t start, uint32_t limit) {
  const uint32_t spent = plat::GetTickCount() - start;
  return spent >= limit ? 0 : limit - spent;
}

// Waits until `s` is readable (or writable) for at most `ms`; true when it is.
bool WaitFor(SOCKET s, bool write, uint32_t ms) {
  plat::FdSet set;
  plat::FdSetAdd(s, &set);
  // select takes seconds and microseconds apart: 2500 ms becomes 2 s and 500000 us.
  timeval t{long(ms / 1000), long(ms % 1000) * 1000};
  return plat::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &t) > 0;
}

// Closes the socket on every way out of the scope, so the functions below can return at any failed
// step without closing it by hand.
struct SocketCloser {
  SOCKET s;
  ~SocketCloser() {
    if (s != plat::INVALID_SOCKET) plat::closesocket(s);
  }
};

// Owned by the engine library: destroyed, with the mappings it made, as the library unloads.
std::mutex g_mapperLock;
std::unique_ptr<CUPnPPortMapper> g_mapper;

}  // namespace

CUPnPPortMapper::CUPnPPortMapper(const std::string& searchAddress, uint16_t searchPort)
    : searchAddress_(searchAddress), searchPort_(searchPort) {}

CUPnPPortMapper::~CUPnPPortMapper() {
  // RemoveMapping looks each mapping up in owned_, so the list must stay filled until the loop is
  // over; passing false for forget keeps the entries in place. Results are ignored, and each
  // delete may block for the connect and answer limits.
  const std::vector<PortMapping> owned = owned_;
  for (const PortMapping& m : owned) RemoveMapping(m, false);
  owned_.clear();
}

// Keeps text and number in step: the text is what the gateway is told as client, the number is
// what InLan tests. Text that does not parse empties both, and the next InLan then looks the
// address up itself.
void CUPnPPortMapper::SetLocalAddress(const std::string& dotted) {
  localText_ = dotted;
  const uint32_t a = plat::inet_addr(dotted.c_str());
  localAddress_ = a == plat::INADDR_NONE_VALUE ? 0 : a;
  if (!localAddress_) localText_.clear();
}

// The address the host would send the search from: the route towards the SSDP group picks the
// interface, where the host name would name only 127.0.1.1 on many systems.
void CUPnPPortMapper::GetLocalAddress() {
  localText_.clear();
  localAddress_ = 0;
  const SOCKET s = plat::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == plat::INVALID_SOCKET) return;
  SocketCloser closer{s};
  const sockaddr_in group = SocketAddress(plat::inet_addr(searchAddress_.c_str()), searchPort_);
  // Connecting a UDP socket sends nothing; it only makes the system choose a route, and with it
  // the local address that getsockname reads below.
  if (plat::connect(s, reinterpret_cast<const sockaddr*>(&group), sizeof group) != 0) return;
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (plat::getsockname(s, reinterpret_cast<sockaddr*>(&own), &length) != 0) return;
  SetLocalAddress(plat::Ipv4ToText(own.sin_addr.s_addr));
}

bool CUPnPPortMapper::InLan(UPnPResult* refusal) {
  if (!localAddress_) GetLocalAddress();
  if (!localAddress_) {
    // A gateway cannot forward to a client it is not told of.
    lastError_ = kNoLocalAddress;
    *refusal = UPNP_ERROR;
    return false;
  }
  const uint32_t h = ntohl(localAddress_);
  const uint8_t a = uint8_t(h >> 24), b = uint8_t(h >> 16);
  if ((a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) || a == 10) return true;
  lastError_ = kNotInLan;
  *refusal = UPNP_NOT_IN_LAN;
  return false;
}

// A search that found nothing is not repeated: searched_ stays set, so later calls fail at once
// instead of waiting out the window again. Calling SearchGateway directly still searches anew.
bool CUPnPPortMapper::FindGateway(UPnPResult* refusal) {
  if (!controlUrl_.empty()) return true;
  if (!searched_) SearchGateway(1);
  if (!controlUrl_.empty()) return true;
  lastError_ = kNoRouter;
  *refusal = UPNP_ERROR;
  return false;
}

void CUPnPPortMapper::SearchGateway(int version) {
  searched_ = true;
  version_ = std::max(version, 1);
  const SOCKET s = plat::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == plat::INVALID_SOCKET) return;
  SocketCloser closer{s};
  const sockaddr_in to = SocketAddress(plat::inet_addr(searchAddress_.c_str()), searchPort_);
  const std::string host = searchAddress_ + ":" + std::to_string(searchPort_);
  // Asks for both services in turn. It leaves serviceType_ at the last one asked for, so the field
  // describes a gateway only once TryDevice has set it and controlUrl_ is filled.
  auto burst = [&] {
    for (const char* name : {"WANPPPConnection", "WANIPConnection"}) {
      serviceType_ = ServiceTypeText(name, version_);
      const std::string m = "M-SEARCH * HTTP/1.1\r\nHOST: " + host +
                            "\r\nMAN: \"ssdp:discover\"\r\nMX: 6\r\nST: " + serviceType_ + "\r\n\r\n";
      plat::sendto(s, m.data(), int(m.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  };
  // Every device on the network may answer, and the first need not be a gateway: the whole
  // window is read until a device offers a usable service.
  const uint32_t start = plat::GetTickCount();
  // Zero makes the first pass send at once; further bursts fall due at 1000, 2000, 3000 and 4000
  // ms, since UDP requests and answers may get lost.
  uint32_t nextBurst = 0;
  std::vector<char> buffer(kDatagramSize + 1);
  tried_.clear();
  while (controlUrl_.empty() && tried_.size() < kMaxDevices) {
    const uint32_t spent = plat::GetTickCount() - start;
    if (spent >= kSearchWindowMs) break;
    if (spent >= nextBurst) {
      burst();
      nextBurst += kBurstEveryMs;
      continue;
    }
    // Both limits lie above spent here, so the subtraction cannot wrap. With 300 ms spent and the
    // next burst due at 1000, the wait is 700 ms.
    if (!WaitFor(s, false, std::min(nextBurst, kSearchWindowMs) - spent)) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const int n = plat::recvfrom(s, buffer.data(), int(kDatagramSize), 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
    // Errors and empty datagrams are skipped; the window check at the top of the loop still ends
    // the search.
    if (n <= 0) continue;
    TryDevice(std::string(buffer.data(), size_t(n)), from.sin_addr.s_addr);
  }
}

// Tries each service the answer names and stops at the first whose description can be used. The
// caller reads the outcome from controlUrl_, not from the return value.
bool CUPnPPortMapper::TryDevice(const std::string& answer, uint32_t sender) {
  for (const char* name : {"WANPPPConnection", "WANIPConnection"}) {
    const std::string st = ServiceTypeText(name, version_);
    const std::string location = upnp::LocationFor(answer, st);
    if (location.empty()) continue;
    upnp::Url url;
    // The description must come from the device that answered, not from wherever it points.
    if (!upnp::SplitUrl(location, &url) || url.host != plat::Ipv4ToText(sender)) continue;
    // Each burst can draw the same answer again, so a pair already tried is skipped, whether or
    // not its fetch failed. A location offered for both services makes two keys and is fetched for
    // each.
    const std::string key = st + " " + location;
    if (std::find(tried_.begin(), tried_.end(), key) != tried_.end()) continue;
    if (tried_.size() >= kMaxDevices) return false;
    tried_.push_back(key);
    serviceType_ = st;
    location_ = location;
    if (FetchDescription()) return true;
  }
  return false;
}

// Needs serviceType_ and location_ to be set. controlUrl_ is cleared first and filled last, so
// after any failure it is empty and the search goes on.
bool CUPnPPortMapper::FetchDescription() {
  controlUrl_.clear();
  upnp::Url url;
  if (serviceType_.empty() || !upnp::SplitUrl(location_, &url)) return false;
  const std::string request =
      "GET " + url.path + " HTTP/1.1\r\nHOST: " + url.authority + "\r\nACCEPT-LANGUAGE: en\r\n\r\n";
  if (request.size() > upnp::kMaxRequest) return false;
  std::string response;
  std::string_view rest;
  if (!HttpExchange(url.host, url.port, request, &response) || !upnp::StatusPasses(response, &rest))
    return false;
  const std::string control = upnp::ControlUrlFor(rest, serviceType_, url.authority);
  upnp::Url controlUrl;
  // The control URL may name another port but must stay on the host that served the description.
  if (control.empty() || !upnp::SplitUrl(control, &controlUrl) || controlUrl.host != url.host) return false;
  baseUrl_ = upnp::ElementText(rest, "URLBase");
  controlUrl_ = control;
  return true;
}

// One request on one connection. The host must be a dotted address, as no name is looked up.
// Connecting has its own limit of 2000 ms; sending and receiving then share 3000 ms.
bool CUPnPPortMapper::HttpExchange(const std::string& host, uint16_t port, const std::string& request,
                                   std::string* response) {
  response->clear();
  const uint32_t address = plat::inet_addr(host.c_str());
  if (address == plat::INADDR_NONE_VALUE || request.size() > upnp::kMaxRequest) return false;
  const SOCKET s = plat::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == plat::INVALID_SOCKET) return false;
  SocketCloser closer{s};
  u_long on = 1;
  // Non-blocking mode keeps connect, send and recv from waiting on their own, so WaitFor alone
  // sets how long each step lasts.
  plat::ioctlsocket(s, plat::FIONBIO_CMD, &on);
  const sockaddr_in to = SocketAddress(address, port);
  if (plat::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (plat::WSAGetLastError() != plat::WSAEWOULDBLOCK) return false;
    // A writable socket only means the attempt is over; ConnectResult tells whether it succeeded.
    if (!WaitFor(s, true, kConnectMs) || plat::ConnectResult(s) != 0) return false;
  }
  const uint32_t start = plat::GetTickCount();
  size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, so the loop carries on from the count sent so far.
    const int n = plat::send(s, request.data() + sent, int(request.size() - sent), 0);
    if (n > 0) {
      sent += size_t(n);
    } else if (n == plat::SOCKET_ERROR && plat::WSAGetLastError() == plat::WSAEWOULDBLOCK) {
      if (!WaitFor(s, true, Remaining(start, kAnswerMs))) return false;
    } else {
      return false;
    }
  }
  // Read to the length the head announces, or to the close, within the time and size limits.
  char chunk[4096];
  while (response->size() < kMaxResponse) {
    const size_t headEnd = response->find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      // The extra 2 keeps the CR LF of the last header line. With the blank line found at 100 and
      // a length of 50, the response is complete at 154 bytes. Without a length, reading goes on
      // to the close or a limit.
      const long length = upnp::ContentLength(std::string_view(*response).substr(0, headEnd + 2));
      if (length >= 0 && response->size() >= headEnd + 4 + size_t(length)) break;
    }
    const uint32_t left = Remaining(start, kAnswerMs);
    if (left == 0 || !WaitFor(s, false, left)) break;
    // Asking for no more than the room left keeps the response from growing past kMaxResponse.
    const int n = plat::recv(s, chunk, int(std::min(sizeof chunk, kMaxResponse - response->size())), 0);
    if (n > 0)
      response->append(chunk, size_t(n));
    else if (n == 0 || plat::WSAGetLastError() != plat::WSAEWOULDBLOCK)
      break;
  }
  // A response cut short by the time limit, the size limit or a close still counts, so callers
  // have to check the status line.
  return !response->empty();
}

// Succeeds only with a known control URL, a request within the size limit and a 2xx status; the
// response body is not looked at.
bool CUPnPPortMapper::InvokeAction(const std::string& action, const std::string& arguments) {
  if (controlUrl_.empty()) return false;
  upnp::Url url;
  if (!upnp::SplitUrl(controlUrl_, &url)) return false;
  const std::string request = upnp::BuildSoapRequest(url, serviceType_, action, arguments);
  if (request.empty()) return false;
  std::string response;
  return HttpExchange(url.host, url.port, request, &response) && upnp::StatusPasses(response);
}

bool CUPnPPortMapper::SoapAddPortMapping(uint16_t externalPort, uint16_t internalPort,
                                         const std::string& client, const std::string& description,
                                         const char* protocol) {
  using upnp::Argument;
  // In the port mapping service an empty remote host stands for any sender, and a lease duration
  // of 0 asks for a mapping without an expiry time.
  return InvokeAction(
      "AddPortMapping",
      Argument("NewRemoteHost", "") + Argument("NewExternalPort", std::to_string(externalPort)) +
          Argument("NewProtocol", protocol) + Argument("NewInternalPort", std::to_string(internalPort)) +
          Argument("NewInternalClient", client) + Argument("NewEnabled", "1") +
          Argument("NewPortMappingDescription", description) + Argument("NewLeaseDuration", "0"));
}

bool CUPnPPortMapper::SoapDeletePortMapping(uint16_t externalPort, const char* protocol) {
  using upnp::Argument;
  return InvokeAction("DeletePortMapping", Argument("NewRemoteHost", "") +
                                               Argument("NewExternalPort", std::to_string(externalPort)) +
                                               Argument("NewProtocol", protocol));
}

UPnPResult CUPnPPortMapper::AddMapping(const PortMapping& mapping) {
  UPnPResult refusal = UPNP_OK;
  if (!InLan(&refusal) || !FindGateway(&refusal)) return refusal;
  const char* protocol = mapping.protocol ? "UDP" : "TCP";
  // The copy gets the external port filled in before it is stored, because RemoveMapping searches
  // owned_ by that port. Internal port 8080 with external port 0 is kept as 8080 and 8080.
  PortMapping m = mapping;
  if (m.externalPort == 0) m.externalPort = m.internalPort;
  const std::string description = "Rivlo " + m.description + ":" + std::to_string(m.externalPort);
  if (!SoapAddPortMapping(m.externalPort, m.internalPort, localText_, description, protocol)) {
    lastError_ = kPortInUse;
    return UPNP_PORT_IN_USE;
  }
  // Recorded only after the gateway accepted it, so the destructor never asks for the removal of a
  // refused mapping.
  owned_.push_back(m);
  return UPNP_OK;
}

// Deletes only what this object added. With forget false the entry stays in owned_ even after the
// gateway dropped it, which the destructor's loop relies on.
UPnPResult CUPnPPortMapper::RemoveMapping(const PortMapping& mapping, bool forget) {
  UPnPResult refusal = UPNP_OK;
  if (!InLan(&refusal) || !FindGateway(&refusal)) return refusal;
  const uint16_t external = mapping.externalPort ? mapping.externalPort : mapping.internalPort;
  const bool udp = mapping.protocol != 0;
  // Protocols compare as zero or non-zero, the same way AddMapping picks "TCP" or "UDP", so 1 and
  // 2 both match a UDP entry.
  auto it = std::find_if(owned_.begin(), owned_.end(), [&](const PortMapping& m) {
    return m.externalPort == external && (m.protocol != 0) == udp;
  });
  if (it == owned_.end()) {
    lastError_ = kNotOwned;
    return UPNP_NOT_OWNED;
  }
  if (!SoapDeletePortMapping(it->externalPort, udp ? "UDP" : "TCP")) {
    lastError_ = kDeleteFailed;
    return UPNP_ERROR;
  }
  if (forget) owned_.erase(it);
  return UPNP_OK;
}

int MapListenPort(uint16_t port) {
  // Held through the whole call, search included, so a second caller waits and then uses the
  // gateway already found. The mapper outlives the call; destroying it here would remove the
  // mapping again.
  std::lock_guard<std::mutex> g(g_mapperLock);
  if (!g_mapper) g_mapper = std::make_unique<CUPnPPortMapper>();
  PortMapping m;
  m.internalPort = m.externalPort = port;
  m.description = "TCP Port";
  const UPnPResult r = g_mapper->AddMapping(m);
  if (r != UPNP_OK)
    EngineTrace("port %u not mapped on a gateway: %s", unsigned(port), g_mapper->LastError().c_str());
  return r == UPNP_OK ? 0 : -1;
}

void InstallPortMapper() {
  StartupParts& parts = Startup();
  // Fills the hook only when it is empty, so one installed earlier stays in force.
  if (!parts.mapListenPort) parts.mapListenPort = [](uint16_t port) { return MapListenPort(port) == 0; };
}

}  // namespace hawser
