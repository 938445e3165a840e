#pragma once
// The one HTTP request Kindler makes itself: a GET to the local administration port.
#include <cstddef>
#include <string>
#include <string_view>

namespace kindler {

// Results: 0 sent and read (or the peer closed), -2 bad URL, -3 host not resolved, -4 connect
// failed, -5 send failed, -6 the reply filled the buffer.
struct HttpUrlParts {
  std::string host, port, path;
};
// False for an URL without a scheme, "//" and a host ended by ':' or '/'. No port gives "80".
bool SplitHttpUrl(std::string_view url, HttpUrlParts& parts);
std::string HttpGetRequestText(const HttpUrlParts& parts);

// Connects within `timeoutMs` as well, so a silent listener cannot hold Kindler for longer.
int HttpGet(std::string_view url, char* buffer, size_t size, unsigned timeoutMs, size_t* received = nullptr);

}  // namespace kindler
