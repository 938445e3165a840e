/*
 * Offers Windows-style file calls on top of POSIX. A GBK path is turned into UTF-8 with forward
 * slashes, then matched to existing names without regard to case, and only then handed to the
 * system. Failures leave a Windows error code, mostly derived from errno, beside the failure
 * return. Whole-file writes and copies go to a temporary beside the target and are renamed into
 * place. Operations that create, move or delete a path also tell the folder index, which the
 * case-blind lookup consults. A search collects its matches up front, and the caller steps through
 * them and closes it.
 */
#include "platform/files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/codepage.h"
#include "platform/src/files_internal.h"
#include "platform/src/folder_index.h"
#include "platform/src/user_dirs.h"

namespace plat {

// Several errno values share one Windows code, so the result cannot be mapped back. ENOENT alone
// does not tell a missing file from a missing folder; SetLastErrorFromErrno makes that distinction
// where the path is known.
DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EBUSY:
    // MoveFileEx looks at the raw EXDEV before it gets here, because a move between file systems
    // can still be done by copying.
    case EXDEV:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EIO:
      return ERROR_WRITE_FAULT;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

namespace internal {

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/" and "a" gives ".", so the result can
// always be passed to stat or opendir.
std::string NativeParent(const std::string& native) {
  auto pos = native.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return native.substr(0, pos);
}

// For ENOENT the parent is examined as well: a missing parent, or one that is not a folder, gives
// ERROR_PATH_NOT_FOUND, while a missing name in an existing folder gives ERROR_FILE_NOT_FOUND. The
// stat call may change errno, which is why the caller's value comes in as an argument.
void SetLastErrorFromErrno(int err, const std::string& native) {
  if (err == ENOENT) {
    struct stat st;
    std::string parent = NativeParent(native);
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return;
    }
  }
  SetLastError(ErrorFromErrno(err));
}

// Folds only the ASCII letters. The bytes of other UTF-8 characters lie above that range and must
// match exactly.
bool SameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Reads at most maxBytes and leaves bytes empty on every failure, so a caller cannot mistake part
// of a file for the whole.
bool ReadWholeFile(const std::string& native, std::string& bytes, std::size_t maxBytes) {
  bytes.clear();
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno, native);
    return false;
  }
  struct stat st;
  // Opening a folder read-only succeeds on Linux, so folders have to be turned away here.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // Turns away a file already known to be too large before memory is reserved for it.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    close(fd);
    SetLastError(ERROR_READ_FAULT);
    return false;
  }
  try {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        bytes.clear();
        SetLastError(ErrorFromErrno(err));
        return false;
      }
      if (n == 0) break;
      // The size is checked again while reading, since a file may grow after fstat, and files such
      // as those in /proc report a size of zero yet have content.
      if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
        close(fd);
        bytes.clear();
        SetLastError(ERROR_READ_FAULT);
        return false;
      }
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    close(fd);
    bytes.clear();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  close(fd);
  return true;
}

namespace {
// A write may take only part of the data, so the loop continues from the first byte not yet
// written. An interrupted call is repeated; on other errors errno is left for the caller.
bool WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

// Clears away temporaries left for this one target, for example by a process that ended before its
// rename. A temporary still being written has the same form of name, so this must not run while
// another writer is busy with the target.
void RemoveStaleTemporaries(const std::string& native) {
  const std::string folder = NativeParent(native);
  const std::string prefix = native.substr(native.find_last_of('/') + 1) + kTempInfix;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      // The 6 is the length of the XXXXXX part that mkostemp fills in. Requiring the exact length
      // spares longer names that merely begin the same way.
      if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix)
        unlink((folder + "/" + std::string(name)).c_str());
    }
    closedir(d);
  }
}

