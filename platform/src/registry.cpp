/*
 * Keeps a Windows-style registry in three hive files in one folder, one file for each supported
 * root. A handle stands only for a hive, a key path and the access asked for, so each operation on
 * a key loads the hive again and finds the record by its folded path. Reads use LoadHive without a
 * lock, while changes run inside MutateHive, which locks, loads, edits and replaces the file. The
 * handle table and its counter are the shared memory state, guarded by gHandlesMutex. A key
 * deleted while a handle to it is open is reported as ERROR_KEY_DELETED.
 */
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/codepage.h"
#include "platform/src/files_internal.h"
#include "platform/src/registry_hive.h"

namespace plat {

using internal::FoldKey;
using internal::Hive;
using internal::JoinKeyPath;
using internal::RegKeyRec;
using internal::RegValueRec;
using internal::SplitKeyPath;

namespace {

constexpr int kHiveCount = 3;
// Indexed by the number PredefinedHive returns, so the order must match it. The names are also the
// file names on disk; a changed name would no longer find the stored hive.
const char* const kHiveNames[kHiveCount] = {"HKCR", "HKCU", "HKLM"};

// What a handle stands for. An empty path is the root itself, and sam is consulted when values are
// set or deleted.
struct OpenKey {
  int hive = 0;
  std::string path;  // below the root, as stored
  REGSAM sam = 0;
};

std::mutex gHandlesMutex;
std::unordered_map<uintptr_t, OpenKey> gHandles;
// Numbers only go up, so a closed handle stays invalid instead of turning into some newer key.
uintptr_t gNextHandle = 0x10000;

int PredefinedHive(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return 0;
  if (key == HKEY_CURRENT_USER) return 1;
  if (key == HKEY_LOCAL_MACHINE) return 2;
  return -1;
}

// The entry is copied out under the lock, so the caller can go on without it even if another
// thread closes the handle. Predefined roots have no table entry and get full access.
bool LookupHandle(HKEY key, OpenKey& out) {
  int hive = PredefinedHive(key);
  if (hive >= 0) {
    out = OpenKey{hive, std::string(), KEY_ALL_ACCESS};
    return true;
  }
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  auto it = gHandles.find(reinterpret_cast<uintptr_t>(key));
  if (it == gHandles.end()) return false;
  out = it->second;
  return true;
}

HKEY NewHandle(OpenKey key) {
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  uintptr_t h = gNextHandle++;
  gHandles.emplace(h, std::move(key));
  return reinterpret_cast<HKEY>(h);
}

std::string HiveFile(int hive) { return RegistryDirectory() + "/" + kHiveNames[hive] + ".hive"; }
std::string LockFile(int hive) { return RegistryDirectory() + "/" + kHiveNames[hive] + ".lock"; }

LONG LoadHive(int hive, Hive& out) {
  std::string bytes;
  if (!internal::ReadWholeFile(HiveFile(hive), bytes, internal::kMaxHiveBytes)) {
    DWORD err = GetLastError();
    // A hive that was never written counts as empty, not as an error, which lets the first change
    // create the file.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      out = Hive();
      return ERROR_SUCCESS;
    }
    return err == ERROR_READ_FAULT ? ERROR_BADDB : static_cast<LONG>(err);
  }
  std::string why;
  if (!internal::ParseHive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, why))
    return ERROR_BADDB;
  return ERROR_SUCCESS;
}

