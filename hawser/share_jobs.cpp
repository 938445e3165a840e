#include "hawser/share_jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "hawser/data_file.h"
#include "hawser/engine_utils.h"
#include "hawser/metainfo.h"
#include "hawser/p2p_task.h"
#include "hawser/rendezvous_task.h"
#include "hawser/settings_file.h"
#include "hawser/share_rule.h"
#include "hawser/task_manager.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace hawser {

namespace {

constexpr uint32_t kBatchResendMs = 10000;
constexpr int kLevelDepths = 4;

bool IsLink(const std::string& path) {
  const std::string native = plat::OsPath(path);
  struct stat st {};
  return native.empty() || ::lstat(native.c_str(), &st) != 0 || S_ISLNK(st.st_mode);  // native path
}

int ScanInto(const std::string& folder, std::vector<std::string>& list, int depth, size_t& seen) {
  if (depth >= kDeepestScan) return 0;
  plat::WIN32_FIND_DATA data;
  plat::HFIND find = plat::FindFirstFile(folder + "*.*", data);
  if (!find) return -1;
  int result = 0;
  do {
    const std::string& name = data.cFileName;
    if (name == "." || name == "..") continue;
    const std::string path = JoinPath(folder, name);
    if (IsLink(path)) continue;
    if (data.dwFileAttributes & plat::FILE_ATTRIBUTE_DIRECTORY) {
      if (ScanInto(JoinPath(path, ""), list, depth + 1, seen) != 0) {
        result = -1;
        break;
      }
      continue;
    }
    if (++seen > kMaxScannedFiles) {
      EngineLog("the scan of %s stops at %zu files", folder.c_str(), kMaxScannedFiles);
      result = -1;
      break;
    }
    const uint32_t a = data.dwFileAttributes;
    if ((a & (plat::FILE_ATTRIBUTE_ARCHIVE | plat::FILE_ATTRIBUTE_NORMAL)) &&
        !(a & (plat::FILE_ATTRIBUTE_HIDDEN | plat::FILE_ATTRIBUTE_SYSTEM)) &&
        data.nFileSize > kMinScannedSize && IsShareableFile(name) == 1)
      list.push_back(path);
  } while (plat::FindNextFile(find, data));
  plat::FindClose(find);
  return result;
}

// Copies of the settings records a collector picks, taken under the file's lock: the pointers
// do not outlive an add that writes the file.
template <typename Collect>
std::vector<TaskConfigRecord> CopiedRecords(Collect&& collect) {
  CSettingsFile& file = CSettingsFile::Instance();
  std::lock_guard<std::recursive_mutex> g(file.Lock());
  std::vector<TaskConfigRecord*> list;
  collect(file, &list);
  std::vector<TaskConfigRecord> out;
  for (auto* r : list) out.push_back(*r);
  return out;
}

std::vector<TaskConfigRecord> SeedRecords(bool published) {
  return CopiedRecords([published](CSettingsFile& f, auto* list) { f.CollectSeeds(list, published); });
}

std::vector<TaskConfigRecord> RecordsInState(uint16_t state) {
  return CopiedRecords([state](CSettingsFile& f, auto* list) { f.CollectByState(list, state); });
}

int32_t SendThroughRendezvous(CTaskMgr& mgr, const std::vector<const uint8_t*>& hashes) {
  auto rendezvous = std::dynamic_pointer_cast<CRendezvousTask>(mgr.Rendezvous());
  if (!rendezvous || !rendezvous->Channel()) return -1;
  return rendezvous->SendShareList(hashes);
}

}  // namespace

int IsShareableFile(std::string_view name) { return ExtensionRefusal(name) == ShareRefusal::None ? 1 : 0; }

int ScanFolder(const std::string& folder, std::vector<std::string>& list, int depth) {
  size_t seen = 0;
  return ScanInto(folder, list, depth, seen);
}

