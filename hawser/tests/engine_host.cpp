// One engine in a process of its own, for tests that need two engines talking to each other: it
// loads libHawser.so from the given program folder, starts it, waits until it is logged in to
// the rendezvous server, then shares a file or fetches one by its info-hash, printing one line
// for each step on standard output.
//
//   engine_host <program folder> <tracker address> share <file or folder> [<file to wait for>]
//       prints "online", then "seeding <hash>" once the file runs as a share; keeps seeding until
//       killed
//   engine_host <program folder> <tracker address> fetch <hash> <target file>
//       prints "online", "task <n>", progress lines, "complete" once every byte is there and
//       "kind <kind>" when the finished task has settled (a share of its own: "upload")
//   engine_host <program folder> <tracker address> play <hash> <name>
//       prints "online", then "playing" once the engine runs a play task for the item (its
//       file lies in <program folder>/Temp/, its control port is the fixed one); keeps playing
//       until killed
//   engine_host <program folder> <tracker address> url <URL> <target file>
//       prints "online", "task <n>", "done <bytes>" whenever more bytes are there, "complete"
//       once every byte is there and "kind <kind>" when the finished task has settled
//   engine_host <program folder> <tracker address> resume <target file>
//       adds nothing: follows, as for url, the task the engine took up again from its settings
//       file for that target
//   engine_host <program folder> <tracker address> readd <URL> <target file>
//       does not wait for the rendezvous server: adds the URL at once, as a host does that hands
//       its links again after a restart, then follows the task as for url; at the end prints
//       "most listed <n>" (the most downloads the engine listed at one time) and "added <n>" or
//       "removed <n>" for each task the engine reported added or removed
//   engine_host <program folder> <tracker address> torrent <torrent file> <target folder>
//       does not wait for the rendezvous server; adds the torrent (or, when the engine took it up
//       again from its settings file, follows that task) and prints "task <n>", "done <bytes>"
//       lines, "complete" and "kind <kind>" once the finished task has settled
//   engine_host <program folder> <tracker address> torrents <target folder> <listed> [<torrent>...]
//       adds each torrent into the folder at once, as a host does that a torrent file started,
//       printing "task <n>" for each; then waits until it is logged in (when the engine takes
//       the downloads of its settings file up again) and until <listed> downloads are listed,
//       watches a few seconds more and prints "listed <n>" and "notice <text>" for every notice
//       the engine gave
//   engine_host <program folder> <tracker address> pause <torrent file or URL> <target> <bytes>
//       does not wait for the rendezvous server; adds the torrent into the target folder (or the
//       URL into the target file), pauses its download once at least <bytes> are there, prints
//       "paused <bytes done>" once the engine shows it paused, and ends the engine
//   engine_host <program folder> <tracker address> taken <target folder or file>
//       adds nothing and does not wait for the rendezvous server: follows the download the
//       engine took up again from its settings file for that target, printing "task <n>" and
//       "state running" or "state paused"; a paused one is watched for three seconds, its "done"
//       lines printed, then resumed ("resumed"); then as for torrent
//   engine_host <program folder> - start
//       starts the engine where no name resolves (as in a namespace without a name server),
//       prints "started" once run has returned and stops it again
// Before the program folder, --upload-limit <bytes per second> sets the engine's upload cap.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

std::string g_tracker;

// Every name is the tracker: nothing leaves this machine. With the tracker "-" no name
// resolves, and the lookup fails as it does without a name server (WSATRY_AGAIN).
int Resolve(const std::string& host, uint32_t* addr) {
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return 0;
  if (g_tracker == "-") return 11002;
  return inet_pton(AF_INET, g_tracker.c_str(), addr) == 1 ? 0 : 11001;
}

// Tasks the engine reported added (type 5) or removed (type 4), in order.
std::mutex g_reportsLock;
std::vector<std::string> g_reports;