// Creates each level in turn and accepts those that exist. For "/a/b" the cuts fall at 2 and 4,
// giving "/a" and "/a/b"; starting at 1 passes over the leading slash.
bool MakeFolders(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Runs `change` on a fresh copy of the hive under the cross-process lock and stores the result
// when it reports success and `changed`.
LONG MutateHive(int hive, const std::function<LONG(Hive&, bool& changed)>& change) {
  const std::string dir = RegistryDirectory();
  if (!MakeFolders(dir)) return ERROR_ACCESS_DENIED;
  // The lock has a file of its own because the hive file is replaced on each write, and a lock on
  // the old file would not hold back a writer that opens the new one. O_CLOEXEC keeps started
  // programs from inheriting the descriptor and holding the lock on.
  int lockFd = open(LockFile(hive).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return ERROR_ACCESS_DENIED;
  while (flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lockFd);
      return ERROR_ACCESS_DENIED;
    }
  }
  LONG result;
  {
    Hive h;
    // Loading happens under the lock, so a change builds on what the last writer stored.
    result = LoadHive(hive, h);
    if (result == ERROR_SUCCESS) {
      bool changed = false;
      result = change(h, changed);
      // When change fails, its edits disappear with h and the file stays as it was, so a change is
      // stored whole or not at all.
      if (result == ERROR_SUCCESS && changed) {
        internal::RemoveStaleTemporaries(HiveFile(hive));
        std::string bytes = internal::SerializeHive(h);
        // LoadHive reads with the same limit, so a larger file is refused before it can replace
        // one that loads.
        if (bytes.size() > internal::kMaxHiveBytes)
          result = ERROR_INVALID_PARAMETER;
        else if (!internal::AtomicWriteFile(HiveFile(hive), bytes))
          result = ERROR_WRITE_FAULT;
      }
    }
  }
  flock(lockFd, LOCK_UN);
  close(lockFd);
  return result;
}

// The full key path (below the root) of `sub` under an open key, in the caller's case.
bool ChildPath(const OpenKey& parent, const char* sub, std::vector<std::string>& elements) {
  // A null sub yields the open key's own path. The length limit holds for the joined path, so even
  // a short sub can fail below a deep key.
  std::vector<std::string> base, rest;
  if (!SplitKeyPath(parent.path, base)) return false;
  if (sub && !SplitKeyPath(sub, rest)) return false;
  base.insert(base.end(), rest.begin(), rest.end());
  elements = std::move(base);
  return JoinKeyPath(elements).size() <= internal::kMaxKeyPath;
}

// A null name means the key's unnamed value, stored under the empty name. The pointer leads into
// key.values and is valid only until that vector changes.
RegValueRec* FindValue(RegKeyRec& key, const char* name) {
  std::string folded = FoldKey(name ? name : "");
  for (auto& v : key.values)
    if (FoldKey(v.name) == folded) return &v;
  return nullptr;
}

// Finds children by path alone, by going through the whole map. With path "a", "a\b" qualifies,
// "ab" fails the prefix test, and "a\b\c" passes it but has three elements where two are wanted.
std::vector<std::string> DirectChildren(const Hive& h, const std::string& path) {
  std::vector<std::string> parentEl;
  SplitKeyPath(path, parentEl);
  std::string prefix = FoldKey(path);
  std::vector<std::string> names;
  for (const auto& [folded, key] : h.keys) {
    // The empty path is the root's own record, which is nobody's child.
    if (folded.empty()) continue;
    if (!prefix.empty() && (folded.size() <= prefix.size() + 1 ||
                            folded.compare(0, prefix.size(), prefix) != 0 || folded[prefix.size()] != '\\'))
      continue;
    std::vector<std::string> el;
    SplitKeyPath(key.path, el);
    if (el.size() == parentEl.size() + 1) names.push_back(el.back());
  }
  return names;  // in folded order, as the map holds them
}

// Registry functions report through their result only; the thread's last error stays as it was.
template <typename F>
LONG Guard(F&& f) {
  const DWORD lastError = GetLastError();
  LONG r;
  try {
    r = f();
  } catch (const std::bad_alloc&) {
    r = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    r = ERROR_INVALID_PARAMETER;
  }
  SetLastError(lastError);
  return r;
}

}  // namespace

std::string RegistryDirectory() {
  // A variable that is set but empty counts as missing. The environment is read on each call, so a
  // change to it moves the hive files even for handles already open.
  if (const char* v = getenv("MORVEX_REGISTRY_DIR"); v && *v) return v;
  if (const char* v = getenv("XDG_CONFIG_HOME"); v && *v) return std::string(v) + "/morvex/registry";
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : "/root") + "/.config/morvex/registry";
}

