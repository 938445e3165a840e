#pragma once
// What every in-process server repeats: static class objects, DllGetClassObject's lookup over
// them, the factory locks DllCanUnloadNow weighs, and the server's own path for its registration
// rows. Header-only, so each server module holds its own copy of the lock counts.
#include <atomic>
#include <initializer_list>
#include <string>

#include "platform/com.h"
#include "platform/module.h"

namespace plat {

// A class object that lives as long as its module: its count never ends it. CreateInstance
// refuses aggregation, asks Create for a new object and hands out the interface asked for.
class ServerClassFactory : public IClassFactory {
 public:
  explicit ServerClassFactory(const CLSID& clsid) : clsid_(clsid) {}

  const CLSID& Clsid() const { return clsid_; }
  bool Locked() const { return locks_.load() > 0; }

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    try {
      IUnknown* made = nullptr;
      if (HRESULT hr = Create(&made); FAILED(hr)) return hr;
      if (!made) return E_FAIL;
      HRESULT hr = made->QueryInterface(iid, object);
      made->Release();
      return hr;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT LockServer(BOOL lock) override {
    locks_ += lock ? 1 : -1;
    return S_OK;
  }

 protected:
  ~ServerClassFactory() = default;
  // A new object holding one reference, which CreateInstance releases once it has handed out
  // the interface asked for. May throw: the caller answers E_OUTOFMEMORY.
  virtual HRESULT Create(IUnknown** made) = 0;

 private:
  const CLSID& clsid_;
  std::atomic<int> locks_{0};
};

// DllGetClassObject over a server's class objects.
inline HRESULT GetServerClassObject(std::initializer_list<ServerClassFactory*> factories, const CLSID& clsid,
                                    const IID& iid, void** object) {
  if (!object) return E_POINTER;
  for (ServerClassFactory* factory : factories) {
    if (factory->Clsid() == clsid) return factory->QueryInterface(iid, object);
  }
  *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

inline bool AnyServerLocked(std::initializer_list<const ServerClassFactory*> factories) {
  for (const ServerClassFactory* factory : factories) {
    if (factory->Locked()) return true;
  }
  return false;
}

// The file of the module that holds `address` (one of the server's own functions).
inline std::string ServerModulePath(const void* address) {
  HMODULE self = GetModuleHandleFromAddress(address);
  std::string path = GetModuleFileName(self);
  FreeLibrary(self);
  return path;
}

}  // namespace plat