CShareJobs::CShareJobs(CTaskMgr& mgr, ShareListSender sender) : mgr_(mgr), sender_(std::move(sender)) {
  if (!sender_)
    sender_ = [&mgr](const std::vector<const uint8_t*>& h) { return SendThroughRendezvous(mgr, h); };
}

void CShareJobs::UnsharePath(const std::string& path) {
  if (!path.empty()) mgr_.StopSharingUnder(path);
}

void CShareJobs::SharePath(const std::string& path, int level) {
  if (IsDirectory(path)) {
    const std::string folder = JoinPath(path, "");
    // Levels above 4 would start below depth 0 and scan deeper than any level means.
    const int start = level < 1 ? 0 : std::clamp(kLevelDepths - level, 0, kLevelDepths);
    std::vector<std::string> list;
    (void)ScanFolder(folder, list, start);  // what was collected before a failure is shared
    ShareFiles(list);
    return;
  }
  ShareFile(path);
}

int CShareJobs::ShareFile(const std::string& path) {
  // A file shared by itself keeps the spelling it was asked with: a host finds its share by it.
  if (!mgr_.FindTaskByPath(path, kTaskSeed)) mgr_.AddSeedTask(path, true);
  return 0;
}

int CShareJobs::ShareFiles(const std::vector<std::string>& paths) {
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) ShareFile(*it);
  return 0;
}

void CShareJobs::ShareOnComplete(CTaskBase* task) {
  if (!task) return;
  std::shared_ptr<CTaskBase> listed = mgr_.FindTaskByNumber(task->TaskNumber());
  if (task->State() == kTaskHttp) {
    // A finished URL download seeds (0) or leaves the list.
    auto* download = dynamic_cast<CP2PTask*>(task);
    if (download && download->VerifyForSeeding() != 0 && listed) mgr_.RetireTask(listed);
    return;
  }
  if (task->State() == kTaskDownload || task->State() == kTaskSeed) {
    auto* download = dynamic_cast<CP2PTask*>(task);
    if (!download) return;
    const std::string path = task->Path();
    const int verdict = download->VerifyForSeeding();
    if (verdict == 1) {
      if (listed) mgr_.RetireTask(listed);
      SharePath(path, 0);
    } else if (verdict == -1 && listed) {
      mgr_.RetireTask(listed);
    }
  }
}

void CShareJobs::LoadConfig(int) {
  try {
    if (!IsLoggedIn()) return;
    std::string text;
    for (const auto& r : SeedRecords(true)) {
      const std::string hash = r.HashText();
      if (IsHexHash(hash)) text += hash;
    }
    // Rebuilt at each login: a list kept from an earlier one would be sent twice.
    QueueSeedHashBatches(text);
    for (const auto& r : SeedRecords(false)) ShareFile(r.Path());
  } catch (...) {
  }
}

void CShareJobs::ReloadDownloads() {
  // Not left to the first login: most engines never reach their server, and a download that
  // waited for it would never come back.
  std::string data;
  {
    std::lock_guard<std::mutex> g(Engine().textLock);
    data = Engine().dataFolder;
  }
  for (const auto& r : RecordsInState(uint16_t(kTaskDownload))) {
    try {
      uint32_t number = 0;
      const bool paused = r.Paused();
      const std::string name = r.Name();
      // A download into a folder comes back from its metainfo copy whichever tracker it names:
      // by its info-hash alone it would know neither its files nor its folder until a peer sent
      // the metainfo again.
      const bool fromCopy = r.Kind() == "btdownload" || (EndsWithSeparator(r.Path()) && IsPlainName(name) &&
                                                         FileExists(data + name + ".get"));
      if (fromCopy) {
        number = mgr_.AddMetainfoTask(r.Path(), name, true, paused);
      } else {
        const std::string hash = r.HashText();
        if (!IsHexHash(hash)) continue;
        uint8_t binary[20];
        HexToHash(hash, binary);
        number = mgr_.AddHashTask(binary, r.Path(), true, paused);
      }
      if (!paused || number == 0) continue;
      // The add may have been answered by a task the host listed meanwhile: the user's pause holds.
      if (auto task = mgr_.FindTaskByNumber(number); task && task->GetRunState() != kRunPaused) task->Pause();
    } catch (...) {
    }
  }
}