LONG RegOpenKeyEx(HKEY key, const char* subKey, uint32_t, REGSAM sam, HKEY* result) {
  return Guard([&]() -> LONG {
    if (!result) return ERROR_INVALID_PARAMETER;
    OpenKey parent;
    if (!LookupHandle(key, parent)) return ERROR_INVALID_HANDLE;
    std::vector<std::string> el;
    if (!ChildPath(parent, subKey, el)) return ERROR_INVALID_PARAMETER;
    Hive h;
    LONG r = LoadHive(parent.hive, h);
    if (r != ERROR_SUCCESS) return r;
    // The lookup ignores case, but the handle then takes the path as the hive spells it.
    auto it = h.keys.find(FoldKey(JoinKeyPath(el)));
    if (it == h.keys.end()) return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(OpenKey{parent.hive, it->second.path, sam});
    return ERROR_SUCCESS;
  });
}

LONG RegCreateKeyEx(HKEY key, const char* subKey, uint32_t, REGSAM sam, HKEY* result, uint32_t* disposition) {
  return Guard([&]() -> LONG {
    if (!result) return ERROR_INVALID_PARAMETER;
    OpenKey parent;
    if (!LookupHandle(key, parent)) return ERROR_INVALID_HANDLE;
    std::vector<std::string> el;
    if (!ChildPath(parent, subKey, el)) return ERROR_INVALID_PARAMETER;
    std::string stored;
    bool created = false;
    LONG r = MutateHive(parent.hive, [&](Hive& h, bool& changed) -> LONG {
      // The parent may have been deleted since it was opened; without this test the loop below
      // would quietly create it again.
      if (!h.keys.count(FoldKey(parent.path))) return ERROR_KEY_DELETED;
      std::vector<std::string> prefix;
      std::string storedPath;
      // Goes down from the root and adds each missing level, so a new key has its ancestors in the
      // hive. If only "Soft" exists, a request for "SOFT\A" finds it and adds "Soft\A".
      for (const auto& e : el) {
        prefix.push_back(e);
        std::string path = JoinKeyPath(prefix);
        auto it = h.keys.find(FoldKey(path));
        if (it == h.keys.end()) {
          // New elements below an existing key keep that key's stored case.
          std::string full = storedPath.empty() ? e : storedPath + "\\" + e;
          it = h.keys.emplace(FoldKey(path), RegKeyRec{full, {}}).first;
          changed = created = true;
        }
        storedPath = it->second.path;
      }
      stored = storedPath;
      return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS) return r;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(OpenKey{parent.hive, stored, sam});
    return ERROR_SUCCESS;
  });
}

LONG RegCloseKey(HKEY key) {
  if (PredefinedHive(key) >= 0) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  // erase returns the number of entries removed, so closing a handle twice gives
  // ERROR_INVALID_HANDLE the second time.
  return gHandles.erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace {

// Loads the hive of an open key into `h` and finds the key's record there.
LONG ReadOpenKey(HKEY key, Hive& h, RegKeyRec*& rec) {
  OpenKey k;
  if (!LookupHandle(key, k)) return ERROR_INVALID_HANDLE;
  const LONG r = LoadHive(k.hive, h);
  if (r != ERROR_SUCCESS) return r;
  auto it = h.keys.find(FoldKey(k.path));
  if (it == h.keys.end()) return ERROR_KEY_DELETED;
  rec = &it->second;
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegQueryValueEx(HKEY key, const char* valueName, uint32_t* type, std::string& data) {
  return Guard([&]() -> LONG {
    Hive h;
    RegKeyRec* rec = nullptr;
    const LONG r = ReadOpenKey(key, h, rec);
    if (r != ERROR_SUCCESS) return r;
    const RegValueRec* v = FindValue(*rec, valueName);
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    data = v->data;
    return ERROR_SUCCESS;
  });
}

LONG RegQueryValueEx(HKEY key, const char* valueName, uint32_t* type, uint8_t* data, uint32_t* cbData) {
  if (data && !cbData) return ERROR_INVALID_PARAMETER;
  std::string value;
  const LONG r = RegQueryValueEx(key, valueName, type, value);
  if (r != ERROR_SUCCESS) return r;
  const auto size = static_cast<uint32_t>(value.size());
  if (data) {
    // A short buffer receives no bytes, only the size it needs: a 10-byte value with *cbData at 4
    // sets it to 10. With data null the call is a plain size query and succeeds.
    if (*cbData < size) {
      *cbData = size;
      return ERROR_MORE_DATA;
    }
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): raw value bytes; a string keeps its own NUL.
    std::memcpy(data, value.data(), size);
  }
  if (cbData) *cbData = size;
  return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, const char* valueName, uint32_t type, const uint8_t* data, uint32_t cbData) {
  return Guard([&]() -> LONG {
    if (!data && cbData) return ERROR_INVALID_PARAMETER;
    if (cbData > internal::kMaxValueData) return ERROR_INVALID_PARAMETER;
    const std::string name = valueName ? valueName : "";
    if (name.size() > internal::kMaxValueName) return ERROR_INVALID_PARAMETER;
    OpenKey k;
    if (!LookupHandle(key, k)) return ERROR_INVALID_HANDLE;
    // The rights are those asked for when the handle was opened; predefined roots pass because
    // LookupHandle gives them full access.
    if (!(k.sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::string bytes(reinterpret_cast<const char*>(data), data ? cbData : 0);
    return MutateHive(k.hive, [&](Hive& h, bool& changed) -> LONG {
      auto it = h.keys.find(FoldKey(k.path));
      if (it == h.keys.end()) return ERROR_KEY_DELETED;
      // Set even if the new bytes equal the old ones, so a successful call writes the hive each
      // time.
      changed = true;
      // An existing value keeps its stored spelling; only type and data are replaced.
      if (RegValueRec* v = FindValue(it->second, name.c_str())) {
        v->type = type;
        v->data = bytes;
      } else {
        it->second.values.push_back(RegValueRec{name, type, bytes});
      }
      return ERROR_SUCCESS;
    });
  });
}

LONG RegDeleteValue(HKEY key, const char* valueName) {
  return Guard([&]() -> LONG {
    OpenKey k;
    if (!LookupHandle(key, k)) return ERROR_INVALID_HANDLE;
    if (!(k.sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    const std::string folded = FoldKey(valueName ? valueName : "");
    return MutateHive(k.hive, [&](Hive& h, bool& changed) -> LONG {
      auto it = h.keys.find(FoldKey(k.path));
      if (it == h.keys.end()) return ERROR_KEY_DELETED;
      auto& values = it->second.values;
      auto v = std::find_if(values.begin(), values.end(),
                            [&](const RegValueRec& x) { return FoldKey(x.name) == folded; });
      // Returns with changed still false, so the hive file is not touched.
      if (v == values.end()) return ERROR_FILE_NOT_FOUND;
      values.erase(v);
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LONG RegDeleteKey(HKEY key, const char* subKey) {
  return Guard([&]() -> LONG {
    OpenKey parent;
    if (!LookupHandle(key, parent)) return ERROR_INVALID_HANDLE;
    std::vector<std::string> el;
    if (!ChildPath(parent, subKey, el)) return ERROR_INVALID_PARAMETER;
    if (el.empty()) return ERROR_ACCESS_DENIED;  // a root is never deleted
    const std::string path = JoinKeyPath(el);
    return MutateHive(parent.hive, [&](Hive& h, bool& changed) -> LONG {
      auto it = h.keys.find(FoldKey(path));
      if (it == h.keys.end()) return ERROR_FILE_NOT_FOUND;
      // Only a key without subkeys may go, since erasing one record would leave those below it
      // without a parent. The key's values go with its record.
      if (!DirectChildren(h, it->second.path).empty()) return ERROR_ACCESS_DENIED;
      h.keys.erase(it);
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LONG RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* cchName) {
  return Guard([&]() -> LONG {
    if (!name || !cchName) return ERROR_INVALID_PARAMETER;
    Hive h;
    RegKeyRec* rec = nullptr;
    const LONG r = ReadOpenKey(key, h, rec);
    if (r != ERROR_SUCCESS) return r;
    // The list is built anew on each call, so an index holds only while the children stay the
    // same. After deleting child 0 the former child 1 is at 0, and a loop that deletes while
    // counting up would skip it.
    auto children = DirectChildren(h, rec->path);
    if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& n = children[index];
    // The room given includes the NUL, the length returned does not: "abc" needs *cchName of 4 and
    // sets it to 3. If the room is too small, *cchName is left as it was.
    if (n.size() + 1 > *cchName) return ERROR_MORE_DATA;
    std::memcpy(name, n.data(), n.size());
    name[n.size()] = '\0';
    *cchName = static_cast<uint32_t>(n.size());
    return ERROR_SUCCESS;
  });
}

}  // namespace plat
