/*
 * Exposes the engine to a host program as a small set of C functions. A host is expected to go
 * through init, run and finally terminal. In between, SendCommand2 carries a command out on the
 * calling thread through Dispatch, while PostCommand only copies the record and leaves it to the
 * manager's worker. Records are flat byte blocks whose numbers are little-endian and whose texts
 * sit in fixed-size slots. Four atomic flags guard the life cycle, and exceptions thrown while a
 * command, start or stop is handled become return codes at the C boundary.
 */
#include "hawser/engine_interface.h"

#include <arpa/inet.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "hawser/data_file.h"
#include "hawser/engine_thread_list.h"
#include "hawser/engine_threads.h"
#include "hawser/engine_utils.h"
#include "hawser/http_download_task.h"
#include "hawser/metainfo.h"
#include "hawser/metainfo_copy.h"
#include "hawser/network_parts.h"
#include "hawser/p2p_task.h"
#include "hawser/seed_task.h"
#include "hawser/settings_file.h"
#include "hawser/task_manager.h"
#include "hawser/vod_task.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace hawser {
namespace {

// Why a metainfo file is refused before its content is read.
constexpr const char* kTorrentNameText = "torrent文件名没有扩展名(如 .torrent), 无法添加!";
constexpr const char* kTorrentCopiesText = "同名的torrent文件太多, 无法添加!";
constexpr const char* kTorrentCopyFailedText = "无法保存torrent文件的副本, 无法添加!";

// init and run each claim their flag with an exchange, so a repeated call is turned away.
// g_stopping makes SendCommand2 answer 0 at once, and g_shutDown lets a single caller carry out
// the shutdown. Nothing but ResetEngineFlagsForTest sets them back to false.
std::atomic<bool> g_initialised{false}, g_running{false}, g_stopping{false}, g_shutDown{false};

std::string Slot(const uint8_t* rec, size_t off, size_t size) { return GetText(rec + off, size); }

std::string WithSeparator(std::string s) {
  if (!EndsWithSeparator(s)) s += '/';
  return s;
}

// The numbers come from the kernel release, so "5.15.0" is recorded as 5 and 15. Both stay 0 when
// uname fails or the text does not begin with a number.
void RecordSystemVersion() {
  utsname u{};
  int major = 0, minor = 0;
  if (uname(&u) == 0) sscanf(u.release, "%d.%d", &major, &minor);
  Engine().winMajor = major;
  Engine().winMinor = minor;
  Engine().servicePack = 0;
}

void ResolveTracker() {
  uint32_t addr = 0;
  if (ResolveHostIPv4(kTrackerHostName, &addr)) {
    // A failed lookup leaves an address found earlier in place; the built-in one is used only
    // while the stored address is still 0.
    Engine().trackerAddress = addr;
  } else if (Engine().trackerAddress.load() == 0) {
    inet_pton(AF_INET, kFallbackTrackerAddress, &addr);
    Engine().trackerAddress = addr;
  }
  // Kept in network byte order, like the address that inet_pton yields.
  Engine().trackerPort = htons(kTrackerPortHost);
}

// Reached from terminal and from the stop command alike. g_stopping is raised before anything is
// torn down, so that commands sent from then on no longer reach the manager. The manager is shut
// down only if run was called, and only by the first caller; the settings file is closed on every
// call.
int DoTerminal() {
  g_stopping = true;
  if (g_running.load() && !g_shutDown.exchange(true)) {
    CTaskMgr::Instance().Shutdown();
    // The host may unload the library as soon as this returns.
    JoinEngineThreads(kStopWaitMs);
  }
  CSettingsFile::Instance().Close();
  return 0;
}

// Posts a control command to the worker; refused when there is no worker to carry it out.
int PostControl(plat::UINT msg, uint32_t number, uint32_t command) {
  auto mgr = CTaskMgr::Instance().ShareMgr();
  if (!mgr || mgr->WorkerThreadId() == 0) {
    EngineLog("task control %u refused: the engine is not running", command);
    return 1;
  }
  mgr->PostToWorker(msg, number, command);
  return 0;
}

// The result codes differ by category: mostly 0 means accepted, 1 refused or unknown, and -1 a
// missing reply buffer where one is needed. The online query is the exception, returning 1 once it
// has filled in its reply.
int Dispatch(const uint8_t* rec, uint8_t* reply) {
  uint32_t category = GetLE32(rec + cmd::kCategory);
  uint32_t command = GetLE32(rec + cmd::kCommand);
  CTaskMgr& mgr = CTaskMgr::Instance();
  switch (category) {
    case CatStopEngine:
      return DoTerminal();
    case CatOnline:
      if (!reply) return -1;
      // The word is inverted: 0 stands for logged in, 1 for not.
      PutLE32(reply + reply::kOnlineWord, IsLoggedIn() ? 0 : 1);
      return 1;
    case CatAddTask:
      if (command < 1 || command > 5) return 1;
      return ExecuteAddCommand(rec, reply, false);
    case CatQuery: {
      if (command < 2 || command > 6) return 1;
      if (!reply) return -1;
      switch (command) {
        case 2:
          return mgr.QueryTaskStatus(GetLE32(rec + cmd::kTaskNumber), reply);
        case 3:
          return mgr.ListTasks(reply);
        case 4: {
          std::string path = Slot(rec, cmd::kQueryPath, cmd::kPathSlot);
          if (path.empty()) return 1;
          return mgr.QuerySeedNamed(path, reply);
        }
        case 5:
          // Here and in command 6 a failure code of the manager is folded into 1, whereas commands
          // 2 to 4 hand its result through unchanged.
          return mgr.QueryTaskByHash(Slot(rec, cmd::kQueryHash, cmd::kHexHashLen), reply) == 0 ? 0 : 1;
        case 6: {
          std::string path = Slot(rec, cmd::kQueryPath, cmd::kPathSlot);
          if (path.empty()) return 1;
          return mgr.QueryTaskByFile(path, reply) == 0 ? 0 : 1;
        }
      }
      return 1;
    }
    case CatControlTask:
      if (command < 1 || command > 7) return 1;
      // This command names its target by path and runs on the calling thread. The others carry a
      // task number and are posted to the worker, so their 0 means handed over, not done.
      if (command == 4) return mgr.UnsharePath(Slot(rec, cmd::kQueryPath, cmd::kPathSlot));
      return PostControl(MsgControlTask, GetLE32(rec + cmd::kTaskNumber), command);
    case CatShare:
      // Sharing is carried out only on the queued path.
      return command == 1 ? 0 : 1;
    case CatControlAll:
      return PostControl(MsgControlAll, 0, command);
    case CatRateLimits: {
      uint32_t up = GetLE32(rec + cmd::kUploadLimit);
      // An upload limit of 0 is replaced by 40960, while a download limit of 0 is stored as it is.
      Engine().uploadLimit = up ? up : 40960;
      Engine().downloadLimit = GetLE32(rec + cmd::kDownloadLimit);
      return 0;
    }
  }
  return 1;
}

}  // namespace

