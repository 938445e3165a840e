#pragma once
// Forwarding the listen port on the local network's Internet gateway by UPnP: the SSDP search,
// the device description and the SOAP calls of the WANPPPConnection or WANIPConnection service.
// One object finds the gateway once and removes every mapping it made when it is destroyed.
#include <cstdint>
#include <string>
#include <vector>

#include "hawser/upnp_messages.h"

namespace hawser {

enum UPnPResult {
  UPNP_OK = 0,
  UPNP_ERROR = 1,
  UPNP_NOT_OWNED = 2,
  UPNP_PORT_IN_USE = 3,
  UPNP_NOT_IN_LAN = 4,
};

struct PortMapping {
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;  // 0: the internal port
  int protocol = 0;           // 0 TCP, else UDP
  std::string description;
};

class CUPnPPortMapper {
 public:
  // Where the search goes: the SSDP multicast group unless a test names a responder.
  explicit CUPnPPortMapper(const std::string& searchAddress = "239.255.255.250", uint16_t searchPort = 1900);
  ~CUPnPPortMapper();
  CUPnPPortMapper(const CUPnPPortMapper&) = delete;
  CUPnPPortMapper& operator=(const CUPnPPortMapper&) = delete;

  UPnPResult AddMapping(const PortMapping& mapping);
  UPnPResult RemoveMapping(const PortMapping& mapping, bool forget);

  const std::string& LastError() const { return lastError_; }
  const std::string& ControlUrl() const { return controlUrl_; }
  const std::string& ServiceType() const { return serviceType_; }
  size_t OwnedCount() const { return owned_.size(); }
  // The dotted local address; found on first use when not given.
  void SetLocalAddress(const std::string& dotted);

  // Steps of the operations, open for the tests.
  void SearchGateway(int version);
  bool FetchDescription();
  bool InvokeAction(const std::string& action, const std::string& arguments);
  void GetLocalAddress();
  // The response of one request, or false when the gateway did not connect, take the request
  // or answer in time.
  static bool HttpExchange(const std::string& host, uint16_t port, const std::string& request,
                           std::string* response);

 private:
  // Whether the local address is known and private; sets the result to give when not.
  bool InLan(UPnPResult* refusal);
  bool FindGateway(UPnPResult* refusal);
  bool TryDevice(const std::string& answer, uint32_t sender);
  bool SoapAddPortMapping(uint16_t externalPort, uint16_t internalPort, const std::string& client,
                          const std::string& description, const char* protocol);
  bool SoapDeletePortMapping(uint16_t externalPort, const char* protocol);

  std::string searchAddress_;
  uint16_t searchPort_;
  std::string serviceType_, location_, baseUrl_, controlUrl_;
  int version_ = 1;
  std::vector<PortMapping> owned_;
  std::string localText_;
  uint32_t localAddress_ = 0;  // network order
  std::string lastError_;
  bool searched_ = false;
  std::vector<std::string> tried_;
};

// The start-up's mapping of its listen port: 0 when the gateway forwards it, else -1.
int MapListenPort(uint16_t port);
// Lets the start-up map its listen port.
void InstallPortMapper();

}  // namespace hawser
