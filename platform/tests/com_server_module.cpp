// An in-process server for the COM tests: one class answering IDispatch with a counter, and one
// whose factory fails. It counts live objects and factory locks so a test sees every reference.
#include <atomic>

#include "platform/com.h"

using namespace plat;

namespace {

const CLSID kCounterClass = MakeGuid("{6A1C7E10-2B3D-4E5F-8A9B-0C1D2E3F4A5B}");
const CLSID kBrokenClass = MakeGuid("{6A1C7E11-2B3D-4E5F-8A9B-0C1D2E3F4A5B}");

std::atomic<int> gObjects{0};
std::atomic<int> gLocks{0};

class Counter final : public IDispatch {
 public:
  Counter() { ++gObjects; }
  ~Counter() { --gObjects; }
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetIDsOfNames(const char* const* names, uint32_t count, LCID, DISPID* ids) override {
    static const DispatchName table[] = {{"Count", 1}, {"Add", 2}};
    return LookupDispatchNames(table, 2, names, count, ids);
  }
  HRESULT Invoke(DISPID id, LCID, uint16_t flags, DISPPARAMS& params, VARIANT* result) override {
    if (id == 1 && (flags & DISPATCH_PROPERTYGET)) {
      if (result) *result = VARIANT::I4(count_);
      return S_OK;
    }
    if (id == 2 && (flags & DISPATCH_METHOD)) {
      if (params.args.size() != 1) return DISP_E_BADPARAMCOUNT;
      VARIANT n;
      if (HRESULT hr = VariantChangeType(n, params.args[0], VT_I4); FAILED(hr)) return hr;
      count_ += n.lVal;
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::atomic<uint32_t> refs_{1};
  int32_t count_ = 0;
};

class Factory final : public IClassFactory {
 public:
  explicit Factory(bool broken) : broken_(broken) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Static factories: their count never ends them.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (broken_) return E_OUTOFMEMORY;
    auto* counter = new Counter;
    HRESULT hr = counter->QueryInterface(iid, object);
    counter->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    gLocks += lock ? 1 : -1;
    return S_OK;
  }

 private:
  bool broken_;
};

Factory gCounterFactory(false);
Factory gBrokenFactory(true);

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid,
                                                                            const IID& iid, void** object) {
  if (clsid == kCounterClass) return gCounterFactory.QueryInterface(iid, object);
  if (clsid == kBrokenClass) return gBrokenFactory.QueryInterface(iid, object);
  if (object) *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return gObjects == 0 && gLocks == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) int ComServerLiveObjects() { return gObjects; }
