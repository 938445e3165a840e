#pragma once
// Helpers shared by the file-based parts of the platform layer (registry, profile files, modules,
// processes). Not exported.
#include <cstdint>
#include <string>
#include <string_view>

namespace plat::internal {

// Reads a whole file (at most maxBytes; larger files fail with ERROR_READ_FAULT).
// Sets the last error and returns false on failure; a missing file gives ERROR_FILE_NOT_FOUND.
bool ReadWholeFile(const std::string& native, std::string& bytes, std::size_t maxBytes);

// Writes the bytes to a temporary file beside `native`, syncs it and renames it over `native`,
// so that a reader sees the old or the new content and never a part. Mode of a new file: 0644,
// an existing file keeps its mode.
bool AtomicWriteFile(const std::string& native, std::string_view bytes);

// The temporary files of AtomicWriteFile are named native + kTempInfix + six characters.
inline constexpr const char* kTempInfix = ".tmp-";
// Removes the temporary files a writer of `native` left when it died before its rename. Call it
// only while holding the lock that every writer of the file takes: then none of them is in use.
void RemoveStaleTemporaries(const std::string& native);

// Equality of two UTF-8 / ASCII names with ASCII letters folded.
bool SameNameNoCase(std::string_view a, std::string_view b);

// Folder of an existing native path's parent ("." for a bare name).
std::string NativeParent(const std::string& native);

// The path of libPlatform.so's folder (native, no trailing '/').
std::string LibraryFolder();

// Sets the last error from errno, with ERROR_PATH_NOT_FOUND for a missing parent folder.
void SetLastErrorFromErrno(int err, const std::string& native);

}  // namespace plat::internal
