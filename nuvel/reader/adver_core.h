#pragma once
// The advertising client's face in the reader: its library bound by name, InitAdver on
// creation, UnInitAdver on destruction. Without the library every call is a failure.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nuvel/reader/annexes/annex_record.h"
#include "platform/module.h"

class TAdverCore : public TAdverService {
 public:
  explicit TAdverCore(const std::string& library = "Handbill.dll");
  ~TAdverCore() override;
  TAdverCore(const TAdverCore&) = delete;
  TAdverCore& operator=(const TAdverCore&) = delete;

  bool Loaded() const { return update_ != nullptr; }
  void QueryAdvers(int paperId, int partId) override;
  // The new annex id (above 1) or a failure; a record over 1024 bytes is not sent.
  int UpdateAdver(const uint8_t* record, size_t length) override;
  int DelAdver(int annexId) override;

 private:
  plat::HMODULE module_ = nullptr;
  int (*init_)() = nullptr;
  int (*uninit_)() = nullptr;
  int (*query_)(int, int) = nullptr;
  int (*update_)(const void*, int) = nullptr;
  int (*delete_)(int) = nullptr;
};
