// Tracker announce replies: header end, status line, redirect target and the compact peer list.
#include <cstdlib>
#include <string>

#include "hawser/tcp_connections.h"
#include "hawser/tracker_announce.h"

// Cuts the input to the reply limit, then runs the readers of a tracker reply over it, aborting
// when a result reaches past the bytes given.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > hawser::announce::kReplyLimit) size = hawser::announce::kReplyLimit;
  const size_t body = hawser::announce::BodyStart(data, size);
  if (body > size) std::abort();
  hawser::CHttpConnection::StatusCode(data, body ? body : size);
  std::string target;
  if (hawser::announce::RedirectTarget(data, size, &target) && target.size() > size) std::abort();
  int seen = 0;
  const int n = hawser::announce::CompactPeers(data + body, size - body, [&](uint32_t, uint16_t) { ++seen; });
  // A negative count passes; otherwise it must equal the callbacks made, and 20 peers need at
  // least 120 input bytes.
  if (n >= 0 && (n != seen || size_t(n) * 6 > size)) std::abort();
  return 0;
}
