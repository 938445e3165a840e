/*
 * Passes each shown page to a tracker function, either handed in or looked up on the first report
 * that needs it. The previous paper sent along changes only through SetPreviousPaper and is -1
 * until then.
 */
#include "nuvel/reader/reader_tracer.h"

#include "nuvel/reader/core_proxy.h"

TReaderTracer::TReaderTracer(TCoreProxy& core, RegReaderInfoFunction regReaderInfo)
    : core_(core), regReaderInfo_(regReaderInfo), bound_(regReaderInfo != nullptr) {}

TReaderTracer::~TReaderTracer() {
  if (library_) plat::FreeLibrary(library_);
}

void TReaderTracer::ReportPage(int paperId, int partId) {
  if (paperId == kLocalContentPaper) return;
  // The flag is set before the load, so a missing library is tried and logged once rather than at
  // every page turn.
  if (!bound_) {
    bound_ = true;
    library_ = plat::LoadLibrary("Beaconry.dll");
    if (library_)
      regReaderInfo_ =
          reinterpret_cast<RegReaderInfoFunction>(plat::GetProcAddress(library_, "RegReaderInfo"));
    if (!regReaderInfo_) core_.WriteLog("the tracker library is not available: pages are not reported");
  }
  if (!regReaderInfo_) return;
  const std::string mac = core_.GetMacAddr();
  regReaderInfo_(mac.c_str(), previousPaper_, paperId, partId, 1);
}

void TReaderTracer::SetPreviousPaper(int paperId) {
  if (paperId != kLocalContentPaper) previousPaper_ = paperId;
}
