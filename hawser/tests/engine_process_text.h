#pragma once
// What the engine-process tests share: shared content made from a seed, and the values the
// engine host prints on its log lines.
#include <cstdint>
#include <string>

namespace hawser::test {

// `size` bytes of a fixed pseudo-random sequence started from `seed`.
inline std::string Content(uint32_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  return s;
}

// The text after `key` on the last line of `log` that starts with it; empty without one.
inline std::string After(const std::string& log, const std::string& key) {
  const size_t at = log.rfind(key);
  if (at == std::string::npos || (at > 0 && log[at - 1] != '\n')) return "";
  const size_t end = log.find('\n', at);
  if (end == std::string::npos) return "";
  return log.substr(at + key.size(), end - at - key.size());
}

}  // namespace hawser::test
