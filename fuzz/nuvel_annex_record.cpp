// One annex record as event 2500 or a caller hands it over, and the record written back.
#include <cstddef>
#include <cstdint>

#include "fuzz/nuvel_annex_service.h"
#include "nuvel/reader/annexes/annex_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RefusingAdverService service;
  TAnnexManager manager(service);
  TAnnexPtr annex = manager.AddFromPlatformEvent(static_cast<uint32_t>(size), data);
  if (annex) {
    uint8_t out[kAnnexRecordMax];
    annex->RecordToBytes(out, sizeof out);
    THandleCode code;
    annex->HitTestHandles(annex->currentRect.left, annex->currentRect.top, code);
    annex->FitToView(false, TFitZooms{1234, 567, -89});
    manager.AnnexAt(0, 0, annex->partId, annex->paperId);
  }
  return 0;
}
