/*
 * Splits an upload address into scheme, host, port and path, and escapes a path for the request
 * line. The parser works on views of the address and fills a local result, so a refused address
 * leaves `out` as it was.
 */
#include "hoistway/UploadUrl.h"

#include <cctype>

namespace hoistway {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool ParseUploadUrl(std::string_view address, UploadUrl& out) {
  const size_t mark = address.find_first_of(":/");
  if (mark == std::string_view::npos || address.size() - mark < 3) return false;
  const std::string scheme = Lower(address.substr(0, mark + 3));
  UploadUrl url;
  if (scheme == "http://") {
    url.scheme = kSchemeHttp;
  } else if (scheme == "morvextp://") {
    url.scheme = kSchemeMorvexTP;
  } else {
    return false;
  }
  const std::string_view rest = address.substr(mark + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view authority = rest.substr(0, slash);
  url.path = std::string(rest.substr(url.scheme == kSchemeHttp ? slash : slash + 1));
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    uint32_t port = 0;
    for (char c : authority.substr(colon + 1)) {
      if (c < '0' || c > '9') break;
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // Stopping past 0xFFFF keeps the 32-bit sum from overflowing, however many digits follow.
      if (port > 0xFFFF) break;
    }
    url.port = static_cast<uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  // An empty host names no server at all.
  if (authority.empty() || authority.size() > kMaxHostLength || url.path.size() > kMaxPathLength)
    return false;
  url.host = std::string(authority);
  out = std::move(url);
  return true;
}

std::string EncodeRequestPath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // '%' passes unchanged, so an escaped path is not escaped twice; byte 0xD6 becomes "%D6".
    if (c > 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace hoistway
