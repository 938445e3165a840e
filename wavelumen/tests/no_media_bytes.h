#pragma once
// Bytes that are no media of any kind: a file of them is one a player must refuse.
#include <cstdint>
#include <string>

namespace wavelumen::test {

inline std::string NoMediaBytes() {
  std::string bytes(256 * 1024, '\0');
  uint32_t seed = 5;
  for (char& b : bytes) {
    seed = seed * 1103515245 + 12345;
    b = char(seed >> 23);
  }
  return bytes;
}

}  // namespace wavelumen::test
