/*
 * Provides COM activation and registration on top of the registry. A class id becomes a key below
 * HKEY_CLASSES_ROOT, the InprocServer32 value there names a module, and that module's
 * DllGetClassObject export hands out the factory. The registration calls write the keys that the
 * lookups read, so both depend on GuidToString giving one fixed spelling. Loaded modules sit in
 * one map guarded by gServersMutex until CoFreeUnusedLibraries drops them. Variant conversion and
 * dispatch name lookup use neither the registry nor that map.
 */
#include "platform/com.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/codepage.h"
#include "platform/module.h"

namespace plat {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not check bounds: the caller must know that `pos + digits` lies within the text, as
// GuidFromString does from its length test. Each digit shifts the value by four bits, so "1F"
// gives 1 * 16 + 15 = 31. After a failure `value` holds the digits read so far.
bool ReadHex(std::string_view text, std::size_t pos, std::size_t digits, uint64_t& value) {
  value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    int d = HexDigit(text[pos + i]);
    if (d < 0) return false;
    value = value << 4 | uint64_t(d);
  }
  return true;
}

bool AsciiEqualNoCase(std::string_view a, std::string_view b) { return CompareTextNoCase(a, b) == 0; }

// Reads a REG_SZ default value below HKCR without its terminating NUL.
bool ReadClassesText(const std::string& subKey, std::string& text) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  uint32_t type = 0;
  LONG err = RegQueryValueEx(key, nullptr, &type, text);
  RegCloseKey(key);
  if (err != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // GuidFromString accepts exactly 38 characters, so a class id that kept its NUL would be
  // rejected. Text of type REG_EXPAND_SZ is returned with its variables unexpanded.
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return true;
}

// Creates the key if needed and sets one value; a null `valueName` means the key's default value.
// The NUL is part of the stored size, as REG_SZ expects, so "abc" is written as 4 bytes.
LONG WriteClassesText(const std::string& subKey, const char* valueName, std::string_view text) {
  HKEY key = nullptr;
  LONG err = RegCreateKeyEx(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (err != ERROR_SUCCESS) return err;
  std::string data(text);
  data.push_back('\0');
  err = RegSetValueEx(key, valueName, REG_SZ, reinterpret_cast<const uint8_t*>(data.data()),
                      uint32_t(data.size()));
  RegCloseKey(key);
  return err;
}

// Servers stay loaded once asked for a class object, as on Windows, until CoFreeUnusedLibraries.
std::mutex gServersMutex;
// The map is never destroyed, so calls made while static objects are torn down still find it.
// Callers must hold gServersMutex.
std::map<std::string, HMODULE>& Servers() {
  static auto* servers = new std::map<std::string, HMODULE>;
  return *servers;
}

// The lock covers both the search and LoadLibrary, so two threads asking for one path cause a
// single load, which a single FreeLibrary later balances. A failed load is not remembered, and the
// next request tries again.
HMODULE LoadServer(const std::string& path) {
  std::lock_guard<std::mutex> lock(gServersMutex);
  auto& servers = Servers();
  if (auto it = servers.find(path); it != servers.end()) return it->second;
  HMODULE module = LoadLibrary(path);
  if (module) servers[path] = module;
  return module;
}

// Fifteen significant digits hide binary rounding noise: 0.1 prints as "0.1", and 3.0 as "3"
// without a decimal point. Any 32-bit integer prints exactly.
std::string FormatDouble(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

}  // namespace

// Takes hex digits in either case. The parts are collected in a local GUID, so the caller's `guid`
// keeps its old value when the text is malformed.
bool GuidFromString(std::string_view text, GUID& guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-')
    return false;
  uint64_t v = 0;
  GUID g;
  if (!ReadHex(text, 1, 8, v)) return false;
  g.Data1 = uint32_t(v);
  if (!ReadHex(text, 10, 4, v)) return false;
  g.Data2 = uint16_t(v);
  if (!ReadHex(text, 15, 4, v)) return false;
  g.Data3 = uint16_t(v);
  // The fourth group holds the first two bytes and the last group the other six, hence the jump
  // from 22 to 25 over the dash at 24.
  const std::size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, bytePos[i], 2, v)) return false;
    g.Data4[i] = uint8_t(v);
  }
  guid = g;
  return true;
}

// Zero padding makes the result 38 characters for every GUID, which fits the buffer with its NUL
// and reads back through GuidFromString.
std::string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

GUID MakeGuid(std::string_view text) {
  GUID g;
  GuidFromString(text, g);
  return g;
}

