#include "freshet/UpdateList.h"

#include <fstream>
#include <iterator>

#include "freshet/CopyDirectory.h"
#include "freshet/FreshetLog.h"
#include "freshet/archive/akw_unzip.h"
#include "platform/files.h"

namespace freshet {
namespace {

// A list names a few dozen modules; anything far larger is not one.
constexpr std::streamsize kMaxListBytes = 1 << 20;

bool HasZipExtension(const std::string& name) {
  if (name.size() < 4) return false;
  const std::string ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 'z' && (ext[2] | 0x20) == 'i' && (ext[3] | 0x20) == 'p';
}

void ReplaceWithDownloaded(const std::string& line, const std::string& target) {
  if (plat::MoveFileEx(line, target, plat::MOVEFILE_REPLACE_EXISTING | plat::MOVEFILE_COPY_ALLOWED)) return;
  WriteLog("Update: cannot replace " + target + " (error " + std::to_string(plat::GetLastError()) +
           "), the downloaded " + line + " is kept");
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
  unzip.SetArchiveFile(line);
  unzip.SetExtractDir(extractDir);
  unzip.UseStoredDirs = true;
  unzip.DateAttribute = akw::daFileDate;
  unzip.ConfirmOverwrites = false;
  unzip.OverwriteMode = akw::omOverwrite;
  unzip.RestoreFileAttr = false;
  unzip.CreateStoredDirs = true;
  unzip.TranslateOemChar = true;
  unzip.RecurseDirs = true;
  unzip.FileSpec = {"*.*"};
  unzip.Extract();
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
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    pos = end + 1;
  }
  return true;
}

std::string TargetNameOfLine(const std::string& line) {
  const size_t slash = line.find_last_of('\\');
  std::string name = slash == std::string::npos ? line : line.substr(slash + 1);
  // Only a plain name stays inside the program folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || line.find('\0') != std::string::npos)
    return {};
  if (name.find_first_not_of(' ') == std::string::npos) return {};
  return name;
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
