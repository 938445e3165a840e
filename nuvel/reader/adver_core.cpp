/*
 * Loads a library at run time and forwards calls to five functions found by name. Either all five
 * are bound and init_ has been called, or all pointers are null and calls do nothing or return -1.
 */
#include "nuvel/reader/adver_core.h"

#include "nuvel/reader/modual_manager.h"

TAdverCore::TAdverCore(const std::string& library) {
  module_ = plat::LoadLibrary(library);
  if (!module_) {
    LogMissing("the advertising client");
    return;
  }
  auto bind = [this](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(plat::GetProcAddress(module_, name));
    return slot != nullptr;
  };
  // The chain stops at the first missing name, when earlier slots are already filled. All five are
  // therefore cleared below; they would otherwise point into a freed library.
  const bool all = bind(init_, "InitAdver") && bind(uninit_, "UnInitAdver") && bind(query_, "QueryAdvers") &&
                   bind(update_, "UpdateAdver") && bind(delete_, "DelAdver");
  if (!all) {
    LogMissing("a function of the advertising client");
    init_ = nullptr, uninit_ = nullptr, query_ = nullptr, update_ = nullptr, delete_ = nullptr;
    plat::FreeLibrary(module_);
    module_ = nullptr;
    return;
  }
  init_();
}

TAdverCore::~TAdverCore() {
  // Has to come before FreeLibrary, while the function's code is still loaded.
  if (uninit_) uninit_();
  if (module_) plat::FreeLibrary(module_);
}

void TAdverCore::QueryAdvers(int paperId, int partId) {
  if (query_) query_(paperId, partId);
}

int TAdverCore::UpdateAdver(const uint8_t* record, size_t length) {
  // The length limit also keeps the cast to int in range.
  if (!update_ || record == nullptr || length > kAnnexRecordMax) return -1;
  return update_(record, static_cast<int>(length));
}

int TAdverCore::DelAdver(int annexId) { return delete_ ? delete_(annexId) : -1; }
