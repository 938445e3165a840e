// The payload of a URL download comes from any process of the user (a browser add-in): its
// fields are split, decoded and put into fixed slots of the engine's record.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "hawser/engine_records.h"
#include "perchlight/download_requests.h"

namespace {

std::string g_folder;

// An engine that reads the whole record and adds task 1.
extern "C" int FuzzSendCommand2(const void* record, void* reply) {
  const auto* r = static_cast<const uint8_t*>(record);
  uint32_t length = hawser::GetLE32(r);
  uint8_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + r[i]);
  if (hawser::GetLE32(r + 4) == hawser::CatAddTask)
    hawser::PutLE32(static_cast<uint8_t*>(reply) + 12, 1u + (sum & 0u));
  return hawser::GetLE32(r + 4) == hawser::CatQuery ? 1 : 0;
}

// Saves under the suggested name in a folder of its own, which stays empty.
struct User : perchlight::TrayServices {
  void ShowBalloon(const std::string& text, const std::string& title, perchlight::BalloonIcon) override {
    if (text.size() > 64 * 1024 || title.empty()) __builtin_trap();
  }
  perchlight::SaveChoice AskSavePath(const std::string& folder, const std::string& name,
                                     const std::string& pattern) override {
    if (pattern.size() > 11) __builtin_trap();
    return {perchlight::SaveChoice::Chosen, folder + "f" + std::to_string(name.size())};
  }
  int ShowTaskProgress(uint32_t) override { return 0; }
  std::string DefaultFolder() override { return g_folder; }
  void SetDefaultFolder(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_folder.empty()) {
    char name[] = "/tmp/fuzz-download-XXXXXX";
    g_folder = std::string(mkdtemp(name)) + "/";
  }
  std::string payload(reinterpret_cast<const char*>(data), size);
  perchlight::EngineLink engine;
  engine.Set(FuzzSendCommand2, nullptr);
  User user;
  perchlight::ExecuteDownloadRequest(perchlight::DownloadUrl, payload, engine, user);
  perchlight::ExecuteDownloadRequest(perchlight::DownloadInfoHash, payload, engine, user);
  perchlight::OverwriteQuestion(payload);
  return 0;
}
