// The server link's parsers over arbitrary input: the framed TCP stream (heads, headers, bodies
// cut anywhere), the agent's handling of a server frame (CONTACT answers with their address
// lists, notices, relays) and the CONTACT address decoder.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lanyard/ContactAddress.h"
#include "lanyard/ServerAgent.h"
#include "lanyard/TCPIO.h"

namespace {

class Link : public CTCPIO {
 public:
  bool IsKeepAliveWanted() override { return false; }
  bool IsConnected() override { return true; }
};

void Stream(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  Link link;
  link.Attach(sv[0]);
  // The first byte says whether the link has written (and so reads heads).
  if (size > 0 && (data[0] & 1)) {
    const char ping[10] = {101, 0, 0, 0, 0, 1, 0, 0, 0, 10};
    link.handle_output(ping, sizeof(ping), true);
  }
  if (size > 1) {
    size_t off = 1;
    while (off < size) {
      ssize_t n = ::write(sv[1], data + off, size - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(sv[1]);
  for (int i = 0; i < 10000; ++i) {
    int r = link.handle_input(sv[0], nullptr);
    if (r < 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  if (mode == 0) {
    Stream(rest, n);
  } else if (mode == 1) {
    static CServerAgent* agent = new CServerAgent("127.0.0.1", 16000, true, nullptr);
    std::vector<unsigned char> frame(rest, rest + n);
    agent->OnFrame(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0);
  } else {
    lanyard::DecodeContactAddress(rest, n);
  }
  return 0;
}
