// What becomes of a finished HTTP/FTP download: its file takes its final name (or the user hears
// why not), then a torrent file goes on to a peer-to-peer task, a small file is left as it is,
// anything else is hashed like a share and seeded.
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "hawser/data_file.h"
#include "hawser/engine_utils.h"
#include "hawser/http_download_task.h"
#include "hawser/metainfo.h"
#include "hawser/metainfo_copy.h"
#include "hawser/share_rule.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace hawser {
namespace {

// Files up to this length are not worth seeding.
constexpr uint64_t kMaxUnseededLength = 65535;
constexpr uint32_t kWaitStepMs = 10;

}  // namespace

bool CHttpDownLoadTask::WaitForConnectionsToGo() {
  const uint32_t start = plat::GetTickCount();
  while (ConnectionCount() > 0) {
    if (TickDiff(start, plat::GetTickCount()) >= kFinishWaitMs) return false;
    plat::Sleep(kWaitStepMs);
  }
  return true;
}

int CHttpDownLoadTask::HandOnTorrent(const std::string& base) {
  ForgetConfig();
  // The name comes from the URL: it must stay one file name inside the Data folder.
  if (!IsPlainFileName(base)) {
    EngineLog("task %u: the torrent name of %s is not a plain file name; not handed on", TaskNumber(),
              taskUrl_.c_str());
    return -1;
  }
  std::string folder;
  {
    std::lock_guard<std::mutex> g(Engine().textLock);
    folder = Engine().dataFolder;
  }
  const std::string key = KeepMetainfoCopy(Path(), base).key;
  if (key.empty() || !FileExists(folder + key + ".get")) {
    EngineLog("task %u: %s could not be copied into the Data folder", TaskNumber(), Path().c_str());
    return -1;
  }
  // Split by characters: a double-byte character's second byte may be a separator's.
  const std::string saveFolder = FolderOf(Path());
  return CTaskMgr::Instance().AddMetainfoTask(saveFolder, key, true) != 0 ? 1 : -1;
}

int CHttpDownLoadTask::PlaceFile() {
  std::lock_guard<std::recursive_mutex> g(TaskLock());
  if (DataFiles().empty()) DataFiles().push_back(std::make_unique<CDataFile>(Path(), 0));
  CDataFile& file = *DataFiles().front();
  CMetainfo* m = Metainfo();
  // A file is opened by its first write, and an empty one has none: it is made here, also when a
  // first attempt was refused and the user tries again.
  const bool empty = m->TotalLength() == 0;
  if (empty && !file.IsOpen()) file.OpenForWrite();
  if (file.Complete() == 0) {
    // No piece marks an empty file whole; being made does.
    if (empty) m->SetAllPieces();
    return 0;
  }
  const int renameError = errno;
  EngineLog("task %u: %s kept its partial name", TaskNumber(), Path().c_str());
  if (file.LastWriteError() != 0) return file.LastWriteError();
  return renameError != 0 ? renameError : EIO;
}

// The download has not finished: it waits for the user, who hears why once and may try again or
// cancel it. A cancel removes it with its settings record, as any unfinished download; the
// reports every second, which pass over finished tasks, show it again.
void CHttpDownLoadTask::OnFileNotPlaced(int error) {
  CMetainfo* m = Metainfo();
  if (m->TotalLength() == 0) m->SizeFor(0);  // an empty body's end marked it whole too early
  // Paused first: the 10-second check starts a running task without completion again.
  SetRunState(kRunPaused);
  completionFlag.store(0);
  NotifyHost(TaskNumber(), notice::kIconError, kWriteFailedCaption, WriteFailureText(error, Path()));
  CTaskMgr::Instance().ReportStatus(this, 0);
}

int CHttpDownLoadTask::FinishDownload() {
  Stop();
  SetRunState(kRunPaused);
  std::string base, extension;
  UrlBaseAndExtension(taskUrl_, &base, &extension);
  if (extension == "torrent") return HandOnTorrent(base);
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(plat::OsPath(Path()), ec);
  if (ec || size <= kMaxUnseededLength) return -1;
  // A kind of file that is never shared is left as it is, as a small one is: nothing failed.
  if (WhyNeverShared(LastPathComponent(Path()), size) != ShareRefusal::None) return -1;
  auto fresh = std::make_unique<CMetainfo>(TaskKeyOf(Path()), Path());
  if (fresh->CreateFromFile() != 0) {
    EngineLog("task %u: %s cannot be seeded", TaskNumber(), Path().c_str());
    return -1;
  }
  InfoHashRecord r;
  fresh->InfoHash(r.hash);
  r.kind = fresh->Files().size() > 1 ? InfoHashRecord::kMultiFile : InfoHashRecord::kSingleFile;
  // The old metainfo is still read by connections on their way out.
  if (!WaitForConnectionsToGo()) {
    EngineLog("task %u: connections still open after %u ms; %s is kept but not seeded", TaskNumber(),
              kFinishWaitMs, Path().c_str());
    return -1;
  }
  fresh->SetSeeding(true);
  ReplaceMetainfo(std::move(fresh));
  BuildDataFiles();
  SetInfoHash(r);
  SetState(kTaskSeed);
  SaveConfig();
  SetRunState(kRunRunning);
  ReportUrl(1);
  return 0;
}

}  // namespace hawser
