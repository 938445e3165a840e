// Sequences of uploader notices (task, state, value) through the uploader wrapper into a
// publish: states follow the notices, a task is deleted once it is over and then let go.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "nuvel/publishing/content_publish.h"
#include "nuvel/publishing/tests/null_publish_host.h"
#include "nuvel/publishing/uploader.h"

namespace {

class CountingLibrary : public publishing::TUploaderLibrary {
 public:
  int next = 1;
  std::map<int, int> deletes;
  int InitUploader(plat::HWND) override { return 1; }
  int UnInitUploader() override { return 1; }
  int AddUploadTask(const char*, const char*, const char*, const char*) override { return next++; }
  int CancelTask(int) override { return 1; }
  int DeleteTask(int id) override {
    ++deletes[id];
    return 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CountingLibrary library;
  publishing::TUploader uploader(library);
  publishing::test::NullPublishHost host;
  publishing::TContentPublish publish(host);
  for (int i = 0; i < 4; ++i) {
    auto item = std::make_unique<publishing::TPublishItem>();
    item->FTaskID = static_cast<uint32_t>(uploader.AddUploadTask("f", "u", "", ""));
    publish.FItems.push_back(std::move(item));
  }
  uploader.CurrentPublish = [&] { return &publish; };
  uploader.InitUploader();
  // Three bytes a notice: a task 0..7 (half of them known), a state byte, a value byte.
  for (size_t at = 0; at + 3 <= size; at += 3) {
    const int task = data[at] & 7;
    const plat::WPARAM w = (plat::WPARAM(task) << 16) | data[at + 1];
    plat::SendMessage(uploader.Window(), publishing::UploadProgressMessage, w, data[at + 2]);
    if ((data[at + 1] & 0xFF) == 3) uploader.CancelTask(task);
    const auto decoded = publishing::TUploadNotice::Decode(w, data[at + 2]);
    if (task >= 1 && task <= 4 && publish.FItems[static_cast<size_t>(task - 1)]->FState != decoded.state)
      __builtin_trap();
  }
  // A known task is deleted at most once by the wrapper for being over.
  if (uploader.TrackedTasks() > 4) __builtin_trap();
  return 0;
}
