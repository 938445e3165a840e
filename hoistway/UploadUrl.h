#pragma once
// Destination addresses of uploads: "http://host[:port]/path" goes by HTTP PUT,
// "morvextp://host[:port]/path" by the block protocol. The port is read but never used: HTTP
// always goes to port 80, the block protocol to 16000.
#include <cstdint>
#include <string>
#include <string_view>

namespace hoistway {

enum UploadScheme { kSchemeHttp = 0, kSchemeMorvexTP = 2 };

struct UploadUrl {
  int scheme = kSchemeHttp;
  std::string host;
  uint16_t port = 80;
  // With its leading '/' for HTTP, without it for the block protocol.
  std::string path;
};

inline constexpr size_t kMaxHostLength = 255;
inline constexpr size_t kMaxPathLength = 2047;

// False for an address that is not one of the two forms, or whose host or path is longer than
// the fields that hold them. Never reads beyond `address`.
bool ParseUploadUrl(std::string_view address, UploadUrl& out);

// The path as it goes on the request line: bytes outside printable ASCII and the blank as %XX.
std::string EncodeRequestPath(std::string_view path);

}  // namespace hoistway
