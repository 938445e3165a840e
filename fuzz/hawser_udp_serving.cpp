// Datagrams that peers send to the shared channel for a share: the input is a run of records
// (selector byte, 16-bit length, bytes); the selector's low bits pick the code the channel would
// hand on (greeting, interested, request, metainfo request) and the high bits the sender's port.
// Every answer must be our 63-byte greeting or one whole message that fits the channel's largest.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "hawser/engine_utils.h"
#include "hawser/peer_wire.h"
#include "hawser/seed_task.h"
#include "hawser/settings_file.h"
#include "hawser/udp_reliable.h"
#include "hawser/udp_serving.h"
#include "platform/byte_order.h"

namespace {

std::shared_ptr<hawser::CSeedTask> MakeShare() {
  char folder[] = "/tmp/hawser-fuzz-XXXXXX";
  if (!mkdtemp(folder)) std::abort();
  const std::string dir = std::string(folder) + "/";
  hawser::Engine().dataFolder = dir;
  hawser::CSettingsFile::Instance().Open(dir + "rivlo.cfg");
  std::ofstream(dir + "clip.avi", std::ios::binary) << std::string(100000, 'x') + std::string(3, 'y');
  auto task = std::make_shared<hawser::CSeedTask>(false, dir + "clip.avi");
  if (task->Start() != 0) std::abort();
  return task;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<hawser::CSeedTask> task = MakeShare();
  hawser::CUdpServing serving(
      [](const uint8_t* bytes, uint32_t length, uint32_t, uint16_t) {
        const bool greeting = length == hawser::wire::kOwnGreetingSize && bytes[0] == 14;
        if (!greeting &&
            (length < 5 || length > hawser::kMaxReliableMessage || plat::GetBE32(bytes) + 4ull != length))
          __builtin_trap();
        return int(length);
      },
      [](const uint8_t hash[20]) -> std::shared_ptr<hawser::CTaskBase> {
        return task->MatchesInfoHash(hash) ? task : nullptr;
      });
  static const int kCodes[4] = {100, 2, 6, 9};
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t selector = data[at];
    const uint32_t length = plat::GetBE16(data + at + 1);
    at += 3;
    if (length > size - at || length > 1600) break;
    std::string datagram(reinterpret_cast<const char*>(data + at), length);
    at += length;
    // A greeting record gets the share's hash so that requests after it reach the piece reads.
    if ((selector & 3) == 0 && length >= 43) std::memcpy(&datagram[23], task->InfoHash().hash, 20);
    serving.OnDatagram(kCodes[selector & 3], reinterpret_cast<const uint8_t*>(datagram.data()), length,
                       inet_addr("127.0.0.1"), htons(uint16_t(4000 + (selector >> 2))));
  }
  return 0;
}
