// The in-process server libSeedling.so: its class object and its registration.
#include "seedling/server.h"

#include <string>
#include <vector>

#include "platform/com_server.h"
#include "platform/registry.h"
#include "seedling/export.h"
#include "seedling/lite_html_install.h"

using namespace plat;

namespace seedling {
namespace {

class InstallFactory final : public ServerClassFactory {
 public:
  InstallFactory() : ServerClassFactory(CLSID_LiteHtmlInstall) {}

 private:
  // The new control starts with one reference, which goes out with the pointer. The cast picks the
  // base that QueryInterface also gives for IID_IUnknown.
  HRESULT Create(IUnknown** made) override {
    *made = static_cast<ILiteHtmlInstallUI*>(new CLiteHtmlInstall);
    return S_OK;
  }
};

InstallFactory gFactory;

// An address inside this library is passed, so the path is that of the library and not of the
// program that loaded it.
std::string ServerPath() { return ServerModulePath(reinterpret_cast<const void*>(&::DllRegisterServer)); }

// Registering and unregistering both build their rows here, so they name the same entries.
TypeLibRows TypeLibrary(const std::string& path) {
  TypeLibRows rows;
  rows.libId = LIBID_SEEDLINGLib;
  rows.helpString = "Seedling 1.0 Type Library";
  rows.lcid = 0x409;
  rows.modulePath = path;
  rows.interfaces = {{IID_ILiteHtmlInstall, "ILiteHtmlInstall"},
                     {IID_ILiteHtmlInstallUI, "ILiteHtmlInstallUI"}};
  return rows;
}

// A null value name writes the key's default value. The stored length includes the closing zero,
// as REG_SZ data should: "1.0" takes 4 bytes.
LONG WriteText(const std::string& key, const char* value, const std::string& text) {
  HKEY h = nullptr;
  LONG err = RegCreateKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_ALL_ACCESS, &h);
  if (err != ERROR_SUCCESS) return err;
  err = RegSetValueEx(h, value, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                      uint32_t(text.size() + 1));
  RegCloseKey(h);
  return err;
}

// For keys whose presence is the whole message, such as Control and Insertable.
LONG WriteKey(const std::string& key) {
  HKEY h = nullptr;
  LONG err = RegCreateKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_ALL_ACCESS, &h);
  if (err == ERROR_SUCCESS) RegCloseKey(h);
  return err;
}

// A key that was not there counts as removed, so a first registration and a repeated
// unregistration get past their deletions.
bool Gone(LONG err) { return err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND; }

// The registry script's rows.
HRESULT RunRegistryScript(const std::string& module) {
  const std::string clsid = GuidToString(CLSID_LiteHtmlInstall);
  const std::string base = "CLSID\\" + clsid;
  // The class key is removed and written anew.
  if (!Gone(RegDeleteTree(HKEY_CLASSES_ROOT, base.c_str()))) return SELFREG_E_CLASS;
  struct Row {
    std::string key;
    const char* value;
    std::string text;
    // When set, value and text are not used and the key is created without a value.
    bool keyOnly;
  };
  const std::vector<Row> rows = {
      {kProgId, nullptr, kClassName, false},
      {std::string(kProgId) + "\\CLSID", nullptr, clsid, false},
      {kVersionIndependentProgId, nullptr, kClassName, false},
      {std::string(kVersionIndependentProgId) + "\\CLSID", nullptr, clsid, false},
      {std::string(kVersionIndependentProgId) + "\\CurVer", nullptr, kProgId, false},
      {base, nullptr, kClassName, false},
      {base + "\\ProgID", nullptr, kProgId, false},
      {base + "\\VersionIndependentProgID", nullptr, kVersionIndependentProgId, false},
      {base + "\\Programmable", nullptr, "", true},
      {base + "\\Control", nullptr, "", true},
      {base + "\\Insertable", nullptr, "", true},
      {base + "\\InprocServer32", nullptr, module, false},
      {base + "\\InprocServer32", "ThreadingModel", "Apartment", false},
      {base + "\\ToolboxBitmap32", nullptr, module + ", 101", false},
      {base + "\\MiscStatus", nullptr, "0", false},
      {base + "\\MiscStatus\\1", nullptr, std::to_string(kMiscStatus), false},
      {base + "\\TypeLib", nullptr, GuidToString(LIBID_SEEDLINGLib), false},
      {base + "\\Version", nullptr, "1.0", false},
  };
  // The first row that fails ends the run.
  for (const Row& row : rows) {
    const LONG err = row.keyOnly ? WriteKey(row.key) : WriteText(row.key, row.value, row.text);
    if (err != ERROR_SUCCESS) return SELFREG_E_CLASS;
  }
  return S_OK;
}

}  // namespace
}  // namespace seedling

using namespace seedling;

extern "C" HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  return GetServerClassObject({&gFactory}, clsid, iid, object);
}

// S_OK lets the caller unload the library, so one live control or a held factory lock is enough to
// answer S_FALSE.
extern "C" HRESULT DllCanUnloadNow() {
  return CLiteHtmlInstall::LiveObjects() == 0 && !gFactory.Locked() ? S_OK : S_FALSE;
}

// The script goes first, since it deletes the class key that the categories are then written
// under. Exceptions become a result code, because they must not cross this C interface into the
// caller.
extern "C" HRESULT DllRegisterServer() {
  try {
    const std::string path = ServerPath();
    if (HRESULT hr = RunRegistryScript(path); FAILED(hr)) return hr;
    if (FAILED(RegisterTypeLib(TypeLibrary(path)))) return SELFREG_E_TYPELIB;
    for (const CATID* catid : {&CATID_SafeForScripting, &CATID_SafeForInitializing}) {
      if (HRESULT hr = RegisterClassImplCategory(CLSID_LiteHtmlInstall, *catid); FAILED(hr)) return hr;
    }
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// Takes back what DllRegisterServer wrote. Program and class keys that are already missing are
// accepted, so a second call works too; another error ends it at that step.
extern "C" HRESULT DllUnregisterServer() {
  try {
    if (FAILED(UnRegisterTypeLib(TypeLibrary(ServerPath())))) return SELFREG_E_TYPELIB;
    // The class key holds the category entries too.
    for (const char* key : {kProgId, kVersionIndependentProgId}) {
      if (!Gone(RegDeleteTree(HKEY_CLASSES_ROOT, key))) return SELFREG_E_CLASS;
    }
    if (!Gone(RegDeleteTree(HKEY_CLASSES_ROOT, ("CLSID\\" + GuidToString(CLSID_LiteHtmlInstall)).c_str())))
      return SELFREG_E_CLASS;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
