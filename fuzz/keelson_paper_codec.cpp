// The paper records on arbitrary values: basic info, extended info, past issue, part list and
// the grouped id list. The first byte picks the record. A basic-info record read once must read
// the same after writing it again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "keelson/PaperRecords.h"

using namespace keelson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 5;
  ++data;
  --size;
  CPaper paper;
  switch (kind) {
    case 0:
      if (paper.DecodeBasic(data, size)) {
        std::string again;
        paper.EncodeBasic(again);
        CPaper copy;
        if (!copy.DecodeBasic(reinterpret_cast<const uint8_t*>(again.data()), again.size())) __builtin_trap();
        if (copy.id != paper.id || copy.texts[9] != paper.texts[9] ||
            copy.headPartCount != paper.headPartCount)
          __builtin_trap();
      }
      break;
    case 1:
      paper.DecodeExt(data, size);
      break;
    case 2:
      paper.DecodeHistory(data, size);
      break;
    case 3: {
      std::vector<paper_part> parts;
      if (DecodePartList(data, size, parts) && parts.size() * 40 > size) __builtin_trap();
      break;
    }
    default: {
      std::vector<PaperIdGroup> groups;
      if (DecodeIdList(data, size, groups))
        for (const auto& g : groups)
          if (g.ids.size() > kMaxIdCount) __builtin_trap();
      break;
    }
  }
  return 0;
}
