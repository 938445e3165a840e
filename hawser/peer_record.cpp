#include "hawser/peer_record.h"

#include <random>

namespace hawser {

CPeerRecord::CPeerRecord(uint32_t address, uint16_t port, int32_t natType, const uint8_t* peerId)
    : address_(address), displayAddress_(address), natType_(natType), port_(port) {
  if (peerId) {
    SetPeerId(peerId);
  } else {
    std::memset(peerId_, '0', sizeof peerId_);
  }
}

void CPeerRecord::SetPeerId(const uint8_t id[20]) {
  std::memcpy(peerId_, id, 20);
  kind_ = std::memcmp(id, "RiV", 3) == 0 ? kOwnClient : kOtherClient;
  if (std::memcmp(id, "RiV0000", 7) == 0) {
    // Peers of this id family are shown under a made-up address.
    static thread_local std::mt19937 gen{std::random_device{}()};
    uint32_t v = gen();
    if ((v & 0xFF) == 0) v |= 0xCA;
    if (v < 0x1000000) v |= 0x6A000000;
    displayAddress_ = v;
  }
}

}  // namespace hawser
