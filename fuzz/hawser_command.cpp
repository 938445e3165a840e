// Command records as a host hands them to the engine, through both entry paths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hawser/engine_interface.h"
#include "hawser/engine_records.h"
#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "hawser/task_manager.h"

namespace {
void Setup() {
  std::string dir = (std::filesystem::temp_directory_path() / "hawser-fuzz-command").string() + "/";
  std::filesystem::create_directories(dir + "Data");
  std::filesystem::create_directories(dir + "Download");
  hawser::Engine().libraryFolder = dir;
  hawser::Engine().dataFolder = dir + "Data/";
  hawser::Engine().downloadFolder = dir + "Download/";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size < 16) return 0;
  // The synchronous path reads its fixed slots whatever the length says: give it a whole block.
  std::vector<uint8_t> block(hawser::cmd::kPostBlockSize, 0);
  std::memcpy(block.data(), data, std::min(size, block.size()));
  // Stopping the engine would end every later run early.
  if (hawser::GetLE32(block.data() + hawser::cmd::kCategory) == hawser::CatStopEngine) return 0;
  std::vector<uint8_t> reply(hawser::status::kReportBufferSize, 0);
  SendCommand2(block.data(), reply.data());
  SendCommand2(block.data(), nullptr);
  // The queued path: the length word decides how much is copied.
  PostCommand(block.data());
  hawser::CShareMgr share;
  share.ExecuteCommand(block.data(), block.size());
  return 0;
}