namespace {

// A direct call needs a reply buffer except for command 5, which writes none. For commands 2 to 4
// a result of 0 does not prove that a task exists: the manager may have returned number 0, which
// is then what the reply carries.
int RunAddCommand(const uint8_t* rec, uint8_t* reply, bool queued) {
  uint32_t command = GetLE32(rec + cmd::kCommand);
  CTaskMgr& mgr = CTaskMgr::Instance();
  if (!queued && !reply && command != 5) return -1;
  switch (command) {
    case 1: {
      std::string folder = Slot(rec, cmd::kMetaSaveFolder, cmd::kPathSlot);
      // A folder of one character, such as "/", counts as not given, just like an empty one.
      if (folder.size() <= 1) folder = Engine().downloadFolder;
      std::string file = LastPathComponent(Slot(rec, cmd::kMetaPath, cmd::kPathSlot));
      size_t dot = file.rfind('.');
      // Only the last dot separates the extension: "a.b.torrent" gives "a.b". A name like
      // ".torrent", with its only dot in front, leaves nothing to name the download.
      if (dot == std::string::npos || dot == 0) {
        // The name before the extension names the download; the host is told why there is none.
        EngineLog("metainfo file %s refused: its name has no extension after a name", file.c_str());
        NotifyHost(0, notice::kIconError, kTorrentParseErrorCaption, kTorrentNameText);
        return 1;
      }
      // Characters a copy's file name cannot hold are mapped as for the other task keys.
      std::string name = TaskKeyOf(file.substr(0, dot));
      // A file called "..torrent" has "." before its last dot, which as a name would mean a
      // folder.
      if (name == "." || name == "..") name = "_";
      const MetainfoCopy copy = KeepMetainfoCopy(Slot(rec, cmd::kMetaPath, cmd::kPathSlot), name);
      // An empty key is how a failed copy shows; the fault then selects the text for the user.
      if (copy.key.empty()) {
        NotifyHost(0, notice::kIconError, kTorrentParseErrorCaption,
                   copy.fault == MetainfoCopyFault::NoFreeKey    ? kTorrentCopiesText
                   : copy.fault == MetainfoCopyFault::Unreadable ? MetainfoFaultNotice(MetainfoFault::Missing)
                                                                 : kTorrentCopyFailedText);
        return 1;
      }
      const std::string& key = copy.key;
      folder = WithSeparator(folder);
      uint32_t number = mgr.AddMetainfoTask(folder, key, false);
      if (number == 0) return 1;
      if (reply) WriteTaskAdded(reply, number);
      return 0;
    }
    case 2: {
      uint8_t hash[20] = {};
      HexToHash(Slot(rec, cmd::kHashHex, cmd::kHexHashLen), hash);
      std::string name = Slot(rec, cmd::kHashName, cmd::kPathSlot);
      if (name.empty()) return 1;
      std::string path = Slot(rec, cmd::kHashTarget, cmd::kPathSlot);
      if (path.empty()) {
        // The name lands in the Download folder; it must not lead out of it.
        std::string leaf = LastPathComponent(name);
        // Comparing with the whole name refuses one with a folder part: "sub/a.avi" differs from
        // its leaf "a.avi".
        if (leaf.empty() || leaf == "." || leaf == ".." || leaf != name) return 1;
        // No separator is added because init stores the folder with one at its end.
        path = Engine().downloadFolder + leaf;
      }
      uint32_t number = mgr.AddHashTask(hash, path, false);
      if (reply) WriteTaskAdded(reply, number);
      return 0;
    }
    case 3:
    case 4: {
      UrlTaskArgs a;
      a.url = Slot(rec, cmd::kUrl, cmd::kUrlSize);
      a.path = Slot(rec, cmd::kUrlTarget, cmd::kPathSlot);
      // Unlike command 1, a missing target is refused here instead of falling back to the download
      // folder.
      if (a.url.empty() || a.path.size() <= 1) return 1;
      a.referer = Slot(rec, cmd::kUrlReferer, cmd::kPathSlot);
      a.cookie = Slot(rec, cmd::kUrlCookie, cmd::kPathSlot);
      a.fourth = Slot(rec, cmd::kUrlFourth, cmd::kPathSlot);
      uint32_t number = mgr.AddUrlTask(a, false);
      if (reply) WriteTaskAdded(reply, number);
      return 0;
    }
    case 5: {
      uint8_t hash[20] = {};
      HexToHash(Slot(rec, cmd::kPlayHash, cmd::kHexHashLen), hash);
      std::string name = Slot(rec, cmd::kPlayName, cmd::kPathSlot);
      if (name.empty()) return 1;
      // A queued command always starts the player; a direct one does so only when its record asks
      // for it.
      bool start = queued || GetLE32(rec + cmd::kPlayStartPlayer) != 0;
      return mgr.PlayMedia(hash, name, start) != 0 ? 0 : 1;
    }
  }
  return 1;
}

}  // namespace