// Works in two steps: the source becomes a number or a text, then that is written as `vt`. `out`
// is assigned only after the source has been read, so it may be the same object as `in`, and a
// rejected conversion leaves it unchanged.
HRESULT VariantChangeType(VARIANT& out, const VARIANT& in, uint16_t vt) {
  try {
    // Read the source as a number or a text first.
    bool isText = false;
    std::string text;
    double number = 0;
    switch (in.vt) {
      case VT_I4:
        number = in.lVal;
        break;
      case VT_R8:
        number = in.dblVal;
        break;
      case VT_BOOL:
        // COM's true is -1, so a true value converted to VT_I4 gives -1, not 1.
        number = in.boolVal ? -1 : 0;
        break;
      case VT_BSTR:
        isText = true, text = in.bstrVal;
        break;
      case VT_BSTR | VT_BYREF:
        if (!in.pbstrVal) return E_POINTER;
        isText = true, text = *in.pbstrVal;
        break;
      case VT_EMPTY:
        break;
      default:
        return DISP_E_TYPEMISMATCH;
    }
    if (vt == VT_BSTR) {
      if (isText) {
        out = VARIANT::Bstr(text);
      } else if (in.vt == VT_BOOL) {
        out = VARIANT::Bstr(in.boolVal ? "True" : "False");
      } else {
        out = VARIANT::Bstr(in.vt == VT_EMPTY ? "" : FormatDouble(number));
      }
      return S_OK;
    }
    if (isText) {
      // The words count only when the target is VT_BOOL; "true" converted to VT_I4 is a type
      // mismatch. Other text goes through the number path, so "2" becomes true and "0" false.
      if (vt == VT_BOOL && AsciiEqualNoCase(text, "true")) {
        number = -1;
      } else if (vt == VT_BOOL && AsciiEqualNoCase(text, "false")) {
        number = 0;
      } else {
        // Blanks around the number only; anything else in the text is no number.
        std::size_t b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
        if (b == std::string::npos) return DISP_E_TYPEMISMATCH;
        std::string digits = text.substr(b, e - b + 1);
        char* end = nullptr;
        errno = 0;
        number = std::strtod(digits.c_str(), &end);
        // An `end` short of the last character catches leftovers as in "12abc", ERANGE catches
        // "1e999", and the finite test catches "inf" and "nan", which strtod accepts.
        if (end != digits.c_str() + digits.size() || errno == ERANGE || !std::isfinite(number))
          return DISP_E_TYPEMISMATCH;
      }
    }
    switch (vt) {
      case VT_I4: {
        // Ties go to the even neighbour in the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
        // The range is tested after rounding, so 2147483647.4 still fits while 2147483647.5
        // overflows, and before the cast, which is undefined for values out of range.
        double r = std::nearbyint(number);                                  // banker's rounding, as COM
        if (r < -2147483648.0 || r > 2147483647.0) return Hr(0x8002000Au);  // DISP_E_OVERFLOW
        out = VARIANT::I4(int32_t(r));
        return S_OK;
      }
      case VT_R8:
        out = VARIANT::R8(number);
        return S_OK;
      case VT_BOOL:
        out = VARIANT::Bool(number != 0);
        return S_OK;
      default:
        return DISP_E_TYPEMISMATCH;
    }
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// Reads the ProgID's CLSID subkey, which RegisterControlClass writes. A missing key, a value that
// is not text and a malformed id all give CO_E_CLASSSTRING, with `clsid` left untouched.
HRESULT CLSIDFromProgID(std::string_view progId, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  try {
    if (progId.empty()) return CO_E_CLASSSTRING;
    std::string text;
    if (!ReadClassesText(std::string(progId) + "\\CLSID", text)) return CO_E_CLASSSTRING;
    return GuidFromString(text, *clsid) ? S_OK : CO_E_CLASSSTRING;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// The first character decides: text that opens with a brace is never tried as a ProgID, even when
// it fails to parse.
HRESULT CLSIDFromString(std::string_view text, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  if (!text.empty() && text.front() == '{') return GuidFromString(text, *clsid) ? S_OK : CO_E_CLASSSTRING;
  return CLSIDFromProgID(text, clsid);
}

// The error tells how far activation got: no registered path, a module that would not load, or a
// module without the export.
HRESULT CoGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  try {
    std::string path;
    if (!ReadClassesText("CLSID\\" + GuidToString(clsid) + "\\InprocServer32", path) || path.empty())
      return REGDB_E_CLASSNOTREG;
    HMODULE module = LoadServer(path);
    if (!module) return CO_E_DLLNOTFOUND;
    auto get = reinterpret_cast<DllGetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
    if (!get) return CO_E_ERRORINDLL;
    // gServersMutex is already released here, so the server may itself ask for other class
    // objects.
    HRESULT hr = get(clsid, iid, object);
    if (FAILED(hr)) *object = nullptr;
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// The factory serves for one call and is released whether or not that call succeeds; the new
// object lives on its own reference.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;
  hr = factory->CreateInstance(outer, iid, object);
  factory->Release();
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

// Entries leave the map under the lock, but FreeLibrary runs after it is released, so a module's
// unload code does not run with the mutex held. DllCanUnloadNow does run under it and must not
// call back into these functions. A module without that export stays loaded.
void CoFreeUnusedLibraries() {
  std::vector<HMODULE> unload;
  {
    std::lock_guard<std::mutex> lock(gServersMutex);
    auto& servers = Servers();
    for (auto it = servers.begin(); it != servers.end();) {
      auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(GetProcAddress(it->second, "DllCanUnloadNow"));
      if (canUnload && canUnload() == S_OK) {
        unload.push_back(it->second);
        it = servers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (HMODULE m : unload) FreeLibrary(m);
}

// Deletes depth first, since Windows refuses to delete a key that still has subkeys. The first
// error ends the walk, and what was deleted by then stays deleted. A missing `subKey` returns the
// open error, which the unregister calls accept as already done.
LONG RegDeleteTree(HKEY root, const char* subKey) {
  HKEY key = nullptr;
  LONG err = RegOpenKeyEx(root, subKey, 0, KEY_ALL_ACCESS, &key);
  if (err != ERROR_SUCCESS) return err;
  // Always enumerate index 0: each child is gone before the next look.
  for (;;) {
    char name[256];
    // Set again in each round, because RegEnumKeyEx overwrites it with the length of the name.
    uint32_t cch = sizeof name;
    err = RegEnumKeyEx(key, 0, name, &cch);
    if (err == ERROR_NO_MORE_ITEMS) break;
    if (err != ERROR_SUCCESS) break;
    err = RegDeleteTree(key, name);
    // Going on after a failure would find the same child at index 0 again and never end.
    if (err != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  if (err != ERROR_NO_MORE_ITEMS && err != ERROR_SUCCESS) return err;
  return RegDeleteKey(root, subKey);
}

// Builds the full table first, then writes it in order and stops at the first error. Rows written
// before the error remain, and another registration overwrites them.
HRESULT RegisterControlClass(const ControlClassRows& rows) {
  try {
    const std::string clsid = GuidToString(rows.clsid);
    const std::string base = "CLSID\\" + clsid;
    // A `typeLib` equal to GUID{} means the class has none, and its TypeLib and Version rows are
    // left out.
    const bool hasTypeLib = !(rows.typeLib == GUID{});
    struct Row {
      std::string key;
      const char* value;
      std::string text;
    };
    std::vector<Row> table = {
        {base, nullptr, rows.name},
        {base + "\\InprocServer32", nullptr, rows.modulePath},
        {base + "\\InprocServer32", "ThreadingModel", rows.threading},
    };
    if (!rows.progId.empty()) {
      table.push_back({base + "\\ProgID", nullptr, rows.progId});
      table.push_back({rows.progId, nullptr, rows.name});
      table.push_back({rows.progId + "\\CLSID", nullptr, clsid});
    }
    if (rows.control) {
      table.push_back({base + "\\Control", nullptr, ""});
      table.push_back(
          {base + "\\ToolboxBitmap32", nullptr, rows.modulePath + ", " + std::to_string(rows.toolboxBitmap)});
      table.push_back({base + "\\MiscStatus", nullptr, "0"});
      // Subkey 1 is the content aspect (DVASPECT_CONTENT); the "0" in the row above is the default
      // for the other aspects.
      table.push_back({base + "\\MiscStatus\\1", nullptr, std::to_string(rows.miscStatus)});
    }
    if (hasTypeLib) {
      table.push_back({base + "\\TypeLib", nullptr, GuidToString(rows.typeLib)});
      table.push_back({base + "\\Version", nullptr, rows.version});
    }
    for (const Row& row : table) {
      LONG err = WriteClassesText(row.key, row.value, row.text);
      if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
    }
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// Removes the whole class key, including categories added by RegisterClassImplCategory. Keys that
// are already gone count as success, so it can be repeated.
HRESULT UnregisterControlClass(const CLSID& clsid, std::string_view progId) {
  try {
    LONG err = RegDeleteTree(HKEY_CLASSES_ROOT, ("CLSID\\" + GuidToString(clsid)).c_str());
    if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(err);
    // An empty subkey would make RegOpenKeyEx open the root itself, and the delete would then walk
    // all of HKEY_CLASSES_ROOT.
    if (!progId.empty()) {
      err = RegDeleteTree(HKEY_CLASSES_ROOT, std::string(progId).c_str());
      if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(err);
    }
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

namespace {
// Gives lower-case hex without prefix or padding, so 0x0409 becomes "409".
std::string HexLcid(LCID lcid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", lcid);
  return buf;
}
// The automation proxy (PSOAInterface) marshals dispatch interfaces.
constexpr const char* kDispatchProxy = "{00020420-0000-0000-C000-000000000046}";
}  // namespace

HRESULT RegisterTypeLib(const TypeLibRows& rows) {
  try {
    const std::string lib = GuidToString(rows.libId);
    const std::string base = "TypeLib\\" + lib + "\\" + rows.version;
    std::string folder = rows.modulePath;
    // Keeps the separator, so "C:\x\a.dll" gives "C:\x\"; a path without one is used whole.
    if (auto slash = folder.find_last_of("\\/"); slash != std::string::npos) folder.resize(slash + 1);
    struct Row {
      std::string key;
      const char* value;
      std::string text;
    };
    std::vector<Row> table = {
        {base, nullptr, rows.helpString},
        {base + "\\" + HexLcid(rows.lcid) + "\\win32", nullptr, rows.modulePath},
        {base + "\\FLAGS", nullptr, "0"},
        {base + "\\HELPDIR", nullptr, folder},
    };
    for (const auto& itf : rows.interfaces) {
      const std::string key = "Interface\\" + GuidToString(itf.iid);
      table.push_back({key, nullptr, itf.name});
      table.push_back({key + "\\ProxyStubClsid", nullptr, kDispatchProxy});
      table.push_back({key + "\\ProxyStubClsid32", nullptr, kDispatchProxy});
      table.push_back({key + "\\TypeLib", nullptr, lib});
      table.push_back({key + "\\TypeLib", "Version", rows.version});
    }
    for (const Row& row : table) {
      LONG err = WriteClassesText(row.key, row.value, row.text);
      if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
    }
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// Removes the interface keys first, then only the version named in `rows`. The result of the last
// delete is ignored, because failing is its normal outcome while another version remains.
HRESULT UnRegisterTypeLib(const TypeLibRows& rows) {
  try {
    for (const auto& itf : rows.interfaces) {
      LONG err = RegDeleteTree(HKEY_CLASSES_ROOT, ("Interface\\" + GuidToString(itf.iid)).c_str());
      if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(err);
    }
    const std::string lib = "TypeLib\\" + GuidToString(rows.libId);
    LONG err = RegDeleteTree(HKEY_CLASSES_ROOT, (lib + "\\" + rows.version).c_str());
    if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(err);
    // The library key goes once no other version is left below it.
    RegDeleteKey(HKEY_CLASSES_ROOT, lib.c_str());
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// The language is the value's name, so descriptions in several languages can share one category
// key.
HRESULT RegisterCategory(const CATID& catid, LCID lcid, std::string_view description) {
  try {
    // The cut counts bytes; with the NUL that WriteClassesText adds, at most 128 are stored.
    std::string text(description.substr(0, 127));
    LONG err = WriteClassesText("Component Categories\\" + GuidToString(catid), HexLcid(lcid).c_str(), text);
    return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(err);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// The key's existence alone marks the membership, so no value is set, and repeating the call just
// opens the key again.
HRESULT RegisterClassImplCategory(const CLSID& clsid, const CATID& catid) {
  try {
    HKEY key = nullptr;
    std::string sub = "CLSID\\" + GuidToString(clsid) + "\\Implemented Categories\\" + GuidToString(catid);
    LONG err = RegCreateKeyEx(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
    RegCloseKey(key);
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT UnRegisterClassImplCategory(const CLSID& clsid, const CATID& catid) {
  try {
    std::string sub = "CLSID\\" + GuidToString(clsid) + "\\Implemented Categories\\" + GuidToString(catid);
    LONG err = RegDeleteKey(HKEY_CLASSES_ROOT, sub.c_str());
    if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(err);
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace plat

namespace plat {

// Looks up only the first name, ignoring ASCII case. Further names, which in IDispatch are
// parameter names, keep DISPID_UNKNOWN, so a call with several returns DISP_E_UNKNOWNNAME even
// when `ids[0]` was found.
HRESULT LookupDispatchNames(const DispatchName* table, std::size_t tableSize, const char* const* names,
                            uint32_t count, DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  if (count == 0) return S_OK;
  for (uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (!names[0]) return DISP_E_UNKNOWNNAME;
  for (std::size_t i = 0; i < tableSize; ++i) {
    if (AsciiEqualNoCase(names[0], table[i].name)) {
      ids[0] = table[i].id;
      return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

}  // namespace plat