// Either the target is replaced by the complete new contents or it stays as it was. The temporary
// sits in the target's own folder because rename cannot cross file systems.
bool AtomicWriteFile(const std::string& native, std::string_view bytes) {
  mode_t mode = 0644;
  struct stat st;
  if (stat(native.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    // mkostemp creates its file for the owner alone, so the permissions of the file being replaced
    // are remembered and applied later; a new file gets 0644.
    mode = st.st_mode & 07777;
  }
  std::string tmp = native + kTempInfix + "XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno, native);
    return false;
  }
  // The data is flushed before the rename, so that after a power failure the name does not point
  // at contents that never reached the disk.
  bool ok = WriteAll(fd, bytes) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  // errno is saved at once because close and unlink below may overwrite it. A failing close counts
  // only when nothing failed earlier, so the first cause is the one reported.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(name.data(), native.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(name.data());
    SetLastError(ErrorFromErrno(err));
    return false;
  }
  FolderNameAdded(native);
  return true;
}

// Asks the loader which module contains this very function, which finds a shared library's own
// folder even when the host program lives elsewhere. The program's path is the next choice and the
// current folder the last.
std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) != 0 && info.dli_fname && info.dli_fname[0]) {
    char buf[PATH_MAX];
    if (realpath(info.dli_fname, buf)) return NativeParent(buf);
  }
  char buf[PATH_MAX];
  // readlink adds no terminating zero; one byte of the buffer is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    return NativeParent(buf);
  }
  return ".";
}

}  // namespace internal

using internal::SameNameNoCase;

// ---------------------------------------------------------------- paths

bool ToNativePath(std::string_view path, std::string& native) {
  // Only the text is converted here: the disk is not consulted and letter case stays as given.
  std::string utf8;
  if (!GbkToUtf8(path, utf8)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  // A drive prefix has no meaning here: "C:\a" names "/a".
  if (utf8.size() >= 2 && utf8[1] == ':' &&
      ((utf8[0] >= 'A' && utf8[0] <= 'Z') || (utf8[0] >= 'a' && utf8[0] <= 'z'))) {
    // "C:" alone becomes "/", and "C:a" becomes "/a", so a path with a drive always ends up
    // absolute.
    utf8.erase(0, 2);
    if (utf8.empty())
      utf8 = "/";
    else if (utf8[0] != '\\' && utf8[0] != '/')
      utf8.insert(0, "/");
  }
  // Replacing must wait until the text is UTF-8. In GBK the second byte of a character can equal a
  // backslash, and replacing it there would damage the character.
  std::replace(utf8.begin(), utf8.end(), '\\', '/');
  native = std::move(utf8);
  return true;
}

bool ResolveNativePath(std::string_view path, std::string& native) {
  std::string exact;
  if (!ToNativePath(path, exact)) return false;
  return ResolveNativeCase(exact, native);
}

// An empty result stands for a failed conversion, but an empty path also gives an empty result.
std::string OsPath(std::string_view path) {
  std::string native;
  if (!ResolveNativePath(path, native)) return std::string();
  return native;
}

// A path that does not exist is no failure: it comes back with the existing leading folders in
// their real case and the rest as written, ready for creating. Whether the whole path was found is
// told only through exists, which may be null.
bool ResolveNativeCase(std::string_view given, std::string& native, bool* exists) {
  std::string exact(given);
  struct stat st;
  if (exists) *exists = true;
  // A path that exists as written wins over names differing in case. lstat is used so that a link
  // with a missing target still counts as present. An empty path is handed back unchanged.
  if (exact.empty() || lstat(exact.c_str(), &st) == 0) {
    native = std::move(exact);
    return true;
  }
  const bool trailing = exact.back() == '/';
  // The common case: a new name in a folder that is there as written. Only the last element is
  // looked for without case.
  std::string trimmed = exact;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "" : slash == 0 ? "/" : trimmed.substr(0, slash);
  // This shortcut needs a real folder, as lstat does not follow links; a linked folder takes the
  // walk below. An empty folder text means the current folder, and then st holds nothing usable,
  // hence the null passed to MatchInFolder.
  if (!last.empty() && last != "." && last != ".." && (folder.empty() || lstat(folder.c_str(), &st) == 0) &&
      (folder.empty() || S_ISDIR(st.st_mode))) {
    const std::string match = internal::MatchInFolder(folder, last, folder.empty() ? nullptr : &st);
    if (match.empty()) {
      if (exists) *exists = false;
      native = std::move(exact);
      return true;
    }
    native = (folder.empty() ? "" : folder == "/" ? folder : folder + "/") + match;
    if (trailing) native += '/';
    return true;
  }
  // Walk the elements; an element that is not there as written is looked for without case in
  // its folder's index, so the cost does not grow with the folder.
  const bool absolute = exact[0] == '/';
  // With only "/data/log" on disk, "/Data/LOG/x" first turns "Data" into "data", then looks for
  // "LOG" inside "/data" and gets "log". "x" has no match and is kept as written, giving
  // "/data/log/x" with exists false.
  std::string cur = absolute ? "/" : "";
  // Cleared at the first element without a match. Nothing can exist below a missing folder, so the
  // remaining elements are appended without touching the disk.
  bool lookup = true;
  std::size_t pos = 0;
  while (pos < exact.size()) {
    std::size_t end = exact.find('/', pos);
    if (end == std::string::npos) end = exact.size();
    std::string elem = exact.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty()) continue;
    // cur already ends in a slash only at the root, and is empty at the start of a relative path;
    // neither may gain another separator.
    std::string base = (cur.empty() || cur.back() == '/') ? cur : cur + "/";
    std::string candidate = base + elem;
    if (lookup && elem != "." && elem != ".." && lstat(candidate.c_str(), &st) != 0) {
      const std::string match = internal::MatchInFolder(cur, elem);
      if (match.empty())
        lookup = false;  // the rest does not exist: keep it as written
      else
        candidate = base + match;
    }
    cur = std::move(candidate);
  }
  if (trailing && !cur.empty() && cur.back() != '/') cur += '/';
  if (exists) *exists = lookup;
  native = std::move(cur);
  return true;
}

