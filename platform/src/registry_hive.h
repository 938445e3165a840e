#pragma once
// The registry hive file: one hive (all keys of one root) as a flat list of keys with their values.
//
// Layout (integers little-endian):
//   0   8  magic "MVXHIVE1"
//   8   4  key count K
//   12     K keys, each:
//            2  path length P (bytes), then P bytes: the key path below the root, elements joined
//               by '\' in the case they were created with ("" is the root itself)
//            4  value count V, then V values, each:
//                 2  name length N, then N bytes of name ("" is the default value)
//                 4  type (REG_SZ, REG_DWORD, REG_BINARY, ...)
//                 4  data length D, then D bytes of data
//   end-4  4  CRC-32 (IEEE) of every byte before it
// The file is written whole and renamed into place; it is read whole and checked entirely before
// any of it is used.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plat::internal {

constexpr std::size_t kMaxHiveBytes = 64u * 1024u * 1024u;
constexpr std::size_t kMaxKeyElement = 255;   // bytes of one element of a key path
constexpr std::size_t kMaxKeyPath = 32767;    // bytes of a whole key path
constexpr std::size_t kMaxValueName = 16383;  // bytes of a value name
constexpr std::size_t kMaxValueData = 16u * 1024u * 1024u;

struct RegValueRec {
  std::string name;
  uint32_t type = 0;
  std::string data;
};

struct RegKeyRec {
  std::string path;  // as created
  std::vector<RegValueRec> values;
};

// Keys by folded path (UpperCaseGbk). The root ("") is always present.
struct Hive {
  std::map<std::string, RegKeyRec> keys;
  Hive();
};

// Splits a key path at '\' (never at the trail byte of a double-byte character); empty elements
// are dropped. False when an element is longer than kMaxKeyElement.
bool SplitKeyPath(std::string_view path, std::vector<std::string>& elements);
std::string JoinKeyPath(const std::vector<std::string>& elements);
std::string FoldKey(std::string_view text);

// Parses a hive file. On failure `error` says what is wrong and the hive is left empty.
bool ParseHive(const uint8_t* data, std::size_t size, Hive& hive, std::string& error);
std::string SerializeHive(const Hive& hive);

// CRC-32 (zlib's) of the bytes before the checksum.
inline uint32_t HiveCrc(const uint8_t* data, std::size_t size) { return uint32_t(crc32_z(0, data, size)); }

}  // namespace plat::internal
