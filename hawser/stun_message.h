#pragma once
// The STUN messages of the NAT type probe (the classic, pre-XOR form): Binding Requests the
// probe writes, and the answers it reads. Pure functions over received bytes, shared with the
// fuzzer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hawser::stun {

constexpr size_t kHeaderSize = 20;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint32_t kChangeAddress = 0x04, kChangePort = 0x02;

// Port and address in host order.
struct Address {
  bool present = false;
  uint8_t reserved = 0;
  uint16_t port = 0;
  uint32_t address = 0;
};

struct Message {
  uint16_t type = 0;
  uint16_t length = 0;
  uint8_t id[16] = {};
  Address mapped, response, source, changed, reflected, xorMapped, secondary;
  bool hasChangeRequest = false;
  uint32_t changeRequest = 0;
  bool hasErrorCode = false;
  uint8_t errorClass = 0, errorNumber = 0;
};

// The 28-byte request: the header and one CHANGE-REQUEST with `flags`.
std::vector<uint8_t> BuildBindingRequest(const uint8_t id[16], uint32_t flags);

// False for a message that is short, whose length field disagrees with its size, or that
// holds an attribute that does not read (`out` then keeps the header when it arrived).
// Values whose length is not a multiple of 4 may be followed by padding or not.
// The lines that say why a message was refused go to `why` when given, for the engine's log.
bool ParseMessage(const uint8_t* bytes, size_t length, Message* out, std::vector<std::string>* why = nullptr);

}  // namespace hawser::stun