// Wraps RunAddCommand to find out whether the user was already told of a refusal. It compares this
// thread's notice count before and after, so a notice raised meanwhile by another thread is not
// mistaken for this command's. The reply is checked besides the result, since an add may return 0
// without having made a task.
int ExecuteAddCommand(const uint8_t* rec, uint8_t* reply, bool queued) {
  const uint32_t command = GetLE32(rec + cmd::kCommand), noticesBefore = NoticesFromThisThread();
  const int result = RunAddCommand(rec, reply, queued);
  // An add refused with a notice that says why: the host's own word would be a second, vaguer one.
  if (reply && command >= 1 && command <= 4 && NoticesFromThisThread() != noticesBefore &&
      (result != 0 || GetLE32(reply + 12) == 0)) {
    WriteTaskAdded(reply, 0);
    // Set after WriteTaskAdded so that filling in the reply cannot overwrite the mark.
    PutLE32(reply + reply::kAddedTold, 1);
  }
  return result;
}

bool EngineInitialised() { return g_initialised.load(); }
bool EngineRunning() { return g_running.load(); }
bool EngineStopping() { return g_stopping.load(); }
// Lets a test call init and run again in the same process. Only the flags are cleared; the
// manager, settings and engine values keep their state.
void ResetEngineFlagsForTest() {
  g_initialised = false;
  g_running = false;
  g_stopping = false;
  g_shutDown = false;
}

}  // namespace hawser

