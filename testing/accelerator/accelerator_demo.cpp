// A host of the download engine: loads libHawser.so by name from its own folder, starts it
// through its exports, adds one download and prints the task's progress from its status
// records until the download is finished. A finished download of another tracker leaves the
// task list and its files are shared anew: with --serve the demo then prints each share once,
// "sharing <40 hex> <path>", and its upload rate.
//
//   accelerator_demo [options] <torrent> <save folder>     a download of a torrent file
//   accelerator_demo [options] --hash <40 hex> <save path> a download by info-hash from
//                                                          other engines
// Options:
//   --rendezvous IP    the engine's own server name leads to IP (default 127.0.0.99, where
//                      nobody answers: the demo stays on this machine)
//   --serve            once finished, keep the engine running (and serving its peers) until
//                      SIGTERM or SIGINT, printing the upload rate
//   --upload-limit N   the engine's upload cap in bytes per second
//   --poll-ms N        milliseconds between status lines (500)
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hawser/engine_records.h"
#include "hawser/tests/host_exports.h"
#include "platform/byte_order.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/socket.h"

using namespace hawser;
using namespace hawser::host_test;

namespace {

std::string g_rendezvous = "127.0.0.99";
volatile std::sig_atomic_t g_stop = 0;

// Dotted addresses as themselves, any name (the engine's own server) to the rendezvous address.
int Resolve(const std::string& host, uint32_t* addr) {
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return 0;
  return inet_pton(AF_INET, g_rendezvous.c_str(), addr) == 1 ? 0 : 11001;
}

std::atomic<uint32_t> g_task{0};
std::atomic<bool> g_completed{false};

// The engine reports a download's completion once, by a status record, before it may retire it.
void OnReport(const void* record) {
  const auto* r = static_cast<const uint8_t*>(record);
  if (plat::GetLE32(r + status::kType) != RespTaskStatus) return;
  if (g_task.load() == 0 || plat::GetLE32(r + status::kTaskNumber) != g_task.load()) return;
  if (GetStr(r + status::kKind, status::kKindSize) == "finished") g_completed = true;
}
void OnStopSignal(int) { g_stop = 1; }

struct Options {
  bool serve = false;
  std::string hash;  // by info-hash when set
  uint32_t uploadLimit = 0;
  uint32_t pollMs = 500;
  std::string source, target;  // as the engine takes them: GBK
};

// The engine takes paths in the system code page, as a host hands them; the command line names
// them natively. A path without a GBK form goes as it is, and the engine refuses it.
std::string EngineText(const std::string& native) {
  std::string gbk;
  return plat::FromNativePath(native, gbk) ? gbk : native;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--serve") {
      o->serve = true;
    } else if (a == "--rendezvous" && hasValue) {
      g_rendezvous = argv[++i];
    } else if (a == "--hash" && hasValue) {
      o->hash = argv[++i];
    } else if (a == "--upload-limit" && hasValue) {
      o->uploadLimit = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--poll-ms" && hasValue) {
      o->pollMs = std::max(1u, static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10)));
    } else {
      rest.push_back(a);
    }
  }
  if (!o->hash.empty()) {
    if (rest.size() != 1 || o->hash.size() != cmd::kHexHashLen) return false;
    o->target = EngineText(rest[0]);
    return true;
  }
  if (rest.size() != 2) return false;
  o->source = EngineText(rest[0]);
  o->target = EngineText(rest[1]);
  return true;
}

// The task number of the added download, 0 when the engine refused it.
uint32_t AddDownload(Exports& x, const Options& o) {
  std::vector<uint8_t> add;
  if (o.hash.empty()) {
    add = Command(2, 1);
    PutStr(add, cmd::kMetaSaveFolder, o.target, cmd::kPathSlot);
    PutStr(add, cmd::kMetaPath, o.source, cmd::kPathSlot);
  } else {
    add = Command(2, 2);
    PutStr(add, cmd::kHashTarget, o.target, cmd::kPathSlot);
    PutStr(add, cmd::kHashHex, o.hash, cmd::kHexHashLen);
    PutStr(add, cmd::kHashName, "by-hash", cmd::kPathSlot);
  }
  std::vector<uint8_t> added(16, 0);
  if (x.SendCommand2(add.data(), added.data()) != 0) return 0;
  return plat::GetLE32(&added[12]);
}