uint64_t CaseLookupFolderReads() { return internal::FolderReads(); }

void NoteNativeNameAdded(std::string_view native) { internal::FolderNameAdded(std::string(native)); }

void NoteNativeNameRemoved(std::string_view native) { internal::FolderNameRemoved(std::string(native)); }

// Changes the encoding only: slashes stay as they are and no drive prefix is added.
bool FromNativePath(std::string_view native, std::string& path) {
  if (!Utf8ToGbk(native, path)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  return true;
}

namespace {
// Position of the last separator ('\', '/' or the ':' of a drive) that is not the trail byte of a
// double-byte character; npos when there is none.
std::size_t LastSeparator(std::string_view path) {
  // The scan has to run forward from the start. Seen from the end, a backslash byte cannot be told
  // from the second half of a double-byte character.
  std::size_t last = std::string_view::npos;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (IsDBCSLeadByte(static_cast<uint8_t>(c))) {
      ++i;
      continue;
    }
    if (c == '\\' || c == '/' || c == ':') last = i;
  }
  return last;
}
}  // namespace

// The separator stays in the result, so this part and ExtractFileName's joined together give the
// path again: "/a/b.txt" splits into "/a/" and "b.txt", and "C:b" into "C:" and "b".
std::string ExtractFilePath(std::string_view path) {
  auto pos = LastSeparator(path);
  if (pos == std::string_view::npos) return {};
  return std::string(path.substr(0, pos + 1));
}

std::string ExtractFileName(std::string_view path) {
  auto pos = LastSeparator(path);
  if (pos == std::string_view::npos) return std::string(path);
  return std::string(path.substr(pos + 1));
}

std::string IncludeTrailingSeparator(std::string_view folder) {
  std::string out(folder);
  // A drive colon counts as a separator for LastSeparator but still needs a slash, so "C:" becomes
  // "C:/". A final backslash byte that belongs to a double-byte character is not taken for a
  // separator. Empty text becomes "/".
  if (out.empty() || out.back() == ':' || LastSeparator(out) != out.size() - 1) out += '/';
  return out;
}

