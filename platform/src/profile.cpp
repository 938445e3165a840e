/*
 * Reads and changes single entries of INI files in the manner of the Windows private profile
 * calls. Each call loads and parses the whole file again and keeps nothing, so changes by other
 * processes show at the next call. Reads take no lock and fall back to the default or an empty
 * list when the file cannot be loaded. A write locks the file, reads it under the lock, edits the
 * parsed lines and replaces the file only if the text came out different.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/src/files_internal.h"
#include "platform/src/profile_doc.h"

namespace plat {
namespace {

using namespace internal;

constexpr std::size_t kMaxProfileBytes = 64u * 1024u * 1024u;

bool LoadDoc(const char* fileName, ProfileDoc& doc) {
  std::string native;
  if (!fileName || !ResolveNativePath(fileName, native)) return false;
  std::string bytes;
  if (!internal::ReadWholeFile(native, bytes, kMaxProfileBytes)) return false;
  ParseDoc(bytes, doc);
  return true;
}

// The default as Windows returns it: trailing blanks removed, leading ones kept.
std::string_view DefaultText(std::string_view def) {
  while (!def.empty() && def.back() == ' ') def.remove_suffix(1);
  return def;
}

// size must be at least 1, or size - 1 would wrap; the public function sees to that. Ten ASCII
// characters with size 5 give n = 4, and the NUL lands in buf[4].
uint32_t CopyOut(std::string_view text, char* buf, uint32_t size) {
  std::size_t n = FitLength(text, size - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<uint32_t>(n);
}

// Each name ends in a NUL and one more NUL ends the list. "ab" and "c" make 5 bytes: size 6 takes
// them all and returns 5, while size 5 copies 3 bytes, adds two NULs and returns 3. A result of
// size - 2 is how the caller learns that the list was cut.
uint32_t CopyList(const std::vector<std::string>& names, char* buf, uint32_t size) {
  if (size < 2) {
    buf[0] = '\0';
    return 0;
  }
  std::string all;
  for (const auto& n : names) {
    all += n;
    all += '\0';
  }
  if (all.size() + 1 <= size) {
    std::memcpy(buf, all.data(), all.size());
    buf[all.size()] = '\0';
    return static_cast<uint32_t>(all.size());
  }
  std::memcpy(buf, all.data(), size - 2);
  buf[size - 2] = '\0';
  buf[size - 1] = '\0';
  return size - 2;
}

// A text that can be written without changing the file's structure: no line break anywhere (a
// value with one would add lines of its own, even sections), and a key that stays one key.
bool WritableText(std::string_view text, bool isKey) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return false;
  if (!isKey) return true;
  std::string_view k = Trim(text);
  // A key starting with '[' or ';' would be read back as a section or a comment, and "a=b" would
  // come back as key "a".
  return !k.empty() && k.front() != '[' && k.front() != ';' && k.find('=') == std::string_view::npos;
}

// Opens and locks the file for a change, creating it when missing. The lock is taken on the file
// itself; a writer that locked a file which meanwhile was replaced by another writer's rename
// starts over on the new one, so no change is lost.
int LockForWrite(const std::string& native) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      internal::SetLastErrorFromErrno(errno, native);
      return -1;
    }
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat a, b;
    // Equal device and inode numbers show that the locked descriptor is still the file found at
    // this path.
    if (fstat(fd, &a) == 0 && stat(native.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
      return fd;
    close(fd);
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return -1;
}

}  // namespace

uint32_t GetPrivateProfileString(const char* app, const char* key, const char* def, char* buf, uint32_t size,
                                 const char* fileName) {
  if (!buf || size == 0) return 0;
  try {
    ProfileDoc doc;
    const bool loaded = LoadDoc(fileName, doc);
    // A null app is tested first, so with both names null the sections are listed, not keys.
    if (!app) return CopyList(loaded ? SectionNames(doc) : std::vector<std::string>{}, buf, size);
    if (!key) return CopyList(loaded ? KeyNames(doc, app) : std::vector<std::string>{}, buf, size);
    std::string value;
    // An entry that is present but empty is returned as empty; the default is for a missing one.
    if (loaded && LookUp(doc, app, key, value)) return CopyOut(value, buf, size);
    return CopyOut(DefaultText(def ? def : ""), buf, size);
  } catch (...) {
    buf[0] = '\0';
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

std::string GetPrivateProfileString(std::string_view app, std::string_view key, std::string_view def,
                                    std::string_view fileName) {
  try {
    ProfileDoc doc;
    std::string value;
    if (LoadDoc(std::string(fileName).c_str(), doc) && LookUp(doc, app, key, value)) return value;
    return std::string(DefaultText(def));
  } catch (...) {
    return {};
  }
}

int GetPrivateProfileInt(const char* app, const char* key, int def, const char* fileName) {
  if (!app || !key) return def;
  try {
    ProfileDoc doc;
    std::string value;
    // Here an empty value does give the default, unlike in the string calls. Text without leading
    // digits gives 0, and "12abc" gives 12.
    if (!LoadDoc(fileName, doc) || !LookUp(doc, app, key, value) || value.empty()) return def;
    std::string_view v = Trim(value);
    bool negative = false;
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
      negative = v.front() == '-';
      v.remove_prefix(1);
    }
    unsigned base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
      base = 16;
      v.remove_prefix(2);
    }
    uint64_t n = 0;
    for (char c : v) {
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (base == 16 && c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        break;
      n = n * base + d;
      // Capping in each round also keeps the next n * base + d well within 64 bits.
      if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;  // saturate; the result is 32 bits like Windows'
    }
    auto u = static_cast<uint32_t>(n);
    // Unsigned negation wraps without overflow: "-5" becomes 0xFFFFFFFB, which reads as -5. In the
    // same way "4294967295" comes back as -1.
    return static_cast<int>(negative ? 0u - u : u);
  } catch (...) {
    return def;
  }
}

int GetPrivateProfileInt(std::string_view app, std::string_view key, int def, std::string_view fileName) {
  try {
    // A string_view need not end in a NUL, so copies are made for the pointer version.
    return GetPrivateProfileInt(std::string(app).c_str(), std::string(key).c_str(), def,
                                std::string(fileName).c_str());
  } catch (...) {
    return def;
  }
}

BOOL WritePrivateProfileString(const char* app, const char* key, const char* value, const char* fileName) {
  if (!app) {
    if (!key && !value) return TRUE;  // a flush: nothing is held back
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Tested before the file is opened, because LockForWrite creates a missing file and a refused
  // write should leave none behind.
  if (!WritableText(app, false) || (key && !WritableText(key, true)) ||
      (value && !WritableText(value, false))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    std::string native;
    if (!fileName || !ResolveNativePath(fileName, native)) {
      if (!fileName) SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    int fd = LockForWrite(native);
    if (fd < 0) return FALSE;
    std::string bytes;
    // Read only once the lock is held, so the change builds on the latest text. If the read fails
    // nothing is written, which keeps the existing content.
    bool ok = internal::ReadWholeFile(native, bytes, kMaxProfileBytes);
    if (ok) {
      ProfileDoc doc;
      ParseDoc(bytes, doc);
      ApplyWrite(doc, app, key, value);
      std::string out = SerializeDoc(doc);
      RemoveStaleTemporaries(native);
      ok = out == bytes || internal::AtomicWriteFile(native, out);
    }
    // Saved so that unlocking and closing cannot replace the reason for a failure.
    DWORD err = GetLastError();
    flock(fd, LOCK_UN);
    close(fd);
    if (!ok) SetLastError(err);
    return ok ? TRUE : FALSE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

std::vector<std::string> GetPrivateProfileSectionNames(std::string_view fileName) {
  try {
    ProfileDoc doc;
    if (!LoadDoc(std::string(fileName).c_str(), doc)) return {};
    return SectionNames(doc);
  } catch (...) {
    return {};
  }
}

std::vector<std::string> GetPrivateProfileKeys(std::string_view app, std::string_view fileName) {
  try {
    ProfileDoc doc;
    if (!LoadDoc(std::string(fileName).c_str(), doc)) return {};
    return KeyNames(doc, app);
  } catch (...) {
    return {};
  }
}

}  // namespace plat