using namespace hawser;

extern "C" {

// The record is copied before returning, so the host may reuse its memory at once. A result of 0
// means queued; how the command turns out is not known here.
HAWSER_API int PostCommand(const void* record) {
  try {
    if (!record) return 1;
    const auto* rec = static_cast<const uint8_t*>(record);
    uint32_t length = GetLE32(rec + cmd::kLength);
    if (length < cmd::kHeaderSize) return 1;
    if (length > cmd::kPostBlockSize) {
      EngineLog("queued command of %u bytes refused: the limit is %zu", length, cmd::kPostBlockSize);
      return 1;
    }
    // Refused when no worker is left to carry it out (before run, after terminal).
    auto mgr = CTaskMgr::Instance().ShareMgr();
    if (!mgr || mgr->State() != CShareMgr::Running) return 1;
    // The block has full size and is zero-filled, so slots beyond the length the host supplied
    // read as empty.
    std::vector<uint8_t> block(cmd::kPostBlockSize, 0);
    std::memcpy(block.data(), rec, length);
    // Queued before the message is posted, so that the worker finds the block when it wakes.
    mgr->QueueCommand(std::move(block));
    mgr->PostToWorker(MsgDrainCommands, 0, 0);
    return 0;
  } catch (...) {
    return 1;
  }
}

// Once stopping has begun the answer is 0 and the reply is left untouched, so a 0 then does not
// mean that the reply was filled in.
HAWSER_API int SendCommand2(const void* record, void* reply) {
  try {
    if (g_stopping.load()) return 0;
    if (!record) return -1;
    return Dispatch(static_cast<const uint8_t*>(record), static_cast<uint8_t*>(reply));
  } catch (...) {
    return 1;
  }
}

HAWSER_API int config(const void* engineConfig) {
  if (!engineConfig) return -1;
  Engine().firewallWord = GetLE32(static_cast<const uint8_t*>(engineConfig) + engcfg::kFirewallWord);
  return 0;
}

// The order matters: the other folders derive from the library folder, and the data folder has to
// exist before the log file is placed in it.
HAWSER_API int init(void) {
  try {
    if (g_initialised.exchange(true)) return 1;
    EngineValues& e = Engine();
    FindLocalIPv4();
    e.tempFolder = WithSeparator(plat::GetTempPath());
    e.libraryFolder = WithSeparator(plat::GetProgramDir());
    e.dataFolder = e.libraryFolder + "Data/";
    e.downloadFolder = e.libraryFolder + "Download/";
    plat::CreateDirectory(e.dataFolder);  // an existing folder is fine
    SetEngineLogFile(NativePath(e.dataFolder) + kEngineLogName);
    RemoveLeftScratchCopies(OsPath(e.dataFolder));
    plat::CreateDirectory(e.downloadFolder);
    CSettingsFile& file = CSettingsFile::Instance();
    file.Open(e.libraryFolder + "rivlo.cfg");
    file.ReadHeader();
    file.ReadRecords();
    file.Purge();
    file.RequestWrite();
    file.Write();
    // Read again after the purge and write, so that the steps below start from the records as
    // saved.
    file.ReadRecords();
    LoadPeerId();
    ResolveTracker();
    RecordSystemVersion();
    InstallNetworkParts();
    RegisterP2PTaskFactories();
    // A host (or test) that brought its own kind of share keeps it.
    if (!Factories().seed) RegisterSeedTaskFactory();
    RegisterVodTaskFactories();
    RegisterUrlTaskFactory();
    return 0;
  } catch (...) {
    return 1;
  }
}

// Replaces any callback set before and returns the same pointer as an integer.
HAWSER_API intptr_t putKestroInterface(ResponseCallback callback) {
  Engine().callback = callback;
  return reinterpret_cast<intptr_t>(callback);
}

// The flag is set before the manager starts and stays set if that fails, so terminal still shuts
// down whatever was brought up.
HAWSER_API int run(void) {
  try {
    if (g_running.exchange(true)) return 1;
    return CTaskMgr::Instance().Run() == 0 ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

// Accepts nothing; commands go through SendCommand2 or PostCommand.
HAWSER_API int sendcommand(void) { return 1; }

// Reports 0 even when the shutdown throws, and may be called repeatedly.
HAWSER_API int terminal(void) {
  try {
    return DoTerminal();
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