// Every share of the engine, each printed once as "sharing <hash> <path>", then its upload rate.
void PrintShares(Exports& x, double seconds, std::set<std::string>* printed) {
  constexpr uint32_t kMost = 64;
  std::vector<uint8_t> records(size_t(kMost) * status::kSize, 0);
  auto query = Command(3, 2);
  Put32(query, cmd::kTaskNumber, 0);
  std::vector<uint8_t> list(reply::kListHeaderSize, 0);
  plat::PutLE32(&list[reply::kListCount], kMost);
  plat::PutLE64(&list[reply::kListArray], reinterpret_cast<uintptr_t>(records.data()));
  if (x.SendCommand2(query.data(), list.data()) != 0) return;
  const uint32_t count = std::min(kMost, plat::GetLE32(&list[reply::kListCount]));
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* s = &records[size_t(i) * status::kSize];
    const std::string hash = GetStr(s + status::kInfoHash, status::kInfoHashSize);
    const std::string path = GetStr(s + status::kFolder, status::kSlotSize);
    if (printed->insert(path).second)
      std::printf("sharing %s %s\n", hash.c_str(), plat::GbkToUtf8Lossy(path).c_str());
    std::printf("%7.2f s  upload    %s  %8u B/s out  %u connection(s)\n", seconds, hash.c_str(),
                plat::GetLE32(s + status::kSendRate), plat::GetLE32(s + status::kPeerCount));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--rendezvous IP] [--serve] [--upload-limit N] <torrent> <save folder>\n"
                 "       %s [--rendezvous IP] [--serve] [--upload-limit N] --hash <40 hex> <save path>\n",
                 argv[0], argv[0]);
    return 2;
  }
  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGINT, OnStopSignal);
  plat::SetResolver(Resolve);
  plat::HMODULE lib = plat::LoadLibrary("hawser.dll");
  Exports x{};
  if (!lib || !BindExports(lib, &x)) {
    std::fprintf(stderr, "the engine could not be loaded: %s\n", plat::GetModuleLoadError().c_str());
    return 1;
  }
  x.putKestroInterface(&OnReport);
  // Word 1 set: the engine asks no gateway on this machine's network to forward a port.
  std::vector<uint8_t> cfg(engcfg::kSize, 0);
  cfg[engcfg::kFirewallWord] = 1;
  if (x.init() != 0 || x.config(cfg.data()) != 0 || x.run() != 0) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  if (o.uploadLimit != 0) {
    auto limits = Command(7, 0);
    Put32(limits, cmd::kUploadLimit, o.uploadLimit);
    x.SendCommand2(limits.data(), nullptr);
  }
  const uint32_t task = AddDownload(x, o);
  g_task = task;
  if (task == 0) {
    std::fprintf(stderr, "the engine refused the download\n");
    return 1;
  }
  std::printf("task %u: downloading %s into %s\n", task,
              o.hash.empty() ? plat::GbkToUtf8Lossy(o.source).c_str() : o.hash.c_str(),
              plat::GbkToUtf8Lossy(o.target).c_str());
  int result = 1;
  bool finished = false;
  std::set<std::string> shares;
  const auto start = std::chrono::steady_clock::now();
  while (!g_stop) {
    auto query = Command(3, 2);
    Put32(query, cmd::kTaskNumber, task);
    std::vector<uint8_t> status(status::kReportBufferSize, 0);
    if (x.SendCommand2(query.data(), status.data()) != 0) break;
    const std::string kind = GetStr(&status[status::kKind], status::kKindSize);
    const uint32_t total = plat::GetLE32(&status[status::kTotalLength]);
    const uint32_t missing = plat::GetLE32(&status[status::kMissing]);
    // The engine reports -1 while a task has no rate yet.
    const int32_t rate = std::max(0, static_cast<int32_t>(plat::GetLE32(&status[status::kRecvRate])));
    const uint32_t sent = plat::GetLE32(&status[status::kSendRate]);
    const uint32_t peers = plat::GetLE32(&status[status::kPeerCount]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An empty kind: the task left the list (retired once finished, its files shared anew).
    const bool retired = kind.empty() && (g_completed || finished);
    if (!kind.empty())
      std::printf("%7.2f s  %-9s %10u of %10u bytes  %8d B/s in  %8u B/s out  %u connection(s)\n", seconds,
                  kind.c_str(), total - std::min(missing, total), total, rate, sent, peers);
    std::fflush(stdout);
    if ((kind == "finished" || kind == "upload" || retired) && !finished) {
      finished = true;
      result = 0;
      std::printf("finished\n");
      if (o.serve) std::printf("serving until stopped\n");
      std::fflush(stdout);
      if (!o.serve) break;
    }
    if (finished && retired) PrintShares(x, seconds, &shares);
    if (!finished && seconds > 600) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(o.pollMs));
  }
  x.SendCommand2(Command(0, 0).data(), nullptr);
  x.terminal();
  plat::FreeLibrary(lib);
  if (!finished) std::printf("not finished\n");
  return result;
}
