#pragma once
// What the gateway port mapper reads and writes: SSDP answers, device descriptions, SOAP
// requests and HTTP status lines. Pure functions over received text, shared with the fuzzer.
#include <cstdint>
#include <string>
#include <string_view>

namespace hawser::upnp {

constexpr size_t kMaxRequest = 10239;

// scheme "://" authority path; host, port (80 when none is written) and authority as written.
struct Url {
  std::string host;
  uint16_t port = 0;
  std::string authority;
  std::string path;
};
// False without "://", without a host, or with a port outside 1..65535 or not all digits.
bool SplitUrl(std::string_view url, Url* out);

// The response passes when its status line's code (between its first and second blank)
// begins with '2'; `rest` is then what follows the status line's CR LF.
bool StatusPasses(std::string_view response, std::string_view* rest = nullptr);

// A search answer that passes and names `serviceType` anywhere after its status line: the
// value of its first LOCATION header (any case), trimmed. Empty otherwise.
std::string LocationFor(std::string_view answer, std::string_view serviceType);

// The text between the first <name> and the </name> after it; empty when either is missing.
std::string ElementText(std::string_view text, std::string_view name);

// The control URL of `serviceType` in a device description fetched from `authority`, made
// absolute; empty when the description does not offer the service.
std::string ControlUrlFor(std::string_view description, std::string_view serviceType,
                          std::string_view authority);

// The SOAP call of `action` on `serviceType` at the control URL's path; empty when it would
// exceed kMaxRequest bytes.
std::string BuildSoapRequest(const Url& control, std::string_view serviceType, std::string_view action,
                             std::string_view arguments);
// "<name>value</name>".
std::string Argument(std::string_view name, std::string_view value);

// The Content-Length header's value of a response head, or -1 when there is none or it does
// not read as a number.
long ContentLength(std::string_view head);

}  // namespace hawser::upnp
