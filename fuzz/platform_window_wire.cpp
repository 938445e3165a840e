// Window-message records from another process: the parser must reject or accept any bytes
// without reading past them, and what it accepts must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/src/window_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plat::wire;
  Request req;
  size_t total = 0;
  Parse p = ParseRequest(data, size, &req, &total);
  if (p == Parse::Ok) {
    std::vector<uint8_t> again = EncodeRequest(req);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  } else if (p == Parse::NeedMore && size >= kRequestHead && total <= size) {
    std::abort();  // claimed to need more than it already had
  }
  Reply rep;
  if (ParseReply(data, size, &rep) == Parse::Ok) {
    uint8_t out[kReplySize];
    EncodeReply(rep, out);
    if (std::memcmp(out, data, kReplySize) != 0) std::abort();
  }
  return 0;
}
