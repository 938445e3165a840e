#include "freshet/UpdateList.h"

#include <fstream>

#include "freshet/CopyDirectory.h"
#include "freshet/FreshetLog.h"
#include "freshet/UpdateListText.h"
#include "freshet/archive/akw_tree_extraction.h"
#include "freshet/archive/akw_unzip.h"
#include "platform/files.h"

namespace freshet {
namespace {

// A list names a few dozen modules; anything far larger is not one.
constexpr std::streamsize kMaxListBytes = 1 << 20;

void ReplaceWithDownloaded(const std::string& line, const std::string& target) {
  if (!ReplaceFile(line, target)) WriteLog("Update: the downloaded " + line + " is kept");
}

void UnpackArchive(const std::string& line, const std::string& programDir) {
  const std::string extractDir = plat::ExtractFilePath(line) + "TempRAR";
  // Leftovers of an interrupted earlier run must not travel along.
  RemoveTree(extractDir);

  akw::TUnZip unzip;
  bool failed = false;
  unzip.OnError = [&](akw::TZipCommon*, const std::string& file, const std::string& extended,
                      const std::string&, int code) {
    failed = true;
    WriteLog("Update: unpacking " + line + " failed at " + file + ": error " + std::to_string(code) + " " +
             extended);
  };
  // A central directory that is missing marks a cut-off download: nothing of it is trusted.
  unzip.OnCorruptZipHeader = [&](akw::TZipCommon*, akw::THeaderTypeState, bool& cancel) {
    failed = true;
    cancel = true;
    WriteLog("Update: " + line + " has no central directory");
  };
  unzip.SetArchiveFile(line);
  if (!akw::IsZipFamily(unzip.GetArcType())) {
    // An error page saved under the archive's name, say: nothing to unpack, and nothing lost.
    failed = true;
    WriteLog("Update: " + line + " is not a ZIP archive");
  }
  akw::SetWholeTreeExtraction(unzip, extractDir);
  if (!failed) unzip.Extract();
  if (failed) {
    // A damaged archive moves nothing: half an update is worse than none.
    RemoveTree(extractDir);
    WriteLog("Update: " + line + " is kept, nothing of it was moved");
    return;
  }
  if (!CopyDirectory(extractDir, programDir)) {
    WriteLog("Update: " + line + " is kept, some of its files were not moved");
    return;
  }
  plat::DeleteFile(line);
}

}  // namespace

bool ReadUpdateList(const std::string& programDir, std::vector<std::string>& lines) {
  lines.clear();
  std::string native;
  if (!plat::ResolveNativePath(programDir + kUpdateListName, native)) return false;
  std::ifstream in(native, std::ios::binary);
  if (!in) return false;
  std::string text;
  text.resize(kMaxListBytes + 1);
  in.read(text.data(), kMaxListBytes + 1);
  if (in.bad() || in.gcount() > kMaxListBytes) return false;
  text.resize(static_cast<size_t>(in.gcount()));
  lines = SplitUpdateList(text);
  return true;
}

void ApplyUpdateLine(const std::string& line, const std::string& programDir) {
  const std::string name = TargetNameOfLine(line);
  if (name.empty()) {
    WriteLog("Update: skipped the list line \"" + line + "\", it names no file of the program folder");
    return;
  }
  if (HasZipExtension(name))
    UnpackArchive(line, programDir);
  else
    ReplaceWithDownloaded(line, programDir + name);
}

bool ApplyUpdateList(const std::string& programDir) {
  std::vector<std::string> lines;
  if (!ReadUpdateList(programDir, lines)) return false;
  for (const auto& line : lines) ApplyUpdateLine(line, programDir);
  plat::DeleteFile(programDir + kUpdateListName);
  if (!lines.empty()) {
    const std::string folder = plat::ExtractFilePath(lines.front());
    if (!folder.empty()) plat::RemoveDirectory(folder);
  }
  return true;
}

}  // namespace freshet
