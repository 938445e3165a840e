// Bencoded metainfo arrives from disk, from web servers and from peers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hawser/bencode.h"

namespace {

// Walks a value the way the metainfo parser does and checks every view stays inside the input.
bool Walk(hawser::BencodeReader& r, const uint8_t* data, size_t size, int depth) {
  const int c = r.Peek();
  if (c == 'd' || c == 'l') {
    if (depth + 1 > hawser::kBencodeMaxDepth) return false;
    r.Accept(char(c));
    while (true) {
      if (r.AtEnd()) return false;
      if (r.Accept('e')) return true;
      if (c == 'd') {
        std::string_view key;
        if (!r.ReadString(&key)) return false;
        if (key.data() < reinterpret_cast<const char*>(data) ||
            key.data() + key.size() > reinterpret_cast<const char*>(data) + size)
          __builtin_trap();
      }
      if (!Walk(r, data, size, depth + 1)) return false;
    }
  }
  if (c == 'i') {
    int64_t v;
    return r.ReadInt(&v);
  }
  std::string_view s;
  if (!r.ReadString(&s)) return false;
  if (s.data() + s.size() > reinterpret_cast<const char*>(data) + size) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hawser::BencodeReader walker(data, size);
  const bool walked = Walk(walker, data, size, 0) && walker.AtEnd();
  // The skipping path and the walking path must agree on what is well formed.
  if (walked != hawser::BencodeValidate(data, size)) __builtin_trap();
  return 0;
}
