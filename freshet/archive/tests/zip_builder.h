#pragma once
// Writes small ZIP archives field by field, with the knobs the hostile cases need (names,
// stated sizes, attributes, extra fields, shared local headers, no central directory).
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_order.h"

namespace akwtest {

class ZipBuilder {
 public:
  struct Item {
    std::string name;
    std::vector<uint8_t> data;  // bytes as stored (already packed when method != 0)
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint64_t usize = 0;
    uint32_t externalAttr = 0;
    uint16_t madeBy = 20;           // 0x03xx for Unix
    std::vector<uint8_t> extra;     // both headers
    int reuseLocalOf = -1;          // central entry pointing at an earlier item's local header
    uint32_t dosTime = 0x5A210000;  // 2025-01-01 00:00
  };

  // A stored file; crc and size from the data.
  Item& Stored(const std::string& name, const std::vector<uint8_t>& data) {
    Item it;
    it.name = name;
    it.data = data;
    it.crc = uint32_t(crc32(0, data.data(), uInt(data.size())));
    it.usize = data.size();
    items_.push_back(it);
    return items_.back();
  }
  // A raw-deflated file.
  Item& Deflated(const std::string& name, const std::vector<uint8_t>& data) {
    Item& it = Stored(name, data);
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    it.data = out;
    it.method = 8;
    return it;
  }
  Item& Dir(const std::string& name) {
    Item& it = Stored(name, {});
    it.externalAttr = 0x10;
    return it;
  }
  Item& Shared(const std::string& name, int localOf) {
    Item it = items_[size_t(localOf)];
    it.name = name;
    it.reuseLocalOf = localOf;
    items_.push_back(it);
    return items_.back();
  }

  std::vector<uint8_t> Build(bool withCentral = true) const {
    std::vector<uint8_t> z;
    std::vector<uint32_t> offsets;
    for (const Item& it : items_) {
      if (it.reuseLocalOf >= 0) {
        offsets.push_back(offsets[size_t(it.reuseLocalOf)]);
        continue;
      }
      offsets.push_back(uint32_t(z.size()));
      Put32(z, 0x04034B50);
      Put16(z, 20);
      PutSharedFields(z, it);
      z.insert(z.end(), it.name.begin(), it.name.end());
      z.insert(z.end(), it.extra.begin(), it.extra.end());
      z.insert(z.end(), it.data.begin(), it.data.end());
    }
    if (!withCentral) return z;
    uint32_t cdStart = uint32_t(z.size());
    for (size_t i = 0; i < items_.size(); ++i) {
      const Item& it = items_[i];
      Put32(z, 0x02014B50);
      Put16(z, it.madeBy);
      Put16(z, 20);
      PutSharedFields(z, it);
      Put16(z, 0);
      Put16(z, 0);
      Put16(z, 0);
      Put32(z, it.externalAttr);
      Put32(z, offsets[i]);
      z.insert(z.end(), it.name.begin(), it.name.end());
      z.insert(z.end(), it.extra.begin(), it.extra.end());
    }
    uint32_t cdSize = uint32_t(z.size()) - cdStart;
    Put32(z, 0x06054B50);
    Put16(z, 0);
    Put16(z, 0);
    Put16(z, uint16_t(items_.size()));
    Put16(z, uint16_t(items_.size()));
    Put32(z, cdSize);
    Put32(z, cdStart);
    Put16(z, 0);
    return z;
  }

  static void Put16(std::vector<uint8_t>& z, uint32_t v) { plat::AppendLE16(z, uint16_t(v)); }
  static void Put32(std::vector<uint8_t>& z, uint32_t v) { plat::AppendLE32(z, v); }
  // The fields the local and the central header share, from the flags to the extra length.
  static void PutSharedFields(std::vector<uint8_t>& z, const Item& it) {
    Put16(z, it.flags);
    Put16(z, it.method);
    Put32(z, it.dosTime);
    Put32(z, it.crc);
    Put32(z, uint32_t(it.data.size()));
    Put32(z, uint32_t(it.usize));
    Put16(z, uint16_t(it.name.size()));
    Put16(z, uint16_t(it.extra.size()));
  }

 private:
  std::vector<Item> items_;
};

}  // namespace akwtest
