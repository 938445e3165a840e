#pragma once
// The uploader library as linked into a test or benchmark, behind the uploader wrapper.
#include "hoistway/Hoistway.h"
#include "nuvel/publishing/uploader.h"

namespace publishing::test {

class LinkedHoistway : public TUploaderLibrary {
 public:
  int InitUploader(plat::HWND notify) override { return ::InitUploader(notify); }
  int UnInitUploader() override { return ::UnInitUploader(); }
  int AddUploadTask(const char* local, const char* url, const char* user, const char* password) override {
    return ::AddUploadTask(local, url, user, password);
  }
  int CancelTask(int id) override { return ::CancelTask(id); }
  int DeleteTask(int id) override { return ::DeleteTask(id); }
};

}  // namespace publishing::test
