#include "freshet/UpdateList.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "freshet/ApplyLock.h"
#include "freshet/CopyDirectory.h"
#include "freshet/FreshetLog.h"
#include "freshet/UpdateListText.h"
#include "freshet/UpdateStaging.h"
#include "freshet/archive/akw_tree_extraction.h"
#include "freshet/archive/akw_unzip.h"
#include "platform/files.h"

namespace freshet {
namespace fs = std::filesystem;
namespace {

// A list names a few dozen modules; anything far larger is not one.
constexpr std::streamsize kMaxListBytes = 1 << 20;

bool StageFile(const std::string& line, const fs::path& target) {
  std::string native;
  std::error_code ec;
  if (!plat::ResolveNativePath(line, native) || !fs::is_regular_file(native, ec)) {  // native path
    WriteLog("Update: the downloaded " + line + " is not there");
    return false;
  }
  fs::create_directories(target.parent_path(), ec);                                // native path
  if (!fs::copy_file(native, target, fs::copy_options::overwrite_existing, ec) ||  // native path
      fs::file_size(native, ec) != fs::file_size(target, ec) || ec) {              // native path
    WriteLog("Update: cannot stage " + line + ": " + ec.message());
    return false;
  }
  return true;
}

bool StageArchive(const std::string& line, const fs::path& stageTree) {
  akw::TUnZip unzip;
  bool failed = false;
  unzip.OnError = [&](akw::TZipCommon*, const std::string& file, const std::string& extended,
                      const std::string&, int code) {
    failed = true;
    WriteLog("Update: unpacking " + line + " failed at " + file + ": error " + std::to_string(code) + " " +
             extended);
  };
  unzip.OnEnd = [&](akw::TZipCommon*, const std::string& file, bool crcPass) {
    if (crcPass) return;
    failed = true;
    WriteLog("Update: " + file + " of " + line + " fails its check");
  };
  // A central directory that is missing marks a cut-off download: nothing of it is trusted.
  unzip.OnCorruptZipHeader = [&](akw::TZipCommon*, akw::THeaderTypeState, bool& cancel) {
    failed = true;
    cancel = true;
    WriteLog("Update: " + line + " has no central directory");
  };
  unzip.SetArchiveFile(line);
  if (!akw::IsZipFamily(unzip.GetArcType())) {
    // An error page saved under the archive's name, say.
    WriteLog("Update: " + line + " is not a ZIP archive");
    return false;
  }
  std::string stage;
  if (!plat::FromNativePath(stageTree.string() + "/", stage)) return false;
  akw::SetWholeTreeExtraction(unzip, stage);
  unzip.Extract();
  return !failed;
}

// Every line into the staging tree; false at the first that cannot be.
bool StageLines(const std::vector<std::string>& lines, const fs::path& stageTree) {
  for (const auto& line : lines) {
    const std::string name = TargetNameOfLine(line);
    if (name.empty()) {
      WriteLog("Update: skipped the list line \"" + line + "\", it names no file of the program folder");
      continue;
    }
    std::string nativeName;
    if (!plat::ToNativePath(name, nativeName)) return false;
    if (!(HasZipExtension(name) ? StageArchive(line, stageTree) : StageFile(line, stageTree / nativeName)))
      return false;
  }
  return true;
}

fs::path NativeProgramDir(const std::string& programDir) {
  std::string native;
  return plat::ResolveNativePath(programDir, native) ? fs::path(native) : fs::path();
}

void RemoveDownloadFolder(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  const std::string folder = plat::ExtractFilePath(lines.front());
  if (!folder.empty()) plat::RemoveDirectory(folder);
}

// The reader records the new versions only now that they are in.
void RecordVersions(const std::string& programDir) {
  const std::string pending = programDir + kPendingVersionsName;
  if (plat::FileExists(pending) && !ReplaceFile(pending, programDir + kVersionsName))
    WriteLog("Update: the new module versions could not be recorded");
}

// After every file is in: the versions, the downloads, the list and the emptied download folder,
// in this order, which FinishComplete relies on.
void CleanUpApplied(const std::string& programDir, const std::vector<std::string>& lines) {
  RecordVersions(programDir);
  for (const auto& line : lines)
    if (!TargetNameOfLine(line).empty()) plat::DeleteFile(line);
  plat::DeleteFile(programDir + kUpdateListName);
  RemoveDownloadFolder(lines);
}

// The file a list line names, for comparing lines spelt differently.
std::string DownloadOf(const std::string& line) {
  std::string native;
  return plat::ResolveNativePath(line, native) ? native : line;
}

// The downloads of `own` that the later list `later` does not name: the later update fetched its
// own copy of the rest, which it keeps.
void DeleteDownloadsNotIn(const std::vector<std::string>& own, const std::vector<std::string>& later) {
  std::vector<std::string> kept;
  kept.reserve(later.size());
  for (const auto& line : later) kept.push_back(DownloadOf(line));
  for (const auto& line : own) {
    if (TargetNameOfLine(line).empty()) continue;
    if (std::find(kept.begin(), kept.end(), DownloadOf(line)) == kept.end()) plat::DeleteFile(line);
  }
}

// The clean-up of an update that was complete when its applier was cut short. While its list is
// there, the clean-up had not got past the list: it is done again from the start. Once the list is
// gone, only the download folder may be left. A list other than its own is a later update's, whose
// downloads may bear the same names: those are left to that update, and only the rest of its own
// go (nothing else would ever remove them).
void FinishComplete(const std::string& programDir, TUpdateStaging& staging) {
  std::vector<std::string> own;
  std::vector<std::string> current;
  const bool listThere = ReadUpdateList(programDir, current);
  // A staging folder without the list kept: the list there is its own.
  if (!staging.KeptList(own)) own = current;
  if (listThere && current == own)
    CleanUpApplied(programDir, own);
  else if (listThere)
    DeleteDownloadsNotIn(own, current);
  else
    RemoveDownloadFolder(own);
  staging.Finish();
}

}  // namespace

bool ReadUpdateList(const std::string& programDir, std::vector<std::string>& lines) {
  lines.clear();
  std::string native;
  if (!plat::ResolveNativePath(programDir + kUpdateListName, native)) return false;
  std::ifstream in(native, std::ios::binary);  // native path
  if (!in) return false;
  std::string text;
  text.resize(kMaxListBytes + 1);
  in.read(text.data(), kMaxListBytes + 1);
  if (in.bad() || in.gcount() > kMaxListBytes) return false;
  text.resize(static_cast<size_t>(in.gcount()));
  lines = SplitUpdateList(text);
  return true;
}

TApplyResult ApplyUpdateList(const std::string& programDir, const std::function<void()>& afterEachMove,
                             const plat::HANDLE& stop) {
  TApplyLock lock(programDir);
  if (lock.Acquire(stop) == TApplyLock::Outcome::Stopped) return TApplyResult::Stopped;
  return ApplyUpdateList(programDir, lock, afterEachMove);
}

TApplyResult ApplyUpdateList(const std::string& programDir, const TApplyLock& lock,
                             const std::function<void()>& afterEachMove) {
  std::vector<std::string> lines;
  const fs::path dir = NativeProgramDir(programDir);
  if (!lock.Held() || dir.empty()) {
    // Nothing of an install is changed without its lock; a folder this user cannot write takes no
    // update anyway.
    if (!ReadUpdateList(programDir, lines)) return TApplyResult::Unreadable;
    WriteLog("Update: not applied, the install's lock cannot be had; the update files are kept");
    return TApplyResult::Failed;
  }
  TUpdateStaging staging(dir);
  // What an applier cut short left comes first. A complete update is finished: it may be the very
  // one handed over, whose downloads its clean-up had begun to delete.
  const TUpdateStaging::Leftover leftover = staging.Recover();
  if (leftover == TUpdateStaging::Leftover::Complete) FinishComplete(programDir, staging);
  if (!ReadUpdateList(programDir, lines))
    return leftover == TUpdateStaging::Leftover::Complete ? TApplyResult::Applied : TApplyResult::Unreadable;
  // One that could not be put back is in the way of this one.
  bool applied = leftover != TUpdateStaging::Leftover::Stuck && staging.Begin();
  if (applied && (!staging.KeepList(lines) || !StageLines(lines, staging.NewTree()))) {
    staging.Discard();
    applied = false;
  }
  applied = applied && staging.MoveIn(afterEachMove);
  if (applied && !staging.MarkComplete()) {
    // Every file is in but that cannot be noted: the only safe state is the one before.
    WriteLog("Update: cannot note the update complete");
    staging.Recover();
    applied = false;
  }
  if (!applied) {
    plat::DeleteFile(programDir + kPendingVersionsName);
    WriteLog("Update: failed, nothing of it was applied; the update files are kept");
    return TApplyResult::Failed;
  }
  CleanUpApplied(programDir, lines);
  staging.Finish();
  return TApplyResult::Applied;
}

bool UpdateWaiting(const std::string& programDir) {
  if (plat::FileExists(programDir + kUpdateListName)) return true;
  const fs::path dir = NativeProgramDir(programDir);
  std::error_code ec;
  return !dir.empty() && fs::exists(fs::symlink_status(dir / kStagingFolderName, ec));  // native path
}

bool RecoverInterruptedUpdate(const std::string& programDir, const plat::HANDLE& stop) {
  const fs::path dir = NativeProgramDir(programDir);
  if (dir.empty()) return true;
  TApplyLock lock(programDir);
  switch (lock.Acquire(stop)) {
    case TApplyLock::Outcome::Stopped:
      return false;
    case TApplyLock::Outcome::Unavailable:
      // Nobody here can have moved anything in either.
      return true;
    case TApplyLock::Outcome::Held:
      break;
  }
  TUpdateStaging staging(dir);
  switch (staging.Recover()) {
    case TUpdateStaging::Leftover::Complete:
      FinishComplete(programDir, staging);
      break;
    case TUpdateStaging::Leftover::RolledBack:
      plat::DeleteFile(programDir + kPendingVersionsName);
      break;
    default:
      break;
  }
  return true;
}

}  // namespace freshet
