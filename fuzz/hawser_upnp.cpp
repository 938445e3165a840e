// What a gateway sends the port mapper: search answers, device descriptions, SOAP responses.
// The first byte picks the reader, the rest is the gateway's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hawser/upnp_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string st = "urn:schemas-upnp-org:service:WANIPConnection:1";
  using namespace hawser::upnp;
  switch (data[0] % 4) {
    case 0: {
      const std::string location = LocationFor(text, st);
      Url url;
      if (SplitUrl(location, &url) && (url.host.empty() || url.port == 0)) __builtin_trap();
      break;
    }
    case 1: {
      const std::string control = ControlUrlFor(text, st, "10.1.0.1:5000");
      Url url;
      if (SplitUrl(control, &url) && !BuildSoapRequest(url, st, "AddPortMapping", text).empty() &&
          BuildSoapRequest(url, st, "AddPortMapping", text).size() > kMaxRequest)
        __builtin_trap();
      break;
    }
    case 2: {
      std::string_view rest;
      if (StatusPasses(text, &rest) && rest.size() >= text.size()) __builtin_trap();
      ContentLength(text);
      break;
    }
    default: {
      Url url;
      SplitUrl(text, &url);
      break;
    }
  }
  return 0;
}
