/*
 * Provides the Windows module calls (LoadLibrary, GetProcAddress, FreeLibrary and the module name
 * lookups) on top of the Linux dynamic loader. A Windows file name is first resolved to a native
 * file, ignoring case and trying the .so spellings, and that path goes to dlopen. Handles are the
 * raw dlopen handles, counted in one mutex-guarded table shared by all threads; the functions that
 * take a handle look it up there before giving it to the loader. Failures set the last error, and
 * LoadLibrary also leaves a text for its own thread.
 */
#include "platform/module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/src/files_internal.h"

namespace plat {
namespace {

thread_local std::string tLoadError;

// Modules handed out, so that a stale or foreign handle is refused instead of reaching dlsym.
std::mutex gModulesMutex;
// Each count stands for one dlopen reference. dlopen returns the same handle for a library already
// open, so loading it twice gives one entry with count 2. GetModuleHandleFromAddress adds to the
// count as well.
std::unordered_map<void*, int> gModules;  // dlopen handle -> LoadLibrary count

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && internal::SameNameNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// The file in `folder` whose name equals `name` without regard to case (exact match first).
std::string FindNoCase(const std::string& folder, const std::string& name) {
  std::string exact = folder + "/" + name;
  struct stat st;
  if (stat(exact.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return exact;
  std::vector<std::string> matches;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (internal::SameNameNoCase(e->d_name, name)) matches.emplace_back(e->d_name);
    closedir(d);
  }
  // readdir returns names in no fixed order; sorting makes the choice repeatable when several
  // names differ only by case.
  std::sort(matches.begin(), matches.end());
  for (const auto& m : matches) {
    std::string p = folder + "/" + m;
    // stat follows links, so a dangling link or a folder with a matching name is passed over and
    // the next match is tried.
    if (stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  return {};
}

}  // namespace

namespace {
// The library file `name` (GBK, no folder) in the native folder, by its Windows name.
std::string FindInFolder(std::string folder, const std::string& name) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string nameUtf8;
  if (!GbkToUtf8(name, nameUtf8) || nameUtf8.empty()) return {};
  // "Keelson.dll" and "Keelson" are libKeelson.so; a name with another extension is taken as
  // the file's own name ("libfake.so", "player.ocx").
  std::string stem = nameUtf8;
  bool windowsName = false;
  if (EndsWithNoCase(stem, ".dll")) {
    stem.resize(stem.size() - 4);
    windowsName = true;
  } else if (stem.find('.') == std::string::npos) {
    windowsName = true;
  }
  if (windowsName) {
    if (auto p = FindNoCase(folder, "lib" + stem + ".so"); !p.empty()) return p;
    if (auto p = FindNoCase(folder, stem + ".so"); !p.empty()) return p;
  }
  // Also the last resort for a Windows name: "Keelson.dll" tries libKeelson.so, then Keelson.so,
  // then a file really called Keelson.dll.
  return FindNoCase(folder, nameUtf8);
}

// A drive prefix counts even without a slash after it, so "C:Video" is absolute. Empty text is
// not, which sends a bare name to the program folder.
bool IsAbsoluteText(std::string_view path) {
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() >= 2 && path[1] == ':');
}
}  // namespace

std::string ResolveModulePath(std::string_view fileName) {
  try {
    if (fileName.empty()) return {};
    const std::string folderText = ExtractFilePath(fileName);
    const std::string name = ExtractFileName(fileName);
    std::string folder;
    // A bare name, or a folder relative to it ("Video\SnClient.dll"), is looked for in the
    // program folder first; a relative folder then also below the current one.
    if (!IsAbsoluteText(folderText) && ResolveNativePath(GetProgramDir() + folderText, folder)) {
      if (auto p = FindInFolder(folder, name); !p.empty()) return p;
    }
    // Reached by absolute folders and by relative ones not found under the program folder. A bare
    // name has no folder text, so it is never looked for in the current one.
    if (!folderText.empty() && ResolveNativePath(folderText, folder)) return FindInFolder(folder, name);
    return {};
  } catch (...) {
    return {};
  }
}

HMODULE LoadLibrary(std::string_view fileName) {
  try {
    std::string path = ResolveModulePath(fileName);
    if (path.empty()) {
      tLoadError = "module not found: " + std::string(fileName);
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    // The resolved path always contains a slash, so dlopen opens that file and does not search the
    // library paths. RTLD_NOW makes unresolved symbols fail here instead of at the first call.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      // Reading dlerror clears it, so the text is fetched once and kept.
      const char* e = dlerror();
      tLoadError = e ? e : "dlopen failed";
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    // Locked only after dlopen: a library's initialisers run inside it, and one that called
    // LoadLibrary would deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(gModulesMutex);
    ++gModules[h];
    return static_cast<HMODULE>(h);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
  if (!module || !procName) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(gModulesMutex);
    if (!gModules.count(module)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  dlerror();
  void* p = dlsym(module, procName);
  if (!p) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return p;
}

BOOL FreeLibrary(HMODULE module) {
  {
    std::lock_guard<std::mutex> lock(gModulesMutex);
    auto it = gModules.find(module);
    if (!module || it == gModules.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Each call gives back one reference. At zero the entry goes, so a further call with this
    // handle is refused.
    if (--it->second == 0) gModules.erase(it);
  }
  dlclose(module);
  return TRUE;
}

// Meaningful right after a failed LoadLibrary on the same thread; a success does not clear the
// older text.
std::string GetModuleLoadError() { return tLoadError; }

std::string GetModuleFileName(HMODULE module) {
  try {
    std::string native;
    if (!module) {
      char buf[PATH_MAX];
      // readlink writes no terminator, hence the byte kept free for it.
      ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
      if (n <= 0) return {};
      buf[n] = '\0';
      native = buf;
      if (const char* dir = getenv("MORVEX_PROGRAM_DIR"); dir && *dir) {
        // A test's program folder stands in for the real one.
        std::string d = dir;
        if (d.back() != '/') d += '/';
        // Only the folder is replaced: /opt/app/run with the variable set to /tmp/t becomes
        // /tmp/t/run.
        native = d + native.substr(native.find_last_of('/') + 1);
      }
    } else {
      link_map* map = nullptr;
      {
        std::lock_guard<std::mutex> lock(gModulesMutex);
        if (!gModules.count(module)) {
          SetLastError(ERROR_INVALID_HANDLE);
          return {};
        }
      }
      if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
      native = map->l_name;
    }
    std::string text;
    if (!FromNativePath(native, text)) return {};
    return text;
  } catch (...) {
    return {};
  }
}

uint32_t GetModuleFileName(HMODULE module, char* buf, uint32_t size) {
  if (!buf || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::string name = GetModuleFileName(module);
  if (name.empty()) {
    buf[0] = '\0';
    return 0;
  }
  // Equal length is already too long, because the terminator needs a byte. With size 4 the caller
  // gets 3 characters and a return of 4; a complete name always returns less than size.
  if (name.size() >= size) {
    std::memcpy(buf, name.data(), size - 1);
    buf[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buf, name.data(), name.size() + 1);
  return static_cast<uint32_t>(name.size());
}

// Finds the loaded library that contains the address. Every success adds a reference, so it needs
// its own FreeLibrary.
HMODULE GetModuleHandleFromAddress(const void* address) {
  Dl_info info{};
  if (!address || dladdr(address, &info) == 0 || !info.dli_fname) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Taking a reference keeps the handle valid for the other functions of this file.
  void* h = dlopen(info.dli_fname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  // RTLD_NOLOAD yields a handle only for a library that is already loaded, so null here means the
  // loader did not find it under that name.
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(gModulesMutex);
  ++gModules[h];
  return static_cast<HMODULE>(h);
}

}  // namespace plat
