#pragma once
// What a connection knows of its remote peer: address, port, peer id and NAT type.
#include <cstdint>
#include <cstring>

namespace hawser {

class CPeerRecord {
 public:
  enum Kind : int32_t { kOwnClient = 1, kOtherClient = 2 };

  // Address and port in network order; without an id the record carries twenty '0'.
  CPeerRecord(uint32_t address, uint16_t port, int32_t natType, const uint8_t* peerId);
  virtual ~CPeerRecord() = default;

  void SetPeerId(const uint8_t id[20]);
  uint32_t Address() const { return address_; }
  uint32_t DisplayAddress() const { return displayAddress_; }
  uint16_t Port() const { return port_; }
  int32_t NatType() const { return natType_; }
  int32_t Kind() const { return kind_; }
  const uint8_t* PeerId() const { return peerId_; }
  bool HasPeerId(const uint8_t id[20]) const { return std::memcmp(peerId_, id, 20) == 0; }

 private:
  uint32_t address_;
  uint32_t displayAddress_;
  uint8_t peerId_[20];
  int32_t kind_ = kOtherClient;
  int32_t natType_;
  uint16_t port_;
};

}  // namespace hawser
