/*
 * Turns a hive into one flat checksummed byte string and back. Parsing checks size, magic and CRC
 * first, then reads keys and values through a cursor that refuses to pass the end, and last adds
 * parent keys the input left out. Serializing walks the same map in its sorted order, so equal
 * maps give equal bytes. Both sides depend on the map being indexed by the folded path while the
 * record keeps the path as created.
 */
#include "platform/src/registry_hive.h"

#include <set>

#include "platform/byte_order.h"
#include "platform/codepage.h"

namespace plat::internal {

namespace {
constexpr char kMagic[8] = {'M', 'V', 'X', 'H', 'I', 'V', 'E', '1'};

// Bounds-checked little-endian reader.
class Reader {
 public:
  Reader(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  // Cannot wrap below zero: pos_ moves only after a read has been checked against this.
  std::size_t Left() const { return n_ - pos_; }
  bool U16(uint32_t& v) {
    if (Left() < 2) return false;
    v = GetLE16(p_ + pos_);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (Left() < 4) return false;
    v = GetLE32(p_ + pos_);
    pos_ += 4;
    return true;
  }
  bool Bytes(std::size_t len, std::string& out) {
    if (Left() < len) return false;
    out.assign(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len;
    return true;
  }

 private:
  const uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace

// Seeds the root, so even a hive reset after a failed parse holds one key.
Hive::Hive() { keys.emplace(std::string(), RegKeyRec{}); }

std::string FoldKey(std::string_view text) { return UpperCaseGbk(text); }

bool SplitKeyPath(std::string_view path, std::vector<std::string>& elements) {
  elements.clear();
  std::string cur;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // In GBK a trail byte can have the same value as '\', so both bytes are copied together and
    // the second is not tested as a separator. A lead byte at the very end has no partner and is
    // kept as a plain byte.
    if (IsDBCSLeadByte(static_cast<uint8_t>(c)) && i + 1 < path.size()) {
      cur += c;
      cur += path[++i];
      continue;
    }
    if (c == '\\') {
      // Leading, trailing and doubled separators vanish here: "\a\\b\" gives "a" and "b".
      if (!cur.empty()) elements.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) elements.push_back(std::move(cur));
  for (const auto& e : elements)
    if (e.size() > kMaxKeyElement) return false;
  return true;
}

std::string JoinKeyPath(const std::vector<std::string>& elements) {
  std::string out;
  for (const auto& e : elements) {
    if (!out.empty()) out += '\\';
    out += e;
  }
  return out;
}

bool ParseHive(const uint8_t* data, std::size_t size, Hive& hive, std::string& error) {
  hive = Hive();
  auto fail = [&](const char* why) {
    hive = Hive();
    error = why;
    return false;
  };
  if (size > kMaxHiveBytes) return fail("hive file too large");
  // The minimum is 8 + 4 + 4 = 16 bytes, which also keeps the subtractions below from wrapping.
  if (size < sizeof kMagic + 4 + 4) return fail("hive file too short");
  if (std::string_view(reinterpret_cast<const char*>(data), sizeof kMagic) !=
      std::string_view(kMagic, sizeof kMagic))
    return fail("not a hive file (bad magic)");
  const std::size_t body = size - 4;
  if (HiveCrc(data, body) != GetLE32(data + body)) return fail("hive checksum mismatch");

  Reader r(data + sizeof kMagic, body - sizeof kMagic);
  uint32_t keyCount = 0;
  if (!r.U32(keyCount)) return fail("truncated key count");
  // Every key takes at least 6 bytes, which bounds a forged count.
  if (keyCount > r.Left() / 6) return fail("key count exceeds file size");
  bool seenRoot = false;
  for (uint32_t k = 0; k < keyCount; ++k) {
    uint32_t pathLen = 0;
    RegKeyRec key;
    if (!r.U16(pathLen) || !r.Bytes(pathLen, key.path)) return fail("truncated key path");
    if (pathLen > kMaxKeyPath) return fail("key path too long");
    std::vector<std::string> elements;
    if (!SplitKeyPath(key.path, elements)) return fail("key name too long");
    // Splitting drops empty elements, so a path such as "a\\b" rejoins as "a\b" and is refused.
    // Each accepted path therefore has one spelling of its separators.
    if (JoinKeyPath(elements) != key.path) return fail("malformed key path");
    uint32_t valueCount = 0;
    if (!r.U32(valueCount)) return fail("truncated value count");
    // A value takes at least 2 + 4 + 4 = 10 bytes, so the reserve below stays in proportion to the
    // input.
    if (valueCount > r.Left() / 10) return fail("value count exceeds file size");
    std::set<std::string> names;
    key.values.reserve(valueCount);
    for (uint32_t v = 0; v < valueCount; ++v) {
      RegValueRec val;
      uint32_t nameLen = 0, dataLen = 0;
      if (!r.U16(nameLen) || !r.Bytes(nameLen, val.name)) return fail("truncated value name");
      if (nameLen > kMaxValueName) return fail("value name too long");
      if (!r.U32(val.type) || !r.U32(dataLen)) return fail("truncated value header");
      if (dataLen > kMaxValueData) return fail("value data too large");
      if (!r.Bytes(dataLen, val.data)) return fail("truncated value data");
      // Names are compared folded, so two that differ only in case count as duplicates.
      if (!names.insert(FoldKey(val.name)).second) return fail("duplicate value name");
      key.values.push_back(std::move(val));
    }
    std::string folded = FoldKey(key.path);
    // The constructor already put the root in the map, where emplace would report a duplicate; the
    // flag tells that seed from a second root record.
    if (folded.empty()) {
      if (seenRoot) return fail("duplicate key");
      seenRoot = true;
      hive.keys[folded] = std::move(key);
      continue;
    }
    if (!hive.keys.emplace(folded, std::move(key)).second) return fail("duplicate key");
  }
  if (r.Left() != 0) return fail("trailing bytes after the last key");
  // Every key's parents exist, so that enumeration finds it.
  std::vector<std::pair<std::string, RegKeyRec>> missing;
  // New parents are gathered aside so the map does not change during the walk. A lone "a\b\c"
  // yields "a\b" and "a". Siblings may list the same parent twice; emplace then keeps the first.
  for (const auto& [folded, key] : hive.keys) {
    std::vector<std::string> elements;
    SplitKeyPath(key.path, elements);
    while (elements.size() > 1) {
      elements.pop_back();
      std::string parent = JoinKeyPath(elements);
      if (!hive.keys.count(FoldKey(parent))) missing.push_back({FoldKey(parent), {parent, {}}});
    }
  }
  for (auto& m : missing) hive.keys.emplace(std::move(m.first), std::move(m.second));
  error.clear();
  return true;
}

std::string SerializeHive(const Hive& hive) {
  std::string out(kMagic, sizeof kMagic);
  AppendLE32(out, static_cast<uint32_t>(hive.keys.size()));
  for (const auto& [folded, key] : hive.keys) {
    AppendLE16(out, static_cast<uint16_t>(key.path.size()));
    out += key.path;
    AppendLE32(out, static_cast<uint32_t>(key.values.size()));
    for (const auto& v : key.values) {
      AppendLE16(out, static_cast<uint16_t>(v.name.size()));
      out += v.name;
      AppendLE32(out, v.type);
      AppendLE32(out, static_cast<uint32_t>(v.data.size()));
      out += v.data;
    }
  }
  // The checksum is computed before it is appended, so it covers everything from the magic to the
  // last value.
  AppendLE32(out, HiveCrc(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  return out;
}

}  // namespace plat::internal
