/*
 * Exports the entry points through which COM gets class objects from this module, asks whether it
 * can unload, and has it registered or removed. One static factory makes the controls, and its
 * lock state together with the number of live controls decides on unloading. Registration writes
 * the type library, then the two classes, then the categories. Removal follows the same order, and
 * either stops at the first failure, leaving in place what was done so far.
 */
#include "wavelumen/server.h"

#include <string>

#include "platform/com_server.h"
#include "wavelumen/detached_actions.h"
#include "wavelumen/host_detection.h"
#include "wavelumen/pulse_mixer.h"
#include "wavelumen/wavelumen_ctrl.h"

using namespace plat;

namespace wavelumen {
namespace {

bool InBrowserOnce() {
  static const bool inBrowser = IsBrowserHostPath(HostProgramPath());
  return inBrowser;
}

class ControlFactory final : public ServerClassFactory {
 public:
  ControlFactory() : ServerClassFactory(CLSID_Wavelumen) {}

 private:
  // Both statics are made with the first control, not at loading, so registering the module does
  // not connect to the sound server; later controls share them.
  HRESULT Create(IUnknown** made) override {
    static DetachedActions detached;
    // One speaker line for the process, as the desktop has one.
    static CPulseMixer speakers;
    *made = static_cast<IDispatch*>(new CWavelumenCtrl(detached, &speakers, InBrowserOnce()));
    return S_OK;
  }
};

ControlFactory gControlFactory;

// The address of an exported function picks this module rather than the host program.
std::string ServerPath() { return ServerModulePath(reinterpret_cast<const void*>(&DllRegisterServer)); }

// Registration and removal both build their rows here, so they name the same library and locale.
TypeLibRows TypeLibrary(const std::string& path) {
  TypeLibRows rows;
  rows.libId = LIBID_WAVELUMENLib;
  rows.helpString = kTypeLibHelp;
  rows.lcid = 0x409;
  rows.modulePath = path;
  rows.interfaces = {{DIID__DWavelumen, "_DWavelumen"}, {DIID__DWavelumenEvents, "_DWavelumenEvents"}};
  return rows;
}

// Earlier builds registered the library under the neutral locale (0): registering again drops
// that, so that the one under 409 is the library's only registration.
HRESULT RemoveNeutralLocaleTypeLib() {
  const std::string key = "TypeLib\\" + GuidToString(LIBID_WAVELUMENLib) + "\\1.0\\0";
  const LONG err = RegDeleteTree(HKEY_CLASSES_ROOT, key.c_str());
  // A key that is not there counts as done: a first registration has none to drop.
  return err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(err);
}

}  // namespace
}  // namespace wavelumen

using namespace wavelumen;

extern "C" HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  return GetServerClassObject({&gControlFactory}, clsid, iid, object);
}

extern "C" HRESULT DllCanUnloadNow() {
  return CWavelumenCtrl::LiveObjects() == 0 && !gControlFactory.Locked() ? S_OK : S_FALSE;
}

extern "C" HRESULT DllRegisterServer() {
  try {
    const std::string path = ServerPath();
    if (FAILED(RemoveNeutralLocaleTypeLib()) || FAILED(RegisterTypeLib(TypeLibrary(path))))
      return SELFREG_E_TYPELIB;
    ControlClassRows control;
    control.clsid = CLSID_Wavelumen;
    control.name = kControlName;
    control.progId = kControlProgId;
    control.modulePath = path;
    control.control = true;
    control.miscStatus = kMiscStatus;
    control.typeLib = LIBID_WAVELUMENLib;
    // The page leaves the control flag, the status and the type library at their defaults; they
    // are set for the control's class alone.
    ControlClassRows page;
    page.clsid = CLSID_WavelumenPropPage;
    page.name = kPropPageName;
    page.progId = kPropPageProgId;
    page.modulePath = path;
    if (FAILED(RegisterControlClass(control)) || FAILED(RegisterControlClass(page))) return SELFREG_E_CLASS;
    const struct {
      const CATID& catid;
      const char* description;
    } categories[] = {{CATID_SafeForInitializing, "Controls safely initializable from persistent data!"},
                      {CATID_SafeForScripting, "Controls safely scriptable!"}};
    for (const auto& c : categories) {
      // The category is described before the class is listed under it. A failure gives the failing
      // call's own result, not a SELFREG code.
      if (HRESULT hr = RegisterCategory(c.catid, 0x409, c.description); FAILED(hr)) return hr;
      if (HRESULT hr = RegisterClassImplCategory(CLSID_Wavelumen, c.catid); FAILED(hr)) return hr;
    }
    return S_OK;
  } catch (...) {
    // No C++ exception may cross the C interface, so whatever is thrown becomes this result.
    return E_OUTOFMEMORY;
  }
}

extern "C" HRESULT DllUnregisterServer() {
  try {
    if (FAILED(UnRegisterTypeLib(TypeLibrary(ServerPath())))) return SELFREG_E_TYPELIB;
    if (FAILED(UnregisterControlClass(CLSID_Wavelumen, kControlProgId)) ||
        FAILED(UnregisterControlClass(CLSID_WavelumenPropPage, kPropPageProgId)))
      return SELFREG_E_CLASS;
    // The categories stay for other controls.
    for (const CATID* catid : {&CATID_SafeForInitializing, &CATID_SafeForScripting}) {
      if (HRESULT hr = UnRegisterClassImplCategory(CLSID_Wavelumen, *catid); FAILED(hr)) return hr;
    }
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
