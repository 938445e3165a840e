#pragma once
// Command codes of the server protocol that the communication layer itself uses, and the
// attribute types it reads and writes. A reply carries its request's code plus one; the service
// libraries keep their own codes and cast them to _cmd_code when they register a request.
#include <cstdint>

namespace COMM_CONST {

enum _cmd_code : uint16_t {
  QUIT_DISPATCHER = 1,  // quit marker inside the dispatcher queue, never sent
  KEEP_ALIVE = 101,
  CONTACT = 103,
  RELAY_FRAME = 104,
  COMPRESSED_FRAME = 105,
  TUNNEL_NOTICE = 106,
  SERVER_KICK_348 = 348,
  SERVER_KICK_351 = 351,
  TUNNEL_PUNCH_REQ = 500,
  TUNNEL_PUNCH_RSP = 501,
  TUNNEL_PORT_PROBE = 502,
  FRAGMENT_JOINED_ACK = 507,
  LOCAL_TUNNEL_OPENED = 508,  // local notice, never sent
  TUNNEL_PROBE = 1003,
  TUNNEL_PROBE_RSP = 1004,
  UDP_FRAGMENT = 1005,
  LOCAL_SERVER_DISCONNECTED = 2501,  // local notice, never sent
  LOCAL_SERVER_CONNECTED = 2502,     // local notice, never sent
  QUERY_SESSION_REQ = 3702,
  QUERY_SESSION_RSP = 3703,
};

// Attribute types.
enum : uint16_t {
  RET_STATUS = 100,
  E164NAME = 104,
  DISCONNECT_REASON = 115,
  FRAGMENT_BYTES = 229,
  FRAGMENT_GROUP = 230,
  COMPRESS_DATA = 231,
  UDPSTREAM_ACK_COMPLETE_SEQNO = 239,
  OPTION_SRC_LOCATION_INFO = 2007,
};

// RET_STATUS of a reply made up locally for a cancelled request.
inline constexpr uint32_t kStatusCancelled = 5;

// The largest frame the layer sends to a server: a TCP link writes each frame behind its 46-byte
// head as one entry of at most 0xFFFF bytes, and a UDP datagram holds a few bytes more.
inline constexpr uint32_t kMaxSentFrame = 0xFFFF - 46;

}  // namespace COMM_CONST
