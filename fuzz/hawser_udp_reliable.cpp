// Datagrams from peers into both UDP sorters with reassembly: the input is a run of records
// (selector byte, 16-bit length, bytes); selector bit 0 picks the per-peer link or the shared
// channel, bit 1 the source port. A message put together from fragments must agree with its
// own length word.
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "hawser/task_base.h"
#include "hawser/udp_channel.h"
#include "hawser/udp_socket.h"
#include "platform/byte_order.h"

namespace {

class Checker : public hawser::CTaskBase {
 public:
  Checker() : CTaskBase(hawser::kTaskDownload, "") { SetRunState(hawser::kRunRunning); }
  int Start() override { return 0; }
  int OnMessage(int type, const uint8_t* bytes, uint32_t length, hawser::CSocketBase*, int) override {
    // Rendezvous-shaped datagrams go on as they came; only assembled messages are checked.
    const bool rendezvousShape = plat::GetBE16(bytes) == length;
    if (type < 100 && length > hawser::kLargestWholeMessage && !rendezvousShape &&
        plat::GetBE32(bytes) + 4ull != length)
      __builtin_trap();
    return 0;
  }
};

struct NullSink : hawser::IChannelOwner {
  void OnDatagram(int, uint8_t*, uint32_t, const sockaddr_in&, hawser::CUdpChannel*) override {}
  void KeepLogin(hawser::CUdpChannel*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Checker task;
  static NullSink sink;
  auto socket = std::make_shared<hawser::CUdpSocket>(
      std::make_unique<hawser::CPeerRecord>(inet_addr("127.0.0.1"), htons(9), 1, nullptr), &task);
  auto channel = std::make_shared<hawser::CUdpChannel>(nullptr, nullptr, &sink, 0);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t selector = data[at];
    const uint32_t length = plat::GetBE16(data + at + 1);
    at += 3;
    if (length > size - at || length > 1600) break;
    uint8_t datagram[1600];
    std::memcpy(datagram, data + at, length);
    at += length;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.1");
    from.sin_port = htons(selector & 2 ? 9 : 10);
    if (selector & 1)
      channel->Classify(datagram, length, from);
    else
      socket->Classify(datagram, length, from);
  }
  return 0;
}
