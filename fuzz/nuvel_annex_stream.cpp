// The annex part of a publish file, read back and saved again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nuvel/reader/annexes/annex_manager.h"

namespace {
class NoService : public TAdverService {
 public:
  void QueryAdvers(int, int) override {}
  int UpdateAdver(const uint8_t*, size_t) override { return 0; }
  int DelAdver(int) override { return 0; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NoService service;
  TAnnexManager manager(service);
  if (manager.LoadFromBuffer(data, size)) {
    std::string saved;
    manager.SaveToStream(saved);
    manager.SubmitNewAnnexes(7);
  }
  return 0;
}