void CShareJobs::ReloadUrlTasks() {
  for (const auto& r : RecordsInState(uint16_t(kTaskHttp))) {
    UrlTaskArgs args;
    args.url = r.Url();
    args.referer = r.Referer();
    args.fourth = r.Fourth();
    args.path = r.Path();
    args.segments = int(r.Segments());
    args.paused = r.Paused();
    mgr_.AddUrlTask(args, true);
  }
}

void CShareJobs::QueueSeedHashBatches(std::string_view text) {
  std::deque<SeedHashBatch> fresh;
  SeedHashBatch current;
  size_t held = 0;
  for (size_t at = 0; at + 40 <= text.size(); at += 40) {
    if (held == SeedHashBatch::kMaxHashes) {
      current.length = uint16_t(held * 20);
      fresh.push_back(current);
      current = SeedHashBatch{};
      held = 0;
    }
    HexToHash(text.substr(at, 40), current.hashes + held * 20);
    ++held;
  }
  if (held > 0) {
    current.length = uint16_t(held * 20);
    fresh.push_back(current);
  }
  std::lock_guard<std::mutex> g(batchLock_);
  batches_.swap(fresh);
}

void CShareJobs::ResendSeedBatch() {
  std::lock_guard<std::mutex> g(batchLock_);
  if (batches_.empty()) return;
  SeedHashBatch& b = batches_.front();
  if (b.sent != 0 && TickDiff(b.sent) <= kBatchResendMs) return;
  std::vector<const uint8_t*> hashes;
  for (uint16_t i = 0; i + 20 <= b.length; i += 20) hashes.push_back(b.hashes + i);
  const int32_t sequence = sender_ ? sender_(hashes) : -1;
  if (sequence < 0) return;
  b.sequence = uint16_t(sequence);
  b.sent = plat::GetTickCount();
  if (b.sent == 0) b.sent = 1;  // 0 means never sent
}

void CShareJobs::OnSeedBatchAck(uint16_t sequence, int) {
  SeedHashBatch acked;
  {
    std::lock_guard<std::mutex> g(batchLock_);
    auto it = std::find_if(batches_.begin(), batches_.end(), [sequence](const SeedHashBatch& b) {
      return b.sent != 0 && b.sequence == sequence;
    });
    if (it == batches_.end()) return;
    acked = *it;
    batches_.erase(it);
  }
  // Shares start (and hash their files) outside the batch lock: the worker's resend goes on.
  StartSeedsFromBatch(acked.hashes, acked.length);
}

int CShareJobs::StartSeedsFromBatch(const uint8_t* hashes, uint16_t length) {
  int started = 0;
  for (uint16_t at = 0; at + 20 <= length; at += 20) {
    const uint8_t* hash = hashes + at;
    if (mgr_.FindTaskByHash(hash, kTaskSeed)) continue;
    std::string path;
    {
      CSettingsFile& file = CSettingsFile::Instance();
      std::lock_guard<std::recursive_mutex> g(file.Lock());
      if (TaskConfigRecord* r = file.FindByHash(HashToHex(hash), uint16_t(kTaskSeed))) path = r->Path();
    }
    if (!path.empty() && mgr_.AddSeedTask(path, false) != 0) ++started;
  }
  return started;
}

size_t CShareJobs::BatchCount() {
  std::lock_guard<std::mutex> g(batchLock_);
  return batches_.size();
}

std::vector<uint16_t> CShareJobs::BatchLengths() {
  std::lock_guard<std::mutex> g(batchLock_);
  std::vector<uint16_t> out;
  for (const auto& b : batches_) out.push_back(b.length);
  return out;
}

void RegisterShareJobs() {
  Startup().makeShareJobs = [](CTaskMgr& mgr) { return std::make_shared<CShareJobs>(mgr); };
}

}  // namespace hawser
