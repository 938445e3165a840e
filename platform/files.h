#pragma once
// Files and paths. Every path text taken or returned here is in the system code page (GBK) and may
// be in Windows form ('\' separators, a drive letter): it is converted only at the call to the OS,
// where names on disk are UTF-8. Existing path elements are found without regard to case, as on
// Windows. Failures set the thread's last error (GetLastError, sync.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/export.h"
#include "platform/sync.h"

namespace plat {

// ---- Error codes (Win32 values) beyond those of sync.h, guarded as there ----
#ifndef ERROR_PATH_NOT_FOUND
#define ERROR_PATH_NOT_FOUND 3L
#endif
#ifndef ERROR_NOT_ENOUGH_MEMORY
#define ERROR_NOT_ENOUGH_MEMORY 8L
#endif
#ifndef ERROR_NO_MORE_FILES
#define ERROR_NO_MORE_FILES 18L
#endif
#ifndef ERROR_WRITE_FAULT
#define ERROR_WRITE_FAULT 29L
#endif
#ifndef ERROR_READ_FAULT
#define ERROR_READ_FAULT 30L
#endif
#ifndef ERROR_FILE_EXISTS
#define ERROR_FILE_EXISTS 80L
#endif
#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif
#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122L
#endif
#ifndef ERROR_INVALID_NAME
#define ERROR_INVALID_NAME 123L
#endif
#ifndef ERROR_MOD_NOT_FOUND
#define ERROR_MOD_NOT_FOUND 126L
#endif
#ifndef ERROR_PROC_NOT_FOUND
#define ERROR_PROC_NOT_FOUND 127L
#endif
#ifndef ERROR_DIR_NOT_EMPTY
#define ERROR_DIR_NOT_EMPTY 145L
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234L
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259L
#endif
#ifndef ERROR_BADDB
#define ERROR_BADDB 1009L  // a registry hive file that does not parse
#endif
#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018L
#endif
#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L  // a text that is not valid GBK / UTF-8
#endif

// Win32 code for an errno value.
PLATFORM_API DWORD ErrorFromErrno(int err);

// ---- Paths ----
// A GBK path text in Windows or POSIX form as a native UTF-8 path: '\' becomes '/', a drive
// prefix ("C:") is dropped, so "C:\a\b" names "/a/b". Case is kept as given. False (last error
// ERROR_NO_UNICODE_TRANSLATION) when the text is not valid GBK.
PLATFORM_API bool ToNativePath(std::string_view path, std::string& native);
// As ToNativePath, then each existing element is matched without regard to case (an exact match
// wins); elements that do not exist are kept as given. Used by every function of this file.
PLATFORM_API bool ResolveNativePath(std::string_view path, std::string& native);
// The element matching of ResolveNativePath for a path that is native already (UTF-8, '/'), for
// names that must reach the disk without a detour through GBK. An element that is not there as
// written is looked for in an index of its folder's case-folded names, which is read again only
// when the folder changed in a way this process did not announce; so a lookup costs the same in
// a folder of twenty names and of twenty thousand.
// `exists` (when given) is false when the path was found not to be there; true means it was
// there when looked at.
PLATFORM_API bool ResolveNativeCase(std::string_view native, std::string& resolved, bool* exists = nullptr);
// Callers that create or remove names with the OS calls directly announce it here, so that the
// folder's index takes the change instead of being read again (the functions of this file do
// it themselves).
PLATFORM_API void NoteNativeNameAdded(std::string_view native);
PLATFORM_API void NoteNativeNameRemoved(std::string_view native);
// Folder reads the case-insensitive lookups made so far in this process (tests count them).
PLATFORM_API uint64_t CaseLookupFolderReads();
// A native UTF-8 path as a GBK text (POSIX separators kept). False when it has no GBK form.
PLATFORM_API bool FromNativePath(std::string_view native, std::string& path);
// The one way from a stored path text (GBK, either separator) to the name handed to the OS
// (open, fopen, streams, std::filesystem, Qt, dlopen, exec): ResolveNativePath's result, or ""
// when the text has no native form, so that the call using it fails instead of naming another
// file.
PLATFORM_API std::string OsPath(std::string_view path);

// Folder part including its final separator ('\' or '/'), "" when there is none (ExtractFilePath).
PLATFORM_API std::string ExtractFilePath(std::string_view path);
// Name after the last separator (ExtractFileName).
PLATFORM_API std::string ExtractFileName(std::string_view path);
// The text with a '/' appended unless it already ends in '/' or '\'.
PLATFORM_API std::string IncludeTrailingSeparator(std::string_view folder);

// Program folder (GBK, ending in '/'): $MORVEX_PROGRAM_DIR when set, else the folder of
// libPlatform.so, which is the folder of every program and library of the system.
PLATFORM_API std::string GetProgramDir();
// Temporary folder (GBK, ending in '/'): $TMPDIR or /tmp.
PLATFORM_API std::string GetTempPath();

// Shell special folders (CSIDL numbers).
constexpr int CSIDL_DESKTOP = 0x00;
constexpr int CSIDL_PROGRAMS = 0x02;
constexpr int CSIDL_PERSONAL = 0x05;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x10;
constexpr int CSIDL_COMMON_PROGRAMS = 0x17;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x19;
constexpr int CSIDL_APPDATA = 0x1a;
constexpr int CSIDL_LOCAL_APPDATA = 0x1c;
constexpr int CSIDL_COMMON_APPDATA = 0x23;
constexpr int CSIDL_WINDOWS = 0x24;
constexpr int CSIDL_SYSTEM = 0x25;
constexpr int CSIDL_PROGRAM_FILES = 0x26;
// Path of a special folder (GBK, no trailing separator) from the XDG folders; "" when unknown.
// Desktop folders: $XDG_DESKTOP_DIR, else the desktop folder of the user's user-dirs.dirs
// (xdg-user-dirs; "~/桌面" on a Chinese desktop), else ~/Desktop; documents likewise
// ($XDG_DOCUMENTS_DIR, user-dirs.dirs, ~/Documents); program menus: $XDG_DATA_HOME/applications;
// application data: $XDG_DATA_HOME (~/.local/share).
PLATFORM_API std::string SHGetSpecialFolderPath(int csidl);

// ---- Attributes ----
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Directory bit for a folder, archive bit for anything else, hidden for a dot name, read-only
// when the owner may not write. INVALID_FILE_ATTRIBUTES when nothing is there.
PLATFORM_API uint32_t GetFileAttributes(std::string_view path);
// Only the read-only bit has an effect (owner write permission); the others are accepted.
PLATFORM_API BOOL SetFileAttributes(std::string_view path, uint32_t attributes);
PLATFORM_API bool FileExists(std::string_view path);  // something that is not a folder
PLATFORM_API bool DirectoryExists(std::string_view path);
// Size in bytes, -1 when there is no such file.
PLATFORM_API int64_t GetFileSize(std::string_view path);
// Last write time as Unix seconds, -1 when there is no such file.
PLATFORM_API int64_t GetFileTime(std::string_view path);

// ---- Enumeration ----
struct WIN32_FIND_DATA {
  uint32_t dwFileAttributes = 0;
  uint64_t nFileSize = 0;
  int64_t ftLastWriteTime = 0;  // Unix seconds
  std::string cFileName;        // GBK (names without a GBK form are skipped)
};
struct FindFileState;
using HFIND = FindFileState*;
// Pattern: a folder path followed by a name that may hold '*' and '?', matched without regard to
// case ("*.*" matches every name, also those without a dot). As on Windows, "." and ".." are
// listed for a wildcard pattern. Returns nullptr (last error ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND) when nothing matches.
PLATFORM_API HFIND FindFirstFile(std::string_view pattern, WIN32_FIND_DATA& data);
// False with last error ERROR_NO_MORE_FILES at the end.
PLATFORM_API BOOL FindNextFile(HFIND find, WIN32_FIND_DATA& data);
PLATFORM_API BOOL FindClose(HFIND find);

// ---- Operations ----
PLATFORM_API BOOL CopyFile(std::string_view from, std::string_view to, bool failIfExists);
// Fails (ERROR_ALREADY_EXISTS) when the target exists. Moves across file systems by copying.
PLATFORM_API BOOL MoveFile(std::string_view from, std::string_view to);
constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr uint32_t MOVEFILE_COPY_ALLOWED = 0x2;
PLATFORM_API BOOL MoveFileEx(std::string_view from, std::string_view to, uint32_t flags);
PLATFORM_API BOOL DeleteFile(std::string_view path);
// One level; ERROR_ALREADY_EXISTS when it exists, ERROR_PATH_NOT_FOUND when the parent is missing.
PLATFORM_API BOOL CreateDirectory(std::string_view path);
// Creates every missing level (ForceDirectories).
PLATFORM_API bool ForceDirectories(std::string_view path);
// The same for a native path (UTF-8, '/'), taken as it stands.
PLATFORM_API bool ForceNativeDirectories(std::string_view native);
// Only an empty folder (ERROR_DIR_NOT_EMPTY otherwise).
PLATFORM_API BOOL RemoveDirectory(std::string_view path);
// Sets the length of an open file; growth is allocated on disk (posix_fallocate), so a full disk
// shows here (ERROR_DISK_FULL) and not at a later write.
PLATFORM_API BOOL SetEndOfFile(int fd, uint64_t length);
// The same for a file by name (created when missing).
PLATFORM_API bool SetFileLength(std::string_view path, uint64_t length);

}  // namespace plat