// Texts of the notices the engine gave (UTF-8).
std::vector<std::string> g_notices;

void Record(const void* p) {
  const auto* r = static_cast<const uint8_t*>(p);
  const uint32_t type = plat::GetLE32(r + 4);
  if (type == RespNotice) {
    std::lock_guard<std::mutex> g(g_reportsLock);
    g_notices.push_back(plat::GbkToUtf8Lossy(GetStr(r + notice::kText, notice::kTextSize)));
    return;
  }
  if (type != 5 && type != 4) return;
  const uint32_t task = plat::GetLE32(r + (type == 5 ? 12 : removed::kTaskNumber));
  std::lock_guard<std::mutex> g(g_reportsLock);
  g_reports.push_back((type == 5 ? "added " : "removed ") + std::to_string(task));
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool Online(Exports& x) {
  auto rec = Command(1, 1, 16);
  std::vector<uint8_t> reply(20, 0);
  return x.SendCommand2(rec.data(), reply.data()) == 1 && plat::GetLE32(&reply[reply::kOnlineWord]) == 0;
}

template <typename F>
bool Wait(F&& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int Share(Exports& x, const std::string& path, const std::string& file) {
  auto share = Command(5, 1, cmd::kPostBlockSize);
  PutStr(share, cmd::kSharePath, path, cmd::kPathSlot);
  if (x.PostCommand(share.data()) != 0) return 1;
  std::string hash;
  const bool seeding = Wait(
      [&] {
        auto query = Command(3, 4);
        PutStr(query, cmd::kQueryPath, file, cmd::kPathSlot);
        std::vector<uint8_t> status(status::kReportBufferSize, 0);
        if (x.SendCommand2(query.data(), status.data()) != 0) return false;
        hash = GetStr(&status[status::kInfoHash], status::kInfoHashSize);
        return hash.size() == 40;
      },
      60);
  if (!seeding) return 1;
  Say("seeding " + hash);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

uint32_t ListedDownloads(Exports& x) {
  std::vector<uint8_t> array(8 * status::kSize), header(24, 0);
  Put32(header, reply::kListCount, 8);
  const auto at = uint64_t(reinterpret_cast<uintptr_t>(array.data()));
  Put32(header, reply::kListArray, uint32_t(at));
  Put32(header, reply::kListArray + 4, uint32_t(at >> 32));
  x.SendCommand2(Command(3, 3).data(), header.data());
  return plat::GetLE32(&header[reply::kListCount]);
}

// Follows one task by the status query `query` until it is complete and has settled (seeds, or
// with `goesWhenDone` has left the task list); `mostListed`, when given, keeps the most
// downloads listed at one look.
int Follow(Exports& x, std::vector<uint8_t> query, bool goesWhenDone = false,
           uint32_t* mostListed = nullptr) {
  std::string kind;
  bool complete = false;
  uint32_t done = 0;
  Wait(
      [&] {
        if (mostListed) *mostListed = std::max(*mostListed, ListedDownloads(x));
        std::vector<uint8_t> status(status::kReportBufferSize, 0);
        if (x.SendCommand2(query.data(), status.data()) != 0) return goesWhenDone && complete;
        kind = GetStr(&status[status::kKind], status::kKindSize);
        const uint32_t total = plat::GetLE32(&status[status::kTotalLength]);
        const uint32_t missing = plat::GetLE32(&status[status::kMissing]);
        if (total > 0 && total - missing != done) {
          done = total - missing;
          Say("done " + std::to_string(done));
        }
        if (!complete && total > 0 && missing == 0) {
          complete = true;
          Say("complete");
        }
        return complete && kind == "upload";
      },
      240);
  Say("kind " + kind);
  return complete ? 0 : 1;
}

int Fetch(Exports& x, const std::string& hash, const std::string& target) {
  auto add = Command(2, 2);
  PutStr(add, cmd::kHashTarget, target, cmd::kPathSlot);
  PutStr(add, cmd::kHashHex, hash, cmd::kHexHashLen);
  PutStr(add, cmd::kHashName, target.substr(target.rfind('/') + 1), cmd::kPathSlot);
  std::vector<uint8_t> added(16, 0);
  if (x.SendCommand2(add.data(), added.data()) != 0) return 1;
  const uint32_t task = plat::GetLE32(&added[12]);
  if (task == 0) return 1;
  Say("task " + std::to_string(task));
  auto query = Command(3, 2);
  Put32(query, cmd::kTaskNumber, task);
  return Follow(x, query);
}

// With `watch` (readd), ends with "most listed <n>" and the tasks the engine reported added or
// removed.
int Url(Exports& x, const std::string& url, const std::string& target, bool watch = false) {
  auto add = Command(2, 3);
  PutStr(add, cmd::kUrl, url, cmd::kUrlSize);
  PutStr(add, cmd::kUrlTarget, target, cmd::kPathSlot);
  std::vector<uint8_t> added(16, 0);
  if (x.SendCommand2(add.data(), added.data()) != 0) return 1;
  const uint32_t task = plat::GetLE32(&added[12]);
  if (task == 0) return 1;
  Say("task " + std::to_string(task));
  auto query = Command(3, 2);
  Put32(query, cmd::kTaskNumber, task);
  if (!watch) return Follow(x, query);
  uint32_t mostListed = 0;
  const int result = Follow(x, query, false, &mostListed);
  Say("most listed " + std::to_string(mostListed));
  std::lock_guard<std::mutex> g(g_reportsLock);
  for (const std::string& line : g_reports) Say(line);
  return result;
}

int Resume(Exports& x, const std::string& target) {
  auto query = Command(3, 6);
  PutStr(query, cmd::kQueryPath, target, cmd::kPathSlot);
  return Follow(x, query);
}

// A torrent of another tracker is not seeded once finished: its task leaves the list, and the
// query that found it then fails.
int Torrent(Exports& x, const std::string& torrent, const std::string& folder) {
  auto add = Command(2, 1);
  PutStr(add, cmd::kMetaSaveFolder, folder, cmd::kPathSlot);
  PutStr(add, cmd::kMetaPath, torrent, cmd::kPathSlot);
  std::vector<uint8_t> added(16, 0);
  const uint32_t task = x.SendCommand2(add.data(), added.data()) == 0 ? plat::GetLE32(&added[12]) : 0;
  // 0: the engine took the torrent up again from its settings file; found by its folder.
  Say("task " + std::to_string(task));
  auto query = Command(3, 6);
  PutStr(query, cmd::kQueryPath, folder, cmd::kPathSlot);
  return Follow(x, query, true);
}

std::vector<uint8_t> QueryByPath(const std::string& path) {
  auto query = Command(3, 6);
  PutStr(query, cmd::kQueryPath, path, cmd::kPathSlot);
  return query;
}

// The status of the task the query finds; false when none.
bool StatusOf(Exports& x, const std::vector<uint8_t>& query, std::vector<uint8_t>& status) {
  status.assign(status::kReportBufferSize, 0);
  return x.SendCommand2(query.data(), status.data()) == 0;
}

uint32_t BytesDone(const std::vector<uint8_t>& status) {
  return plat::GetLE32(&status[status::kTotalLength]) - plat::GetLE32(&status[status::kMissing]);
}

int Pause(Exports& x, const std::string& source, const std::string& target, uint32_t bytes) {
  std::vector<uint8_t> add;
  if (source.find("://") != std::string::npos) {
    add = Command(2, 3);
    PutStr(add, cmd::kUrl, source, cmd::kUrlSize);
    PutStr(add, cmd::kUrlTarget, target, cmd::kPathSlot);
  } else {
    add = Command(2, 1);
    PutStr(add, cmd::kMetaSaveFolder, target, cmd::kPathSlot);
    PutStr(add, cmd::kMetaPath, source, cmd::kPathSlot);
  }
  std::vector<uint8_t> added(16, 0);
  const uint32_t task = x.SendCommand2(add.data(), added.data()) == 0 ? plat::GetLE32(&added[12]) : 0;
  Say("task " + std::to_string(task));
  if (task == 0) return 1;
  const auto query = QueryByPath(target);
  std::vector<uint8_t> status;
  if (!Wait([&] { return StatusOf(x, query, status) && BytesDone(status) >= bytes; }, 120)) return 1;
  auto pause = Command(4, 6);
  Put32(pause, cmd::kTaskNumber, task);
  x.SendCommand2(pause.data(), nullptr);
  if (!Wait(
          [&] {
            return StatusOf(x, query, status) &&
                   plat::GetLE32(&status[status::kRunState]) == status::kShowPaused;
          },
          30))
    return 1;
  Say("paused " + std::to_string(BytesDone(status)));
  return 0;
}

int Taken(Exports& x, const std::string& target) {
  const auto query = QueryByPath(target);
  std::vector<uint8_t> status;
  if (!Wait([&] { return StatusOf(x, query, status); }, 60)) {
    Say("not taken up");
    return 1;
  }
  const uint32_t task = plat::GetLE32(&status[status::kTaskNumber]);
  Say("task " + std::to_string(task));
  const bool paused = plat::GetLE32(&status[status::kRunState]) == status::kShowPaused;
  Say(paused ? "state paused" : "state running");
  if (paused) {
    Say("done " + std::to_string(BytesDone(status)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (StatusOf(x, query, status)) Say("done " + std::to_string(BytesDone(status)));
    }
    auto resume = Command(4, 7);
    Put32(resume, cmd::kTaskNumber, task);
    x.SendCommand2(resume.data(), nullptr);
    Say("resumed");
  }
  return Follow(x, query, true);
}

int Torrents(Exports& x, const std::string& folder, uint32_t listed,
             const std::vector<std::string>& torrents) {
  for (const std::string& torrent : torrents) {
    auto add = Command(2, 1);
    PutStr(add, cmd::kMetaSaveFolder, folder, cmd::kPathSlot);
    PutStr(add, cmd::kMetaPath, torrent, cmd::kPathSlot);
    std::vector<uint8_t> added(16, 0);
    Say("task " +
        std::to_string(x.SendCommand2(add.data(), added.data()) == 0 ? plat::GetLE32(&added[12]) : 0));
  }
  if (!Wait([&] { return Online(x); }, 60)) {
    Say("not online");
    return 1;
  }
  Wait([&] { return ListedDownloads(x) >= listed; }, 30);
  // A second task, or a refusal, from the reload at the login would come meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Say("listed " + std::to_string(ListedDownloads(x)));
  std::lock_guard<std::mutex> g(g_reportsLock);
  for (const std::string& text : g_notices) Say("notice " + text);
  return 0;
}

// The player is the caller's: the engine is asked not to start one.
int Play(Exports& x, const std::string& hash, const std::string& name) {
  auto play = Command(2, 5);
  PutStr(play, cmd::kPlayHash, hash, cmd::kHexHashLen);
  PutStr(play, cmd::kPlayName, name, cmd::kPathSlot);
  Put32(play, cmd::kPlayStartPlayer, 0);
  if (x.SendCommand2(play.data(), nullptr) != 0) {
    Say("refused");
    return 1;
  }
  Say("playing");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

// A path from the command line as the engine takes it: a host hands the engine GBK texts. A URL
// or a text without a GBK form goes as it is.
std::string Stored(const char* arg) {
  std::string gbk;
  return plat::FromNativePath(arg, gbk) ? gbk : std::string(arg);
}

int main(int argc, char** argv) {
  const char* program = argv[0];
  uint32_t uploadLimit = 0;
  if (argc > 2 && std::string(argv[1]) == "--upload-limit") {
    uploadLimit = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    argc -= 2;
    argv += 2;
  }
  if (argc < 5 && !(argc == 4 && std::string(argv[3]) == "start")) {
    std::fprintf(
        stderr,
        "usage: %s [--upload-limit N] <program folder> <tracker> share <file> | fetch <hash> <target> | "
        "play <hash> <name> | url <URL> <target> | resume <target> | readd <URL> <target> | "
        "torrent <torrent> <folder> | torrents <folder> <listed> <torrent>... | "
        "pause <torrent> <folder> <bytes> | taken <folder> | start\n",
        program);
    return 2;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the engine is loaded, while no thread runs
  setenv("MORVEX_PROGRAM_DIR", argv[1], 1);
  // A play file goes to the temporary folder under a fixed name: one of its own per engine,
  // unless the caller chose where (a player that reads it there).
  const std::string what = argv[3];
  // NOLINTNEXTLINE(concurrency-mt-unsafe): as above
  if (what == "play") setenv("TMPDIR", (std::string(argv[1]) + "/Temp").c_str(), 0);
  g_tracker = argv[2];
  plat::SetResolver(Resolve);
  plat::HMODULE lib = plat::LoadLibrary("hawser.dll");
  Exports x{};
  if (!lib || !BindExports(lib, &x)) {
    std::fprintf(stderr, "the engine could not be loaded: %s\n", plat::GetModuleLoadError().c_str());
    return 1;
  }
  x.putKestroInterface(&Record);
  std::vector<uint8_t> cfg(engcfg::kSize, 0);
  if (x.init() != 0 || x.config(cfg.data()) != 0 || x.run() != 0) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  if (what == "start") {
    Say("started");
    x.terminal();
    plat::FreeLibrary(lib);
    return 0;
  }
  if (uploadLimit != 0) {
    auto limits = Command(7, 0);
    Put32(limits, cmd::kUploadLimit, uploadLimit);
    x.SendCommand2(limits.data(), nullptr);
  }
  if (what == "torrents" && argc >= 6) {
    std::vector<std::string> torrents;
    for (int i = 6; i < argc; ++i) torrents.push_back(Stored(argv[i]));
    const int result = Torrents(x, Stored(argv[4]), uint32_t(std::strtoul(argv[5], nullptr, 10)), torrents);
    x.SendCommand2(Command(0, 0).data(), nullptr);
    x.terminal();
    plat::FreeLibrary(lib);
    return result;
  }
  const bool atOnce = what == "torrent" || what == "readd" || what == "pause" || what == "taken";
  if (!atOnce && !Wait([&] { return Online(x); }, 60)) {
    std::fprintf(stderr, "the engine did not log in\n");
    return 1;
  }
  Say("online");
  int result = 2;
  if (what == "share") result = Share(x, Stored(argv[4]), Stored(argc >= 6 ? argv[5] : argv[4]));
  if (what == "fetch" && argc >= 6) result = Fetch(x, argv[4], Stored(argv[5]));
  if (what == "play" && argc >= 6) result = Play(x, argv[4], argv[5]);
  if (what == "url" && argc >= 6) result = Url(x, argv[4], Stored(argv[5]));
  if (what == "resume") result = Resume(x, Stored(argv[4]));
  if (what == "readd" && argc >= 6) result = Url(x, argv[4], Stored(argv[5]), true);
  if (what == "torrent" && argc >= 6) result = Torrent(x, Stored(argv[4]), Stored(argv[5]));
  if (what == "pause" && argc >= 7)
    result = Pause(x, Stored(argv[4]), Stored(argv[5]), uint32_t(std::strtoul(argv[6], nullptr, 10)));
  if (what == "taken") result = Taken(x, Stored(argv[4]));
  x.SendCommand2(Command(0, 0).data(), nullptr);
  x.terminal();
  plat::FreeLibrary(lib);
  return result;
}
