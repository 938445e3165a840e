// Proxy answers as the negotiation reads them: any bytes, in any pieces, must end in exactly one
// outcome (tunnel ready or one report) or in waiting for more, never in a read past a buffer.
//
// Input: byte 0 picks the proxy type (SOCKS4, SOCKS4A, SOCKS5, HTTP) and whether the target is
// a name and credentials are given; then pieces, each a length byte and that many answer bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "IMCommon/AsyncProxySocketLayer.h"
#include "platform/socket.h"

namespace {

class FuzzOwner : public CAsyncProxyCallBack {
 public:
  std::vector<uint8_t> pending;  // bytes of the current piece not yet received
  bool ended = false;            // the proxy closed
  int ready = 0, reports = 0;

  int Connect(const char*, unsigned) override { return 1; }
  int Send(const void*, int len) override { return len; }
  int Receive(void* buf, int len) override {
    if (pending.empty()) {
      if (ended) return 0;
      plat::WSASetLastError(plat::WSAEWOULDBLOCK);
      return -1;
    }
    size_t n = static_cast<size_t>(len) < pending.size() ? static_cast<size_t>(len) : pending.size();
    std::memcpy(buf, pending.data(), n);
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
    return static_cast<int>(n);
  }
  int OnProxyEvent(int, int) override {
    ++reports;
    return 0;
  }
  int GetPeerName(sockaddr*, socklen_t*) override { return -1; }
  void Close() override {}
  void OnTunnelReady() override { ++ready; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kTypes[] = {PROXYTYPE_SOCKS4, PROXYTYPE_SOCKS4A, PROXYTYPE_SOCKS5, PROXYTYPE_HTTP11};
  int type = kTypes[data[0] & 3];
  bool byName = (data[0] & 4) != 0;
  bool creds = (data[0] & 8) != 0;
  FuzzOwner owner;
  CAsyncProxySocketLayer layer(&owner);
  layer.SetProxy(type, "127.0.0.1", 1080, creds ? "user" : nullptr, creds ? "pass" : nullptr);
  if (!layer.Connect(byName ? "target.test" : "10.0.0.1", 0x901F)) return 0;
  layer.OnConnect(0);
  size_t pos = 1;
  while (pos < size && layer.IsNegotiating()) {
    size_t len = data[pos++];
    if (len > size - pos) len = size - pos;
    owner.pending.assign(data + pos, data + pos + len);
    pos += len;
    // Readiness is level-triggered: bytes left after a step are offered again.
    do {
      layer.OnReceive(0);
    } while (!owner.pending.empty() && layer.IsNegotiating());
  }
  owner.ended = true;
  while (layer.IsNegotiating()) layer.OnReceive(0);
  // Whatever the bytes, the negotiation ends exactly once.
  if (owner.ready + owner.reports != 1 || layer.IsNegotiating()) abort();
  return 0;
}
