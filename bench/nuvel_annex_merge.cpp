// 10,000 annexes arriving as the events of one reply, merged into the annex list, against
// reading the same records into annexes alone. Two shapes: 20 annexes on each of 500 pages,
// and all of them on one page (each newer one hides the one before).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handbill/Handbill.h"
#include "nuvel/reader/annexes/annex_manager.h"
#include "testing/median_seconds.h"
#include "testing/process_memory.h"

namespace {

struct NoService : TAdverService {
  void QueryAdvers(int, int) override {}
  int UpdateAdver(const uint8_t*, size_t) override { return 0; }
  int DelAdver(int) override { return 0; }
};

// The records back to back in one block: 10,000 separate buffers, each made beside a freed
// annex, left the heap so cut up that every allocation of the timed runs searched it.
struct RecordSet {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, size_t>> at;  // offset and length of each record
};

RecordSet Records(int count, int perPage) {
  RecordSet out;
  std::vector<uint8_t> r(kAnnexRecordMax);
  for (int i = 0; i < count; ++i) {
    TAdverisment a;
    a.id = 1000 + i;
    a.kind = static_cast<uint8_t>(i % 2);
    a.paperId = 100 + i / perPage / 20;
    a.partId = i / perPage % 20 + 1;
    a.text = "http://ads.example/paperurlpublic/annex" + std::to_string(i) + (a.kind == 0 ? ".swf" : ".png");
    a.FIsRemote = 1;
    a.SetReferenceRect({10, 20, 210, 170});
    a.ownerName = "advertiser";
    a.referenceZoom = 1000;
    const size_t n = a.RecordToBytes(r.data(), r.size());
    out.at.emplace_back(out.bytes.size(), n);
    out.bytes.insert(out.bytes.end(), r.begin(), r.begin() + std::ptrdiff_t(n));
  }
  return out;
}

}  // namespace

int main() {
  SetAnnexLogSink([](const std::string&) {});
  constexpr int kCount = 10000, kRounds = 41;
  double ratio = 0;
  for (int perPage : {20, kCount}) {
    const RecordSet records = Records(kCount, perPage);
    size_t check = 0;
    const auto readOnce = [&] {
      std::vector<TAnnexPtr> annexes;
      annexes.reserve(records.at.size());
      for (const auto& [offset, length] : records.at) {
        auto a = std::make_shared<TAdverisment>();
        a->RecordFromBytes(records.bytes.data() + offset, length);
        annexes.push_back(std::move(a));
      }
      return annexes.size();
    };
    long rssBefore = 0, rssAfter = 0;
    const auto mergeOnce = [&] {
      NoService service;
      rssBefore = morvex::test::ResidentKiB();
      TAnnexManager manager(service);
      for (const auto& [offset, length] : records.at) {
        AdverNotifyRecord notice{static_cast<uint32_t>(length), records.bytes.data() + offset};
        manager.OnPlatformEvent(kAnnexEvent, reinterpret_cast<intptr_t>(&notice));
      }
      rssAfter = morvex::test::ResidentKiB();
      return manager.GetAnnexList().size() + (manager.FindAnnex(100, 1, -1) ? 1 : 0);
    };
    // A round of each first, so that neither pays for the heap's first growth; then rounds of the
    // two taking turns, and the median of the rounds' ratios.
    check += readOnce() + mergeOnce();
    std::vector<double> reads, merges, ratios;
    for (int round = 0; round < kRounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((round + turn) % 2 == 0)
          reads.push_back(morvex::test::MedianSeconds(1, readOnce, check));
        else
          merges.push_back(morvex::test::MedianSeconds(1, mergeOnce, check));
      }
      ratios.push_back(merges.back() / reads.back());
    }
    const double readOnly = morvex::test::Median(reads), merged = morvex::test::Median(merges);
    ratio = std::max(ratio, morvex::test::Median(ratios));
    std::printf("%d annexes, %d a page: merged %.2f ms, records read %.2f ms, list memory %ld KiB (%zu)\n",
                kCount, perPage, merged * 1e3, readOnly * 1e3, rssAfter - rssBefore, check);
  }
  std::printf("annex merge vs record reader: %.2f\n", ratio);
  return 0;
}
