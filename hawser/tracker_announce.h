#pragma once
// The HTTP tracker announce: the request text and the readers of what a tracker answers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace hawser::announce {

// The most reply bytes read; the rest of a longer reply is never looked at.
constexpr size_t kReplyLimit = 2400;

// Digits and ASCII letters as themselves, every other byte as '%' and two upper-case digits.
std::string Escape(const uint8_t* bytes, size_t length);

// The GET request for `hash`, from `peerId` (20 bytes) listening on `port` (host order),
// with `left` bytes to fetch, to the tracker `host` ("name[:port]", may be empty).
std::string BuildRequest(const uint8_t hash[20], std::string_view peerId, uint16_t port, uint64_t left,
                         std::string_view host);

// The host text ("name[:port]") of an http URL; empty when the text does not begin with
// the scheme.
std::string UrlHost(std::string_view url);

// Offset of the body after the first "\r\n\r\n", else "\n\n", else "\r\r"; 0 without one.
size_t BodyStart(const uint8_t* reply, size_t length);

// The Location target of a redirect reply, scheme, host and optional port
// ("http://name[:port]"), up to the first '/' after the scheme; false without one.
bool RedirectTarget(const uint8_t* reply, size_t length, std::string* target);

// Walks the reply body (a bencoded dictionary, possibly cut short) for its "peers" byte
// string and gives each whole 6-byte entry (address and port in network order) to `peer`.
// Returns the entries given, or -1 when the body holds no compact list.
int CompactPeers(const uint8_t* body, size_t length, const std::function<void(uint32_t, uint16_t)>& peer);

}  // namespace hawser::announce
