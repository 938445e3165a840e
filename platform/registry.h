#pragma once
// The registry: hives HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT, each a file in
// one folder ($MORVEX_REGISTRY_DIR, else $XDG_CONFIG_HOME/morvex/registry or
// ~/.config/morvex/registry). Key and value names are GBK, compared without regard to case and
// stored as first written. Every call reads the hive file afresh; every change rewrites it
// atomically under a lock that all processes share, so a reader sees the old or the new hive and
// never a half-written one. A hive file that does not parse gives ERROR_BADDB and is never
// overwritten.
#include <cstdint>
#include <string>

#include "platform/export.h"
#include "platform/files.h"

namespace plat {

struct RegKeyTag;
using HKEY = RegKeyTag*;
using REGSAM = uint32_t;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000u});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001u});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002u});

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Results are Win32 error codes (files.h): ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA,
// ERROR_NO_MORE_ITEMS, ERROR_ACCESS_DENIED (a value change through a handle opened without
// KEY_SET_VALUE; RegDeleteKey of a key with subkeys), ERROR_INVALID_HANDLE, ERROR_BADDB,
// ERROR_WRITE_FAULT (the hive could not be stored).
// A null or empty subKey names the key itself; a null or empty value name the default value.

PLATFORM_API LONG RegOpenKeyEx(HKEY key, const char* subKey, uint32_t options, REGSAM sam, HKEY* result);
// Creates the key and every missing key above it; *disposition tells which.
PLATFORM_API LONG RegCreateKeyEx(HKEY key, const char* subKey, uint32_t options, REGSAM sam, HKEY* result,
                                 uint32_t* disposition = nullptr);
PLATFORM_API LONG RegCloseKey(HKEY key);

// Win32 sizing: with data null, *cbData receives the size; with a buffer smaller than the value,
// ERROR_MORE_DATA and *cbData = the size (the buffer is left as it was). type and cbData may be
// null when not wanted. Texts are returned as stored (REG_SZ written with its NUL keeps it).
PLATFORM_API LONG RegQueryValueEx(HKEY key, const char* valueName, uint32_t* type, uint8_t* data,
                                  uint32_t* cbData);
// The value's bytes as a string (convenience for callers without a fixed buffer).
PLATFORM_API LONG RegQueryValueEx(HKEY key, const char* valueName, uint32_t* type, std::string& data);
PLATFORM_API LONG RegSetValueEx(HKEY key, const char* valueName, uint32_t type, const uint8_t* data,
                                uint32_t cbData);
PLATFORM_API LONG RegDeleteValue(HKEY key, const char* valueName);
// Only a key without subkeys (ERROR_ACCESS_DENIED otherwise), as on Windows.
PLATFORM_API LONG RegDeleteKey(HKEY key, const char* subKey);
// Name of the index-th direct subkey (in the case it was created with). *cchName: buffer size in
// characters on entry, name length without NUL on success; ERROR_MORE_DATA when it does not fit.
PLATFORM_API LONG RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* cchName);

// Folder of the hive files (native path).
PLATFORM_API std::string RegistryDirectory();

}  // namespace plat
