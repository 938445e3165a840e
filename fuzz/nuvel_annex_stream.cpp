// The annex part of a publish file, read back and saved again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/nuvel_annex_service.h"
#include "nuvel/reader/annexes/annex_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RefusingAdverService service;
  TAnnexManager manager(service);
  if (manager.LoadFromBuffer(data, size)) {
    std::string saved;
    manager.SaveToStream(saved);
    manager.SubmitNewAnnexes(7);
  }
  return 0;
}
