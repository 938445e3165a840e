// TrayRequest arrives from any process of the user: the window's copy and the worker's handling
// of every code must hold up against any code, length and bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hawser/engine_records.h"
#include "perchlight/tray_requests.h"

namespace {

// An engine that reads the whole record its length word claims and writes its whole reply.
size_t g_replySize = 0;
extern "C" int FuzzSendCommand2(const void* record, void* reply) {
  const auto* r = static_cast<const uint8_t*>(record);
  uint32_t length = hawser::GetLE32(r);
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < length; ++i) sink = sink ^ r[i];
  std::memset(reply, 0xA5, g_replySize);
  return sink & 1;
}

struct NoBalloons : perchlight::TrayServices {
  void ShowBalloon(const std::string&, const std::string&, perchlight::BalloonIcon) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: the code (0-21); the rest is the payload.
  uint32_t code = data[0] % 22;
  auto copy = perchlight::CopyTrayRequest(code, data + 1, size - 1);
  if (!copy) return 0;
  if (code == perchlight::ShowTaskProgress || code == perchlight::ShowNewTaskProgress) {
    perchlight::TaskNumberOfRequest(*copy);
    return 0;
  }
  if (code == perchlight::ProbeMemory) return 0;
  // Shares walk and mark folders and downloads ask the user: their own targets take them on,
  // inside a folder of their own.
  switch (code) {
    case perchlight::ShareFolderFiles:
    case perchlight::UnshareFolder:
    case perchlight::ShareFolder:
    case perchlight::ShareFile:
    case perchlight::PruneShareList:
    case perchlight::ShareFileWithLevel:
    case perchlight::CopyShareLink:
    case perchlight::DownloadInfoHash:
    case perchlight::DownloadUrl:
    case perchlight::DownloadMetainfo:
      return 0;
    default:
      break;
  }
  perchlight::EngineLink engine;
  engine.Set(FuzzSendCommand2, nullptr);
  if (code == perchlight::PassEngineCommand && copy->payload.size() >= 16) {
    const uint8_t* rec = copy->payload.data();
    g_replySize = perchlight::ReplySizeFor(hawser::GetLE32(rec + 4), hawser::GetLE32(rec + 8), rec,
                                           hawser::GetLE32(rec));
  } else {
    g_replySize = 12;
  }
  NoBalloons balloons;
  perchlight::ExecuteCopyDataRequest(*copy, engine, balloons);
  return 0;
}
