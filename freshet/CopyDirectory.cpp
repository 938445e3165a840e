/*
 * Moves a tree one folder level per CopyDirectory call: sub-folders recurse, everything else goes
 * to ReplaceFile, which logs what it cannot move. A failure does not end the walk; it only turns
 * the final result false. RemoveTree works on its own and reports nothing.
 */
#include "freshet/CopyDirectory.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "freshet/FreshetLog.h"
#include "platform/files.h"

namespace freshet {
namespace {

// `folder` must not be empty, since back() needs a character to look at.
std::string WithSeparator(std::string folder) {
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(plat::OsPath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// The mode is copied before the move, because afterwards the old file's bits are gone: a 0755
// target and a 0644 newcomer give 0755. Links and a missing target skip this step.
bool ReplaceFile(const std::string& from, const std::string& to) {
  std::string nativeFrom, nativeTo;
  struct stat old, fresh;
  if (plat::ResolveNativePath(from, nativeFrom) && plat::ResolveNativePath(to, nativeTo) &&
      lstat(nativeFrom.c_str(), &fresh) == 0 && S_ISREG(fresh.st_mode) &&  // native path
      lstat(nativeTo.c_str(), &old) == 0 && S_ISREG(old.st_mode))          // native path
    chmod(nativeFrom.c_str(), old.st_mode & 07777);                        // native path
  if (plat::MoveFileEx(from, to, plat::MOVEFILE_REPLACE_EXISTING | plat::MOVEFILE_COPY_ALLOWED)) return true;
  WriteLog("Cannot move " + from + " to " + to + ", error " + std::to_string(plat::GetLastError()));
  return false;
}

bool CopyDirectory(std::string source, std::string dest) {
  if (source.empty()) return true;
  source = WithSeparator(source);
  dest = WithSeparator(dest);
  if (!plat::DirectoryExists(source)) return true;
  if (!plat::DirectoryExists(dest)) plat::CreateDirectory(dest);

  // Names first, moves after: the listing never sees its own changes.
  std::vector<std::string> names;
  plat::WIN32_FIND_DATA data;
  if (plat::HFIND find = plat::FindFirstFile(source + "*.*", data)) {
    do {
      if (data.cFileName != "." && data.cFileName != "..") names.push_back(data.cFileName);
    } while (plat::FindNextFile(find, data));
    plat::FindClose(find);
  }
  bool allMoved = true;
  for (const auto& name : names) {
    const std::string from = source + name;
    const std::string to = dest + name;
    // The link test comes first, so a link to a folder goes to ReplaceFile instead of being
    // walked.
    if (!IsLink(from) && plat::DirectoryExists(from)) {
      // The call stands left of &&, so an earlier failure cannot short-circuit the remaining
      // moves.
      allMoved = CopyDirectory(from, to) && allMoved;
    } else {
      allMoved = ReplaceFile(from, to) && allMoved;
    }
  }
  plat::RemoveDirectory(source);
  return allMoved;
}

void RemoveTree(const std::string& folder) {
  const std::string native = plat::OsPath(folder);
  if (native.empty()) return;
  std::error_code ec;
  // With `ec` passed, a failed removal does not throw; the error is dropped.
  std::filesystem::remove_all(native, ec);  // native path
}

}  // namespace freshet
