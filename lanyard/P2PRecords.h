#pragma once
// Records of the peer tunnels and their wire forms. Addresses and ports are kept in network byte
// order, as they travel; the 16-bit type and kind fields travel big-endian.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lanyard/export.h"

namespace lanyard {
// Longest E164 name a tunnel record carries or a frame may name.
inline constexpr size_t kMaxPeerName = 15;
// Copies at most 15 characters of `text` into `out` and ends it with a NUL.
void CopyPeerName(char (&out)[kMaxPeerName + 1], const char* text);
}  // namespace lanyard

// What the IM node client knows of a peer when it asks for a tunnel. Wire form, 28 bytes: name
// (16 bytes, NUL-terminated), liaison IPv4 and port, the peer's own IPv4 and port.
struct LANYARD_API p2p_createinfo {
  static constexpr size_t kWireSize = 28;
  // The name that stands for no peer.
  static constexpr const char* kNoPeer = "00000000";

  char name[16] = {};
  uint32_t liaisonAddr = 0;  // the server through which the peer is reached
  uint16_t liaisonPort = 0;
  uint32_t peerAddr = 0;  // the peer as that server sees it
  uint16_t peerPort = 0;

  void Encode(unsigned char (&out)[kWireSize]) const;
  // False when short or when the name holds no NUL inside its 16 bytes.
  bool Decode(const unsigned char* data, size_t size);
};

// Attribute 216 of a relay frame: who sent it and how to answer. Wire form: n, type, kind, server
// IPv4 and port, map IPv4 and port, n bytes of name; 17 + n bytes.
struct LANYARD_API p2p_location {
  static constexpr size_t kFixedSize = 17;
  enum : uint16_t { kControl = 0, kData = 1 };

  uint16_t type = kControl;
  uint16_t kind = 0;
  uint32_t serverAddr = 0;
  uint16_t serverPort = 0;
  uint32_t mapAddr = 0;
  uint16_t mapPort = 0;
  char name[16] = {};

  void Encode(std::string& out) const;
  // False unless the length is exactly 17 + n and n is at most 15.
  bool Decode(const unsigned char* data, size_t size);
};

// Attribute 223 (P2P_ROUTE) of every frame on a tunnel socket: the sender's name and the tunnel
// kind. Wire form: n, kind, n bytes of name; 3 + n bytes.
struct LANYARD_API p2p_route_info {
  static constexpr size_t kFixedSize = 3;

  uint16_t kind = 0;
  char name[16] = {};

  void Encode(std::string& out) const;
  // False unless the length is exactly 3 + n and n is at most 15.
  bool Decode(const unsigned char* data, size_t size);
};

// Attribute 220: 32-bit zero, then the sender's NAT flag.
struct punch_info {
  static constexpr size_t kWireSize = 5;
  uint8_t natFlag = 0;

  void Encode(std::string& out) const;
  bool Decode(const unsigned char* data, size_t size);
};

// Attribute 221: 4 zero bytes, 32-bit probe index, IPv4 address, port.
struct p2p_address {
  static constexpr size_t kWireSize = 14;
  uint32_t index = 0;
  uint32_t addr = 0;
  uint16_t port = 0;

  void Encode(std::string& out) const;
  bool Decode(const unsigned char* data, size_t size);
};

// Attribute 214: a first pair (0xFFFFFFFF/0xFFFF from the client, the sender as the server saw
// it after relaying) and the destination pair.
struct route_record {
  static constexpr size_t kWireSize = 12;
  uint32_t firstAddr = 0xFFFFFFFFu;
  uint16_t firstPort = 0xFFFF;
  uint32_t destAddr = 0;
  uint16_t destPort = 0;

  void Encode(std::string& out) const;
  bool Decode(const unsigned char* data, size_t size);
};

// Attribute types of the tunnel frames.
namespace lanyard::p2p_attr {
inline constexpr uint16_t kRoute = 214;          // route_record
inline constexpr uint16_t kInnerFrame = 215;     // the carried frame
inline constexpr uint16_t kLocation = 216;       // p2p_location
inline constexpr uint16_t kPunchInfo = 220;      // punch_info
inline constexpr uint16_t kAddress = 221;        // p2p_address
inline constexpr uint16_t kP2PRoute = 223;       // P2P_ROUTE, p2p_route_info
inline constexpr uint16_t kSameNat = 228;        // 32-bit, 1 when both sides share a NAT
inline constexpr uint16_t kOpenedValue = 802;    // 32-bit, notice 508
inline constexpr uint16_t kOpenedAddress = 803;  // address_info wire form, notice 508
}  // namespace lanyard::p2p_attr
