#pragma once
// COM-lite: what in-process ActiveX servers and their hosts need of COM. Objects are C++ classes
// deriving from the interfaces below; reference counts, QueryInterface and class factories follow
// COM's rules. A class is found through HKEY_CLASSES_ROOT as on Windows (ProgID\CLSID,
// CLSID\{...}\InprocServer32) and its server is loaded with LoadLibrary and asked for
// DllGetClassObject. Texts (names, BSTR values) are GBK bytes in std::string.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/export.h"
#include "platform/files.h"
#include "platform/message.h"
#include "platform/registry.h"

namespace plat {

using HRESULT = int32_t;
using DISPID = int32_t;
using LCID = uint32_t;

constexpr HRESULT Hr(uint32_t code) { return static_cast<HRESULT>(code); }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT HRESULT_FROM_WIN32(LONG err) {
  return err <= 0 ? HRESULT(err) : Hr((uint32_t(err) & 0xFFFFu) | 0x80070000u);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = Hr(0x80004001u);
constexpr HRESULT E_NOINTERFACE = Hr(0x80004002u);
constexpr HRESULT E_POINTER = Hr(0x80004003u);
constexpr HRESULT E_FAIL = Hr(0x80004005u);
constexpr HRESULT E_UNEXPECTED = Hr(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = Hr(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = Hr(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = Hr(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = Hr(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = Hr(0x80040154u);
constexpr HRESULT CO_E_CLASSSTRING = Hr(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = Hr(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = Hr(0x800401F9u);
constexpr HRESULT SELFREG_E_TYPELIB = Hr(0x80040200u);
constexpr HRESULT SELFREG_E_CLASS = Hr(0x80040201u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = Hr(0x80020003u);
constexpr HRESULT DISP_E_TYPEMISMATCH = Hr(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = Hr(0x80020006u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = Hr(0x8002000Eu);
constexpr HRESULT STG_E_READFAULT = Hr(0x8003001Eu);

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  friend bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hex digits in either case; false for anything else.
PLATFORM_API bool GuidFromString(std::string_view text, GUID& guid);
// The registry's form: braces, upper-case digits.
PLATFORM_API std::string GuidToString(const GUID& guid);
// For constants: the text must be well formed (checked by the tests that use the constant).
PLATFORM_API GUID MakeGuid(std::string_view text);

inline const IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline const IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline const IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline const IID IID_IObjectSafety{
    0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
inline const CATID CATID_SafeForScripting{
    0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
inline const CATID CATID_SafeForInitializing{
    0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

// Objects live as long as their count; Release at zero deletes. Interfaces are never deleted
// through a base pointer.
struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

struct IDispatch;

// VARIANT with the types the controls exchange. A BSTR is GBK bytes. A VT_DISPATCH value is
// borrowed: it stays valid while the object that handed it out lives, and is not released.
enum VARTYPE : uint16_t {
  VT_EMPTY = 0,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
  VT_BYREF = 0x4000,
};
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct VARIANT {
  uint16_t vt = VT_EMPTY;
  int32_t lVal = 0;
  double dblVal = 0;
  VARIANT_BOOL boolVal = VARIANT_FALSE;
  std::string bstrVal;
  std::string* pbstrVal = nullptr;  // VT_BSTR | VT_BYREF: the caller's text
  IDispatch* pdispVal = nullptr;    // VT_DISPATCH

  static VARIANT I4(int32_t v) {
    VARIANT r;
    r.vt = VT_I4;
    r.lVal = v;
    return r;
  }
  static VARIANT R8(double v) {
    VARIANT r;
    r.vt = VT_R8;
    r.dblVal = v;
    return r;
  }
  static VARIANT Bool(bool v) {
    VARIANT r;
    r.vt = VT_BOOL;
    r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    return r;
  }
  static VARIANT Bstr(std::string v) {
    VARIANT r;
    r.vt = VT_BSTR;
    r.bstrVal = std::move(v);
    return r;
  }
  static VARIANT Dispatch(IDispatch* v) {
    VARIANT r;
    r.vt = VT_DISPATCH;
    r.pdispVal = v;
    return r;
  }
  static VARIANT BstrRef(std::string* v) {
    VARIANT r;
    r.vt = VT_BSTR | VT_BYREF;
    r.pbstrVal = v;
    return r;
  }
};

// Converts between VT_I4, VT_R8, VT_BOOL and VT_BSTR as VariantChangeType does for the invariant
// locale ("-1"/"true" for TRUE from a text, decimal numbers); a by-reference text is read through.
// DISP_E_TYPEMISMATCH when the value has no form of that type.
PLATFORM_API HRESULT VariantChangeType(VARIANT& out, const VARIANT& in, uint16_t vt);

constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_ABOUTBOX = -552;

// Arguments in the caller's order (first argument first); a property put's value is the last.
struct DISPPARAMS {
  std::vector<VARIANT> args;
};

struct IDispatch : IUnknown {
  // One name per call as the controls take them; DISP_E_UNKNOWNNAME leaves *ids DISPID_UNKNOWN.
  virtual HRESULT GetIDsOfNames(const char* const* names, uint32_t count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, LCID lcid, uint16_t flags, DISPPARAMS& params, VARIANT* result) = 0;

 protected:
  ~IDispatch() = default;
};

// QueryInterface of an object that is a dispatch interface and nothing more.
inline HRESULT QueryDispatchOnly(IDispatch* self, const IID& iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IDispatch) {
    *object = self;
    self->AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// A dispatch-only object living as long as it is referenced; it starts with one reference.
class CountedDispatch : public IDispatch {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    return QueryDispatchOnly(this, iid, object);
  }
  uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
  uint32_t Release() override {
    const uint32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~CountedDispatch() = default;

 private:
  std::atomic<uint32_t> refs_{1};
};

// A dispatch table's names, resolved without regard to (ASCII) case as the automation runtime
// does. Only the member name is taken: further names (named arguments) are unknown.
struct DispatchName {
  const char* name;
  DISPID id;
};
PLATFORM_API HRESULT LookupDispatchNames(const DispatchName* table, std::size_t tableSize,
                                         const char* const* names, uint32_t count, DISPID* ids);

// Safety options an object declares to a script host.
constexpr uint32_t INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1;
constexpr uint32_t INTERFACESAFE_FOR_UNTRUSTED_DATA = 2;
struct IObjectSafety : IUnknown {
  virtual HRESULT GetInterfaceSafetyOptions(const IID& iid, uint32_t* supported, uint32_t* enabled) = 0;
  virtual HRESULT SetInterfaceSafetyOptions(const IID& iid, uint32_t mask, uint32_t enabled) = 0;

 protected:
  ~IObjectSafety() = default;
};

// In-place activation of a control in its host: the host hands over the toolkit widget that
// stands for its ActiveX host window (an opaque pointer) and the platform window of that host;
// the control makes its own window inside. Close ends it (players stopped, hooks removed).
inline const IID IID_IInPlaceControl{
    0x5C3A9E21, 0x7B4D, 0x4F06, {0x9A, 0x1E, 0x3D, 0x62, 0x8B, 0x0F, 0x47, 0xC5}};
struct IInPlaceControl : IUnknown {
  virtual HRESULT InPlaceActivate(void* hostWidget, HWND hostWindow) = 0;
  virtual HRESULT Close() = 0;

 protected:
  ~IInPlaceControl() = default;
};

// The export an in-process server offers under the name "DllGetClassObject".
using DllGetClassObjectFn = HRESULT (*)(const CLSID& clsid, const IID& iid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();

// HKCR\<progId>\CLSID. CO_E_CLASSSTRING when the ProgID is not registered or its CLSID is not one.
PLATFORM_API HRESULT CLSIDFromProgID(std::string_view progId, CLSID* clsid);
// A "{...}" text or a ProgID.
PLATFORM_API HRESULT CLSIDFromString(std::string_view text, CLSID* clsid);
// Loads the server named by HKCR\CLSID\{clsid}\InprocServer32 (once per process) and asks it for
// the class object. REGDB_E_CLASSNOTREG without a registration, CO_E_DLLNOTFOUND when the module
// does not load, CO_E_ERRORINDLL when it lacks DllGetClassObject; else the server's answer.
PLATFORM_API HRESULT CoGetClassObject(const CLSID& clsid, const IID& iid, void** object);
PLATFORM_API HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** object);
// Unloads the servers whose DllCanUnloadNow answers S_OK.
PLATFORM_API void CoFreeUnusedLibraries();

// Windows' registration rows of an in-process control class.
struct ControlClassRows {
  CLSID clsid;
  std::string name;        // default value of the CLSID key and of the ProgID key
  std::string progId;      // "" when the class has none
  std::string modulePath;  // InprocServer32
  std::string threading = "Apartment";
  bool control = false;  // a "Control" key, ToolboxBitmap32 and MiscStatus
  int toolboxBitmap = 1;
  uint32_t miscStatus = 0;
  GUID typeLib{};  // TypeLib and Version rows when not zero
  std::string version = "1.0";
};
PLATFORM_API HRESULT RegisterControlClass(const ControlClassRows& rows);
// Removes the CLSID key with everything below it and the ProgID key.
PLATFORM_API HRESULT UnregisterControlClass(const CLSID& clsid, std::string_view progId);

struct TypeLibRows {
  GUID libId;
  std::string version = "1.0";
  std::string helpString;
  LCID lcid = 0;
  std::string modulePath;
  struct Interface {
    IID iid;
    std::string name;
  };
  std::vector<Interface> interfaces;  // dispatch interfaces, marshalled by the automation proxy
};
PLATFORM_API HRESULT RegisterTypeLib(const TypeLibRows& rows);
PLATFORM_API HRESULT UnRegisterTypeLib(const TypeLibRows& rows);

// Component categories: HKCR\Component Categories\{catid}\<lcid in hex> = description (cut to
// 127 characters), and HKCR\CLSID\{clsid}\Implemented Categories\{catid}.
PLATFORM_API HRESULT RegisterCategory(const CATID& catid, LCID lcid, std::string_view description);
PLATFORM_API HRESULT RegisterClassImplCategory(const CLSID& clsid, const CATID& catid);
PLATFORM_API HRESULT UnRegisterClassImplCategory(const CLSID& clsid, const CATID& catid);

// Deletes a key with all its subkeys (RegDeleteKey takes only leaves).
PLATFORM_API LONG RegDeleteTree(HKEY key, const char* subKey);

}  // namespace plat
