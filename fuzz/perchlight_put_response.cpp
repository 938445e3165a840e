// Engine reports are taken as the engine hands them over; the queue and the progress dialogs read
// them by their own length words and offsets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hawser/engine_records.h"
#include "perchlight/progress_model.h"
#include "perchlight/response_queue.h"

namespace {

// Dialogs without widgets; every command is refused.
struct QuietHost : perchlight::ProgressHost {
  int SendCommand(const std::vector<uint8_t>&) override { return 1; }
  void ShowBalloon(const std::string& text, const std::string& title, perchlight::BalloonIcon) override {
    if (text.size() > 4096 || title.size() > 64) __builtin_trap();
  }
  void ShellOpen(const char*, const std::string&) override {}
  bool ReadAutoClose() override { return autoClose; }
  void SaveAutoClose(bool) override {}
  bool CloseOnComplete() override { return true; }
  std::string OwnFolder() override { return "/nonexistent/folder/"; }
  std::unique_ptr<perchlight::ProgressView> MakeView(perchlight::TaskProgress&) override { return nullptr; }
  bool autoClose = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine's record lives in a buffer of its own size; PutResponse sees only the pointer.
  std::vector<uint8_t> record(data, data + size);
  if (record.size() < 8) return 0;
  uint32_t length = hawser::GetLE32(record.data());
  // The engine never hands over fewer bytes than its length word says.
  if (length > record.size()) return 0;
  uint32_t type = hawser::GetLE32(record.data() + 4);
  if (!perchlight::ReportLengthAllowed(type, length)) return 0;
  perchlight::Record copy(record.begin(), record.begin() + length);
  QuietHost host;
  host.autoClose = length & 1;
  perchlight::ProgressRegistry dialogs(host);
  if (type == hawser::RespTaskStatus) {
    uint32_t task = hawser::GetLE32(copy.data() + hawser::status::kTaskNumber);
    dialogs.Open(task, false);
    dialogs.Update(copy.data(), copy.size());
    dialogs.Update(copy.data(), copy.size());
    dialogs.OpenFromMenu(task);
    for (const auto& t : dialogs.MenuTasks())
      if (t.name.size() > hawser::status::kSlotSize) __builtin_trap();
    for (int button : {perchlight::kButtonAction, perchlight::kButtonFolder, perchlight::kButtonCancel})
      dialogs.Button(task, button);
  } else if (type == hawser::RespTaskRemoved) {
    dialogs.Open(hawser::GetLE32(copy.data() + hawser::removed::kTaskNumber), false);
    dialogs.Close(copy.data(), copy.size());
  }
  return 0;
}
