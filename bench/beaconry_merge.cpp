// A tracker reply of 5,000 readers merged into the cache and joined into a name list, against the
// frame codec walking the same attributes and reading each record (name and both addresses)
// through the layer's codecs, keeping nothing: what the merge adds is the cache and the join.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "beaconry/BeaconryClient.h"
#include "beaconry/TrackerRecords.h"
#include "testing/median_seconds.h"

namespace {

constexpr int kReaders = 5000;
constexpr int kRounds = 15;

std::unique_ptr<CCommFrame> Reply() {
  auto reply = std::make_unique<CCommFrame>(1404, 5);
  reply->AddU32Attribute(beaconry::kStatus, 0);
  for (int i = 0; i < kReaders; ++i) {
    const std::string name = "reader" + std::to_string(i);
    std::string record(1, static_cast<char>(name.size()));
    record += name;
    std::string first, second;
    address_info(0x0100007F + static_cast<uint32_t>(i), static_cast<uint16_t>(4000 + i)).Encode(first);
    address_info(0x0100007F, 0x803E).Encode(second);
    record.push_back(static_cast<char>(first.size()));
    record += first;
    record.push_back(static_cast<char>(second.size()));
    record += second;
    reply->AddAttribute(beaconry::kPeerRecord, record.data(), static_cast<uint32_t>(record.size()));
  }
  return reply;
}

}  // namespace

int main() {
  const auto reply = Reply();
  CCommFrame request(1403, 5);
  request.AddU16Attribute(beaconry::kQueryKind, 0);
  request.AddU32Attribute(beaconry::kQueryKey, 7);
  CBeaconry* client = CBeaconry::Instance();

  auto mergeAndJoin = [&] {
    client->HandleRsp(&request, reply.get(), 0);
    return client->Cache().JoinNames(7, "reader17")->size();
  };
  auto walkOnly = [&] {
    size_t bytes = 0;
    CCommFrame::Cursor cursor;
    const unsigned char* value = nullptr;
    uint32_t length = 0;
    while (reply->NextAttributeByType(beaconry::kPeerRecord, cursor, value, length)) {
      const auto record = beaconry::DecodePeerRecord(value, length);
      if (record) bytes += record->name.size() + record->first.port;
    }
    return bytes;
  };
  size_t a = 0, b = 0;
  double merge = 1e9, walk = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    merge = std::min(merge, morvex::test::MedianSeconds(kRounds, mergeAndJoin, a));
    walk = std::min(walk, morvex::test::MedianSeconds(kRounds, walkOnly, b));
  }
  if (a == 0 || b == 0) {
    std::fprintf(stderr, "nothing merged\n");
    return 1;
  }
  std::printf("merge and join of %d readers: %.1f us\n", kReaders, merge * 1e6);
  std::printf("codec read of the same records: %.1f us\n", walk * 1e6);
  std::printf("tracker merge vs codec read: %.2f\n", merge / walk);
  return 0;
}
