// Peer records alone, and the tracker reply handler on a 1404 whose attributes are the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "beaconry/BeaconryClient.h"
#include "beaconry/TrackerRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  if (auto record = beaconry::DecodePeerRecord(data, size)) {
    if (record->name.size() > beaconry::kMaxName) std::abort();
  }

  CCommFrame request(1403, 5);
  request.AddU16Attribute(beaconry::kQueryKind, 0);
  request.AddU32Attribute(beaconry::kQueryKey, 7);
  std::vector<unsigned char> bytes(CCommFrame::kHeaderSize + size);
  plat::PutLE16(bytes.data(), 1404);
  plat::PutBE32(bytes.data() + 2, 5);
  plat::PutBE32(bytes.data() + 6, static_cast<uint32_t>(bytes.size()));
  if (size) memcpy(bytes.data() + CCommFrame::kHeaderSize, data, size);
  std::unique_ptr<CCommFrame> reply(CCommFrame::FromBytes(bytes.data(), bytes.size()));
  if (!reply) return 0;
  CBeaconry* client = CBeaconry::Instance();
  if (client->HandleRsp(&request, reply.get(), 0) != 1) std::abort();
  // The cache outlives each input: what it holds must still be whole names.
  if (auto joined = client->Cache().JoinNames(7, "")) {
    size_t start = 0;
    for (size_t end = 0; end <= joined->size(); ++end) {
      if (end < joined->size() && (*joined)[end] != ';') continue;
      if (end - start > beaconry::kMaxName) std::abort();
      start = end + 1;
    }
  }
  return 0;
}
