#pragma once
// The uploader library as the wrapper binds it, recording its calls; task ids count from 1.
// Tests replay its notices through the wrapper's window.
#include <string>
#include <vector>

#include "nuvel/publishing/uploader.h"

namespace publishing::test {

class FakeUploaderLibrary : public TUploaderLibrary {
 public:
  plat::HWND notify;
  int nextId = 1;
  std::vector<std::string> calls;
  int InitUploader(plat::HWND w) override {
    notify = w;
    return 1;
  }
  int UnInitUploader() override { return 1; }
  int AddUploadTask(const char* local, const char*, const char*, const char*) override {
    calls.push_back(std::string("add ") + local);
    return nextId++;
  }
  int CancelTask(int id) override {
    calls.push_back("cancel " + std::to_string(id));
    return 1;
  }
  int DeleteTask(int id) override {
    calls.push_back("delete " + std::to_string(id));
    return 1;
  }
};

}  // namespace publishing::test
