#pragma once
// Pieces of tunnel frames as a peer writes them, for the tunnel tests.
#include <cstdint>
#include <string>

#include "IMCommon/CommFrame.h"
#include "lanyard/P2PRecords.h"

namespace lanyard_test {

// The P2P_ROUTE value naming `name` and the tunnel kind.
inline std::string RouteInfo(const char* name, uint16_t kind = 0) {
  p2p_route_info r;
  r.kind = kind;
  lanyard::CopyPeerName(r.name, name);
  std::string v;
  r.Encode(v);
  return v;
}

// A frame's bytes.
inline std::string Wire(const CCommFrame& f) {
  uint32_t n = 0;
  const unsigned char* b = f.GetFrameBuffer(n);
  return std::string(reinterpret_cast<const char*>(b), n);
}

}  // namespace lanyard_test
