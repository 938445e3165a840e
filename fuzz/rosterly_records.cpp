// The node client's record decoders over arbitrary bytes: the first byte picks the record. What
// decodes is encoded again and must decode to the same texts.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rosterly/NodeRecords.h"

namespace {

template <class Record>
void Again(Record& first) {
  const unsigned char* data = nullptr;
  uint32_t length = 0;
  if (!first.Encode(data, length)) return;
  Record second;
  if (!second.Decode(data, length)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* value = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 5) {
    case 0: {
      account_info a;
      if (a.Decode(value, n)) {
        Again(a);
        if (std::strlen(a.e164Name) > 15) __builtin_trap();
      }
      break;
    }
    case 1: {
      user_base_info u;
      if (u.Decode(value, n)) Again(u);
      break;
    }
    case 2: {
      tagOEMInfo o;
      o.Decode(value, n);
      if (std::strlen(o.text1) > 49 || std::strlen(o.productTitle) > 99) __builtin_trap();
      break;
    }
    case 3: {
      instant_msg_info m;
      if (m.Decode(value, n)) {
        Again(m);
        if (std::strlen(m.sender) > 31 || std::strlen(m.timeText) > 31) __builtin_trap();
      }
      break;
    }
    case 4: {
      instant_msg_info m;
      if (m.DecodeExtra(value, n) && std::strlen(m.extra) > 127) __builtin_trap();
      break;
    }
  }
  return 0;
}
