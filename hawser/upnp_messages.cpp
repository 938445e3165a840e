/*
 * Takes apart and writes the HTTP, XML and SOAP text used to talk to a UPnP device, with no
 * sockets and nothing kept between calls. LocationFor takes the description's address from a
 * discovery answer, ControlUrlFor finds the service's control address in that description,
 * SplitUrl cuts such an address into parts, and BuildSoapRequest writes the call to it. Elements
 * are found by plain text search, not by an XML parser. Failure shows as false, an empty string or
 * -1, so callers must test before use.
 */
#include "hawser/upnp_messages.h"

#include <cctype>

namespace hawser::upnp {

namespace {

constexpr std::string_view kCrLf = "\r\n";

bool StartsNoCase(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  // The casts matter: tolower is undefined for most negative values, and a byte above 127 can be a
  // negative char.
  for (size_t i = 0; i < head.size(); ++i)
    if (std::tolower(uint8_t(text[i])) != std::tolower(uint8_t(head[i]))) return false;
  return true;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// The value of the first header `name` (with its colon) among the lines of `head`, which end at
// the first empty line.
bool HeaderValue(std::string_view head, std::string_view name, std::string_view* value) {
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find(kCrLf, at);
    // A last line without CRLF still counts; at then passes the end of head and the loop stops.
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    if (line.empty()) return false;
    if (StartsNoCase(line, name)) {
      *value = Trim(line.substr(name.size()));
      return true;
    }
    at = end + kCrLf.size();
  }
  return false;
}

}  // namespace

bool SplitUrl(std::string_view url, Url* out) {
  *out = Url{};
  const size_t cut = url.find(kCrLf);
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  out->path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  out->authority = std::string(authority);
  const size_t colon = authority.find(':');
  out->host = std::string(authority.substr(0, colon));
  if (out->host.empty()) return false;
  if (colon == std::string_view::npos) {
    out->port = 80;
    return true;
  }
  const std::string_view digits = authority.substr(colon + 1);
  // Five digits at most keep the sum at 99999 or less, so it can't overflow before the range test.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + unsigned(c - '0');
  }
  if (port < 1 || port > 65535) return false;
  out->port = uint16_t(port);
  return true;
}

bool StatusPasses(std::string_view response, std::string_view* rest) {
  const size_t end = response.find(kCrLf);
  if (end == std::string_view::npos) return false;
  const std::string_view line = response.substr(0, end);
  const size_t first = line.find(' ');
  // One digit decides: a code starting with 2 passes, 204 as well as 200.
  if (first == std::string_view::npos || first + 1 >= line.size() || line[first + 1] != '2') return false;
  if (rest) *rest = response.substr(end + kCrLf.size());
  return true;
}

std::string LocationFor(std::string_view answer, std::string_view serviceType) {
  std::string_view rest;
  // An empty service type is refused, since find would match it in any answer.
  if (serviceType.empty() || !StatusPasses(answer, &rest)) return {};
  if (rest.find(serviceType) == std::string_view::npos) return {};
  std::string_view value;
  if (!HeaderValue(rest, "LOCATION:", &value)) return {};
  return std::string(value);
}

// Tags must match exactly, case included and without attributes, and the first match wins. An
// empty result can mean a missing or an empty element.
std::string ElementText(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  const size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  const size_t from = start + open.size();
  const size_t end = text.find(close, from);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(from, end - from));
}

std::string ControlUrlFor(std::string_view description, std::string_view serviceType,
                          std::string_view authority) {
  std::string base = ElementText(description, "URLBase");
  // The fallback keeps base non-empty, which back() needs.
  if (base.empty()) base = "http://" + std::string(authority) + "/";
  if (base.back() != '/') base += '/';
  const std::string tag = "<serviceType>" + std::string(serviceType) + "</serviceType>";
  const size_t at = description.find(tag);
  if (at == std::string_view::npos) return {};
  // The search is held between this service's type and its closing tag, so the controlURL of
  // another service is not taken.
  const std::string_view after = description.substr(at + tag.size());
  const size_t end = after.find("</service>");
  if (end == std::string_view::npos) return {};
  std::string control = ElementText(after.substr(0, end), "controlURL");
  if (control.empty()) return {};
  // base ends with a slash, so the leading one is dropped to avoid two.
  if (control[0] == '/') return base + control.substr(1);
  return control;
}

std::string Argument(std::string_view name, std::string_view value) {
  return "<" + std::string(name) + ">" + std::string(value) + "</" + std::string(name) + ">";
}

std::string BuildSoapRequest(const Url& control, std::string_view serviceType, std::string_view action,
                             std::string_view arguments) {
  // The body is built first because Content-Length needs its size in bytes.
  const std::string a(action), st(serviceType);
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope\r\n    xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\r\n   "
      " "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n  <s:Body>\r\n    <u:" +
      a + " xmlns:u=\"" + st + "\">\r\n" + std::string(arguments) + "    </u:" + a +
      ">\r\n  </s:Body>\r\n</s:Envelope>\r\n\r\n";
  std::string request = "POST " + control.path + " HTTP/1.1\r\nHOST: " + control.authority +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + st + "#" + a +
                        "\"\r\n\r\n" + body;
  if (request.size() > kMaxRequest) return {};
  return request;
}

long ContentLength(std::string_view head) {
  const size_t end = head.find(kCrLf);
  if (end == std::string_view::npos) return -1;
  std::string_view value;
  // Nine digits at most keep n within a 32-bit long. A length of 0 is a real answer; -1 stands for
  // a missing or malformed header.
  if (!HeaderValue(head.substr(end + kCrLf.size()), "Content-Length:", &value) || value.empty() ||
      value.size() > 9)
    return -1;
  long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace hawser::upnp
