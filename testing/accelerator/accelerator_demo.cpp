// A host of the download engine: loads libHawser.so by name from its own folder, starts it
// through its exports, adds the download of a torrent and prints the task's progress from its
// status records until the download is finished.
//
//   accelerator_demo <torrent> <save folder>
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_records.h"
#include "hawser/tests/host_exports.h"
#include "platform/byte_order.h"
#include "platform/module.h"
#include "platform/socket.h"

using namespace hawser;
using namespace hawser::host_test;

namespace {

// Dotted addresses as themselves, the engine's own tracker name to a loopback address nobody
// answers on: the demo stays on this machine.
int Resolve(const std::string& host, uint32_t* addr) {
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return 0;
  return inet_pton(AF_INET, "127.0.0.99", addr) == 1 ? 0 : 11001;
}

void Ignore(const void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <torrent> <save folder>\n", argv[0]);
    return 2;
  }
  plat::SetResolver(Resolve);
  plat::HMODULE lib = plat::LoadLibrary("hawser.dll");
  Exports x{};
  if (!lib || !BindExports(lib, &x)) {
    std::fprintf(stderr, "the engine could not be loaded: %s\n", plat::GetModuleLoadError().c_str());
    return 1;
  }
  x.putKestroInterface(&Ignore);
  // Word 1 set: the engine asks no gateway on this machine's network to forward a port.
  std::vector<uint8_t> cfg(engcfg::kSize, 0);
  cfg[engcfg::kFirewallWord] = 1;
  if (x.init() != 0 || x.config(cfg.data()) != 0 || x.run() != 0) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  auto add = Command(2, 1);
  PutStr(add, cmd::kMetaSaveFolder, argv[2], cmd::kPathSlot);
  PutStr(add, cmd::kMetaPath, argv[1], cmd::kPathSlot);
  std::vector<uint8_t> added(16, 0);
  uint32_t task = 0;
  if (x.SendCommand2(add.data(), added.data()) == 0) task = plat::GetLE32(&added[12]);
  if (task == 0) {
    std::fprintf(stderr, "the engine refused the download\n");
    return 1;
  }
  std::printf("task %u: downloading %s into %s\n", task, argv[1], argv[2]);
  int result = 1;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto query = Command(3, 2);
    Put32(query, cmd::kTaskNumber, task);
    std::vector<uint8_t> status(status::kReportBufferSize, 0);
    if (x.SendCommand2(query.data(), status.data()) != 0) break;
    const std::string kind = GetStr(&status[status::kKind], status::kKindSize);
    const uint32_t total = plat::GetLE32(&status[status::kTotalLength]);
    const uint32_t missing = plat::GetLE32(&status[status::kMissing]);
    const uint32_t rate = plat::GetLE32(&status[status::kRecvRate]);
    const uint32_t peers = plat::GetLE32(&status[status::kPeerCount]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%6.1f s  %-9s %10u of %10u bytes  %8u B/s  %u connection(s)\n", seconds, kind.c_str(),
                total - std::min(missing, total), total, rate, peers);
    std::fflush(stdout);
    if (kind == "finished") {
      result = 0;
      break;
    }
    if (seconds > 600) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  x.SendCommand2(Command(0, 0).data(), nullptr);
  x.terminal();
  plat::FreeLibrary(lib);
  std::printf(result == 0 ? "finished\n" : "not finished\n");
  return result;
}
