/*
 * Writes the announce request as one block of text and picks the body, a redirect target or the
 * peer list out of the raw reply bytes. The functions share no state and open no connection: a
 * caller sends what BuildRequest returns, then uses BodyStart to find where the input for
 * CompactPeers begins. The readers take a pointer and a length and stay inside them, so a reply
 * that was cut short can be passed as it is.
 */
#include "hawser/tracker_announce.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "hawser/bencode.h"

namespace hawser::announce {

namespace {

bool StartsWithScheme(std::string_view s) {
  return s.size() >= 7 && strncasecmp(s.data(), "http://", 7) == 0;
}

// Plain byte search that needs no terminating zero; a pattern longer than the input is refused
// first.
const uint8_t* Find(const uint8_t* b, size_t n, std::string_view what) {
  if (what.size() > n) return nullptr;
  for (size_t i = 0; i + what.size() <= n; ++i)
    if (std::memcmp(b + i, what.data(), what.size()) == 0) return b + i;
  return nullptr;
}

}  // namespace

std::string Escape(const uint8_t* bytes, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = bytes[i];
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string BuildRequest(const uint8_t hash[20], std::string_view peerId, uint16_t port, uint64_t left,
                         std::string_view host) {
  std::string id(peerId.substr(0, 20));
  // Pads a short id with '0' to the 20 bytes that Escape reads below.
  id.resize(20, '0');
  std::string r = "GET /announce?info_hash=" + Escape(hash, 20);
  r += "&peer_id=" + Escape(reinterpret_cast<const uint8_t*>(id.data()), 20);
  r += "&port=" + std::to_string(port);
  r += "&uploaded=0&downloaded=0&left=" + std::to_string(left);
  r += "&compact=1&no_peer_id=1&numwant=200&event=started ";
  r += "HTTP/1.0\r\nUser-Agent: BitTorrent/3.4.2\r\nConnection: close\r\n";
  r += "Host: ";
  r += host;
  r += "\r\n\r\n";
  return r;
}

std::string UrlHost(std::string_view url) {
  if (!StartsWithScheme(url)) return std::string();
  std::string_view rest = url.substr(7);
  return std::string(rest.substr(0, rest.find_first_of("/?")));
}

size_t BodyStart(const uint8_t* reply, size_t length) {
  if (const uint8_t* p = Find(reply, length, "\r\n\r\n")) return static_cast<size_t>(p - reply) + 4;
  if (const uint8_t* p = Find(reply, length, "\n\n")) return static_cast<size_t>(p - reply) + 2;
  if (const uint8_t* p = Find(reply, length, "\r\r")) return static_cast<size_t>(p - reply) + 2;
  return 0;
}

bool RedirectTarget(const uint8_t* reply, size_t length, std::string* target) {
  const uint8_t* at = reply;
  size_t left = length;
  // The first "Location: " that is followed by the scheme.
  while (const uint8_t* p = Find(at, left, "Location: ")) {
    const size_t from = static_cast<size_t>(p - reply) + 10;
    std::string_view rest(reinterpret_cast<const char*>(reply) + from, length - from);
    if (StartsWithScheme(rest)) {
      const size_t slash = rest.find('/', 8);
      const size_t end = rest.find_first_of("\r\n", 7);
      if (slash == std::string_view::npos || (end != std::string_view::npos && end < slash) || slash == 7)
        return false;
      *target = std::string(rest.substr(0, slash));
      return true;
    }
    // A Location without the scheme is passed over and the search resumes after it.
    at = p + 10;
    left = length - static_cast<size_t>(at - reply);
  }
  return false;
}

int CompactPeers(const uint8_t* body, size_t length, const std::function<void(uint32_t, uint16_t)>& peer) {
  BencodeReader r(body, length);
  if (!r.Accept('d')) return -1;
  while (!r.AtEnd() && r.Peek() != 'e') {
    std::string_view key;
    if (!r.ReadString(&key)) return -1;
    if (key != "peers") {
      if (!r.SkipValue(1)) return -1;
      continue;
    }
    // The list may be cut by the reply limit: its whole entries count.
    size_t p = r.Pos();
    uint64_t declared = 0;
    bool digits = false;
    for (; p < length && body[p] >= '0' && body[p] <= '9'; ++p) {
      // With a length of 2400 the value stops growing at 24009 at the latest, so a long run of
      // digits cannot overflow it.
      if (declared <= length) declared = declared * 10 + (body[p] - '0');  // saturates past the input
      digits = true;
    }
    if (!digits || p >= length || body[p] != ':') return -1;  // the dictionary form is not read
    ++p;
    // If 600 bytes are declared and 100 are present, 100 count and the loop gives 16 entries,
    // leaving the last 4 bytes unread.
    const size_t present = static_cast<size_t>(std::min<uint64_t>(declared, length - p));
    int n = 0;
    for (size_t i = 0; i + 6 <= present; i += 6, ++n) {
      uint32_t addr;
      uint16_t port;
      // Copying the bytes unchanged keeps network order and avoids unaligned reads.
      std::memcpy(&addr, body + p + i, 4);
      std::memcpy(&port, body + p + i + 4, 2);
      peer(addr, port);
    }
    return n;
  }
  return -1;
}

}  // namespace hawser::announce