namespace {
std::string NativeFolderAsText(const std::string& native) {
  std::string text;
  if (!Utf8ToGbk(native, text)) text = native;  // no GBK form: keep the bytes rather than nothing
  return IncludeTrailingSeparator(text);
}

// A variable that is set but empty is treated like one that is not set.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

std::string HomeDir() { return EnvOr("HOME", "/root"); }

// A folder of the user's: as the environment names it, else as xdg-user-dirs recorded it (in the
// language of the user's desktop), else by its English name in the home folder.
std::string UserFolder(const char* variable, std::string_view key, const std::string& home,
                       const char* englishName) {
  if (const char* v = getenv(variable); v && *v) return v;
  std::string recorded = internal::UserDir(key, home);
  return recorded.empty() ? home + "/" + englishName : recorded;
}
}  // namespace

// The environment variable takes precedence over the folder of the loaded module. Either way the
// result ends in a separator, so a file name can be appended directly.
std::string GetProgramDir() {
  if (const char* v = getenv("MORVEX_PROGRAM_DIR"); v && *v) return NativeFolderAsText(v);
  return NativeFolderAsText(internal::LibraryFolder());
}

std::string GetTempPath() { return NativeFolderAsText(EnvOr("TMPDIR", "/tmp")); }

// Unlike GetProgramDir and GetTempPath, the result has no trailing separator unless it is the
// root. An unknown csidl or a path without a GBK form gives empty text. Per-user and common
// folders share the same place, and nothing is created here.
std::string SHGetSpecialFolderPath(int csidl) {
  const std::string home = HomeDir();
  const std::string data = EnvOr("XDG_DATA_HOME", home + "/.local/share");
  std::string native;
  switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
    case CSIDL_COMMON_DESKTOPDIRECTORY:
      native = UserFolder("XDG_DESKTOP_DIR", "DESKTOP", home, "Desktop");
      break;
    case CSIDL_PROGRAMS:
    case CSIDL_COMMON_PROGRAMS:
      native = data + "/applications";
      break;
    case CSIDL_PERSONAL:
      native = UserFolder("XDG_DOCUMENTS_DIR", "DOCUMENTS", home, "Documents");
      break;
    case CSIDL_APPDATA:
    case CSIDL_LOCAL_APPDATA:
    case CSIDL_COMMON_APPDATA:
      native = data;
      break;
    case CSIDL_PROGRAM_FILES:
      // This is the folder that contains the program's folder: for a library in "/opt/app" it is
      // "/opt".
      native = internal::NativeParent(internal::LibraryFolder());
      break;
    case CSIDL_WINDOWS:
    case CSIDL_SYSTEM:
      native = "/usr/bin";
      break;
    default:
      return {};
  }
  std::string text;
  if (!Utf8ToGbk(native, text)) return {};
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// ---------------------------------------------------------------- attributes

namespace {
// Two attributes are derived from Unix conventions: a leading dot means hidden, and a missing
// owner write bit means read-only. The group and other write bits play no part.
DWORD AttributesOf(const struct stat& st, std::string_view name) {
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

// Shared first step of the attribute, size and time queries. It follows links, so st describes the
// target, while native keeps the name of the link.
bool StatPath(std::string_view path, std::string& native, struct stat& st) {
  if (!ResolveNativePath(path, native)) return false;
  if (native.empty() || stat(native.c_str(), &st) != 0) {
    // For an empty path stat is never called and errno would be left from something earlier, so
    // ENOENT is supplied instead.
    internal::SetLastErrorFromErrno(native.empty() ? ENOENT : errno, native);
    return false;
  }
  return true;
}

// Trailing slashes are dropped first; otherwise "/a/.cfg/" would give an empty name and lose its
// hidden attribute.
std::string LastElement(const std::string& native) {
  std::string s = native;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto pos = s.find_last_of('/');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}
}  // namespace

DWORD GetFileAttributes(std::string_view path) {
  std::string native;
  struct stat st;
  if (!StatPath(path, native, st)) return INVALID_FILE_ATTRIBUTES;
  return AttributesOf(st, LastElement(native));
}

BOOL SetFileAttributes(std::string_view path, DWORD attributes) {
  std::string native;
  struct stat st;
  if (!StatPath(path, native, st)) return FALSE;
  mode_t mode = st.st_mode & 07777;
  // Only the owner's write bit changes; the other attributes in the argument are ignored.
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
  if (chmod(native.c_str(), mode) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

// An inaccessible or unconvertible path also counts as not existing; the last error tells these
// cases apart.
bool FileExists(std::string_view path) {
  DWORD a = GetFileAttributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(std::string_view path) {
  DWORD a = GetFileAttributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

int64_t GetFileSize(std::string_view path) {
  std::string native;
  struct stat st;
  if (!StatPath(path, native, st)) return -1;
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

// The last write time in whole seconds since 1970, or -1 on failure.
int64_t GetFileTime(std::string_view path) {
  std::string native;
  struct stat st;
  if (!StatPath(path, native, st)) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

// ---------------------------------------------------------------- enumeration

struct FindFileState {
  // All matches are gathered when the search starts, so files added or removed later do not
  // disturb a running search. next is the index of the entry FindNextFile hands out next.
  std::vector<WIN32_FIND_DATA> entries;
  std::size_t next = 0;
};

namespace {
inline char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Length of the UTF-8 character starting at s[i] (1 for a stray byte).
std::size_t CharLen(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A character cut off at the end of the text must not carry the position past it.
  return std::min(n, s.size() - i);
}

bool WildMatch(std::string_view pat, std::string_view name) {
  // Iterative '*' backtracking; '?' takes one character.
  std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  // On a mismatch after a star, the star takes one more character and matching resumes behind it.
  // For "a*b" and "axbb" the star first takes nothing, then "x", then "xb", after which the last
  // "b" ends both texts. Only the latest star needs remembering, as an earlier one can gain
  // nothing by taking more.
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pat.size() && pat[p] == '?') {
      ++p;
      n += CharLen(name, n);
    } else if (p < pat.size() && Fold(pat[p]) == Fold(name[n])) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      starN += CharLen(name, starN);
      n = starN;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool FillFindData(const std::string& folder, const std::string& name, WIN32_FIND_DATA& out) {
  struct stat st;
  std::string full = folder == "/" ? "/" + name : folder + "/" + name;
  // When stat fails, lstat describes the link itself, so a link with a missing target is still
  // listed.
  if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) return false;
  std::string text;
  if (!Utf8ToGbk(name, text)) return false;  // no GBK form: not representable to the caller
  out.dwFileAttributes = AttributesOf(st, name);
  out.nFileSize = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  out.ftLastWriteTime = static_cast<int64_t>(st.st_mtime);
  out.cFileName = std::move(text);
  return true;
}
}  // namespace

// A null result covers both errors and an empty search; the last error separates
// ERROR_PATH_NOT_FOUND for the folder from ERROR_FILE_NOT_FOUND for the name. Case is ignored in
// both the folder and the name part.
HFIND FindFirstFile(std::string_view pattern, WIN32_FIND_DATA& data) {
  try {
    std::string nativePattern;
    if (!ToNativePath(pattern, nativePattern)) return nullptr;
    auto slash = nativePattern.find_last_of('/');
    std::string folderText = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : nativePattern.substr(0, slash);
    std::string namePat = slash == std::string::npos ? nativePattern : nativePattern.substr(slash + 1);
    std::string folder;
    // The folder part was converted already; resolve it without a second conversion.
    std::string folderGbk;
    if (!Utf8ToGbk(folderText, folderGbk) || !ResolveNativePath(folderGbk, folder)) return nullptr;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return nullptr;
    }
    auto state = std::make_unique<FindFileState>();
    // By Windows custom "*.*" means every name, including names without a dot, which a literal
    // match would leave out.
    if (namePat == "*.*") namePat = "*";
    if (namePat.find_first_of("*?") == std::string::npos) {
      // One name: found without regard to case.
      std::string exact;
      if (!namePat.empty()) {
        struct stat named;
        const std::string full = folder == "/" ? "/" + namePat : folder + "/" + namePat;
        // An exact spelling is preferred, so where two names differ only in case the one asked for
        // is returned.
        exact = lstat(full.c_str(), &named) == 0 ? namePat : internal::MatchInFolder(folder, namePat);
      }
      WIN32_FIND_DATA fd;
      if (!exact.empty() && FillFindData(folder, exact, fd)) state->entries.push_back(std::move(fd));
    } else {
      DIR* d = opendir(folder.c_str());
      if (!d) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
      }
      std::vector<std::string> names;
      while (dirent* e = readdir(d))
        if (WildMatch(namePat, e->d_name)) names.emplace_back(e->d_name);
      closedir(d);
      // readdir gives names in no particular order; sorting by bytes makes the results repeatable.
      std::sort(names.begin(), names.end());
      for (const auto& n : names) {
        WIN32_FIND_DATA fd;
        // Entries that vanished since the listing or have no GBK form are skipped without ending
        // the search.
        if (FillFindData(folder, n, fd)) state->entries.push_back(std::move(fd));
      }
    }
    if (state->entries.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    data = state->entries[0];
    // The first entry has just been returned, so FindNextFile starts with the second. The state
    // now belongs to the caller until FindClose deletes it.
    state->next = 1;
    return state.release();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL FindNextFile(HFIND find, WIN32_FIND_DATA& data) {
  if (!find) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (find->next >= find->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  data = find->entries[find->next++];
  return TRUE;
}

BOOL FindClose(HFIND find) {
  if (!find) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete find;
  return TRUE;
}

// ---------------------------------------------------------------- operations

namespace {
// Copies the file into a temporary beside the target and renames it into place, so that the
// target is either the old file or the complete copy.
bool CopyNative(const std::string& from, const std::string& to, bool failIfExists) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    internal::SetLastErrorFromErrno(errno, from);
    return false;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(in);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::string tmp = to + internal::kTempInfix + "XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int out = mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) {
    int err = errno;
    close(in);
    internal::SetLastErrorFromErrno(err, to);
    return false;
  }
  bool ok = true;
  int err = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      err = errno;
      break;
    }
    if (n == 0) break;
    // Each block must be written out fully before the next read reuses the buffer. An error here
    // leaves only the inner loop; the check on ok after it ends the outer one.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        err = errno;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  // As on Windows, the copy keeps the source's attributes and last write time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Times are set after the last write, since writing would update them again, and the flush comes
  // before the rename so that the complete copy is on disk first.
  if (ok && (fchmod(out, st.st_mode & 07777) != 0 || futimens(out, times) != 0 || fsync(out) != 0)) {
    ok = false;
    err = errno;
  }
  if (close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) {
    // RENAME_NOREPLACE makes the existence check and the rename a single step, so a target that
    // appears during the copy is not overwritten.
    int r = failIfExists ? renameat2(AT_FDCWD, name.data(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
                         : rename(name.data(), to.c_str());
    if (r != 0 && failIfExists && errno == EINVAL) {
      // File system without RENAME_NOREPLACE: check, then rename.
      struct stat t;
      if (lstat(to.c_str(), &t) == 0)
        errno = EEXIST;
      else
        r = rename(name.data(), to.c_str());
    }
    if (r != 0) {
      ok = false;
      err = errno;
    }
  }
  if (!ok) {
    // After any failure the temporary is removed, and the target has not been touched.
    unlink(name.data());
    SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(err));
  } else {
    internal::FolderNameAdded(to);
  }
  return ok;
}

bool TargetIsFolder(const std::string& native) {
  struct stat st;
  return stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

BOOL CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
  std::string src, dst;
  if (!ResolveNativePath(from, src) || !ResolveNativePath(to, dst)) return FALSE;
  if (TargetIsFolder(dst)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  struct stat a, b;
  // Device and inode identify a file whatever name leads to it, so links are recognised as well as
  // equal paths. Such a copy has nothing to do and succeeds, unless an existing target was
  // forbidden.
  if (stat(src.c_str(), &a) == 0 && stat(dst.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    if (failIfExists) {
      SetLastError(ERROR_FILE_EXISTS);
      return FALSE;
    }
    return TRUE;  // copying a file onto itself
  }
  return CopyNative(src, dst, failIfExists) ? TRUE : FALSE;
}

BOOL MoveFileEx(std::string_view from, std::string_view to, DWORD flags) {
  std::string src, dst;
  if (!ResolveNativePath(from, src) || !ResolveNativePath(to, dst)) return FALSE;
  struct stat st;
  // lstat makes a link count as itself, so moving a link moves the link and not what it points to.
  if (lstat(src.c_str(), &st) != 0) {
    internal::SetLastErrorFromErrno(errno, src);
    return FALSE;
  }
  const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
  struct stat target;
  if (lstat(dst.c_str(), &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
    // The target is the source itself, found without case: a rename that changes only the case.
    std::string folder, name;
    const std::string given = ExtractFileName(to);
    if (!ExtractFilePath(to).empty() && !ResolveNativePath(ExtractFilePath(to), folder)) return FALSE;
    if (!GbkToUtf8(given, name)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return FALSE;
    }
    // Resolving the target found the source's current spelling, so the wanted one is rebuilt from
    // the caller's text. Moving "/d/a.txt" to "/d/A.TXT" resolves both to "/d/a.txt"; the literal
    // "/d/A.TXT" differs and is used for the rename. When it does not differ, there is nothing to
    // do.
    std::string literal = folder.empty() ? name : IncludeTrailingSeparator(folder) + name;
    if (literal != src) {
      if (rename(src.c_str(), literal.c_str()) != 0) {
        internal::SetLastErrorFromErrno(errno, literal);
        return FALSE;
      }
      internal::FolderNameRemoved(src);
      internal::FolderNameAdded(literal);
    }
    return TRUE;
  }
  int r;
  if (replace) {
    // rename would replace an empty folder when the source is a folder, so an existing target is
    // refused before it is called.
    if (S_ISDIR(st.st_mode) || TargetIsFolder(dst)) {
      // Windows never replaces a folder.
      struct stat t;
      if (lstat(dst.c_str(), &t) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
    }
    r = rename(src.c_str(), dst.c_str());
  } else {
    r = renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
    // EINVAL here is taken as a file system without RENAME_NOREPLACE, and is handled as in
    // CopyNative.
    if (r != 0 && errno == EINVAL) {
      struct stat t;
      if (lstat(dst.c_str(), &t) == 0)
        errno = EEXIST;
      else
        r = rename(src.c_str(), dst.c_str());
    }
  }
  if (r == 0) {
    internal::FolderNameRemoved(src);
    internal::FolderNameAdded(dst);
    return TRUE;
  }
  int err = errno;
  // rename cannot cross file systems, so a file is copied and its source deleted, if the caller
  // allows that. A folder is not moved this way.
  if (err == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(st.st_mode)) {
    if (!CopyNative(src, dst, !replace)) {
      // The copy reports ERROR_FILE_EXISTS, but a move reports an existing target as
      // ERROR_ALREADY_EXISTS, as the rename path below does.
      if (GetLastError() == ERROR_FILE_EXISTS) SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    // The source goes only after the copy is complete. If it cannot be removed, both files remain
    // and the move reports failure.
    if (unlink(src.c_str()) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return FALSE;
    }
    // CopyNative has already reported the new name, so only the old one is left to report.
    internal::FolderNameRemoved(src);
    return TRUE;
  }
  if (err == EEXIST || err == ENOTEMPTY)
    SetLastError(ERROR_ALREADY_EXISTS);
  else
    internal::SetLastErrorFromErrno(err, dst);
  return FALSE;
}

// Without the replace flag an existing target makes the move fail; crossing file systems is
// allowed.
BOOL MoveFile(std::string_view from, std::string_view to) {
  return MoveFileEx(from, to, MOVEFILE_COPY_ALLOWED);
}

BOOL DeleteFile(std::string_view path) {
  std::string native;
  if (!ResolveNativePath(path, native)) return FALSE;
  // This check follows links, so a link to a folder is refused as well.
  if (TargetIsFolder(native)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (unlink(native.c_str()) != 0) {
    internal::SetLastErrorFromErrno(errno, native);
    return FALSE;
  }
  internal::FolderNameRemoved(native);
  return TRUE;
}

// Creates one level only; the parent must exist. As the path is resolved without case, "/a/NEW"
// fails with ERROR_ALREADY_EXISTS when "/a/new" is there. The umask narrows the 0777 permissions.
BOOL CreateDirectory(std::string_view path) {
  std::string native;
  if (!ResolveNativePath(path, native)) return FALSE;
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (native.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (mkdir(native.c_str(), 0777) != 0) {
    internal::SetLastErrorFromErrno(errno, native);
    return FALSE;
  }
  internal::FolderNameAdded(native);
  return TRUE;
}

bool ForceDirectories(std::string_view path) {
  std::string native;
  if (!ResolveNativePath(path, native)) return false;
  return ForceNativeDirectories(native);
}

bool ForceNativeDirectories(std::string_view given) {
  std::string native(given);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (native.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (TargetIsFolder(native)) return true;
  // Starting at 1 skips the leading slash. For "/a/b" the loop stops at 2 and 4, creating "/a" and
  // then "/a/b", parents first.
  for (std::size_t pos = 1; pos <= native.size(); ++pos) {
    if (pos != native.size() && native[pos] != '/') continue;
    std::string part = native.substr(0, pos);
    if (mkdir(part.c_str(), 0777) == 0) {
      internal::FolderNameAdded(part);
    } else if (errno != EEXIST) {
      internal::SetLastErrorFromErrno(errno, part);
      return false;
    }
  }
  if (!TargetIsFolder(native)) {
    SetLastError(ERROR_ALREADY_EXISTS);  // a file stands where the folder should be
    return false;
  }
  return true;
}

BOOL RemoveDirectory(std::string_view path) {
  std::string native;
  if (!ResolveNativePath(path, native)) return FALSE;
  if (rmdir(native.c_str()) != 0) {
    int err = errno;
    // rmdir may report a folder that is not empty as EEXIST, which ErrorFromErrno would turn into
    // ERROR_ALREADY_EXISTS.
    SetLastError(err == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(err));
    if (err == ENOENT) internal::SetLastErrorFromErrno(err, native);
    return FALSE;
  }
  internal::FolderNameRemoved(native);
  return TRUE;
}

BOOL SetEndOfFile(int fd, uint64_t length) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // off_t is signed, so a larger length would turn negative in the casts below.
  if (length > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (length > size) {
    // Reserves real disk space for the added part, so a full disk shows up now and not at a later
    // write. posix_fallocate returns its error and does not set errno. Where it is unsupported,
    // ftruncate alone extends the file.
    int r = posix_fallocate(fd, static_cast<off_t>(size), static_cast<off_t>(length - size));
    if (r != 0 && r != EOPNOTSUPP && r != EINVAL) {
      SetLastError(ErrorFromErrno(r));
      return FALSE;
    }
  }
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

bool SetFileLength(std::string_view path, uint64_t length) {
  std::string native;
  if (!ResolveNativePath(path, native)) return false;
  // Creates a missing file but does not empty an existing one, so the contents up to the new
  // length are kept.
  int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    internal::SetLastErrorFromErrno(errno, native);
    return false;
  }
  internal::FolderNameAdded(native);
  bool ok = SetEndOfFile(fd, length) != FALSE;
  // The error is saved before close and set again afterwards, so the caller sees the reason
  // SetEndOfFile gave.
  DWORD err = GetLastError();
  close(fd);
  if (!ok) SetLastError(err);
  return ok;
}

}  // namespace plat
