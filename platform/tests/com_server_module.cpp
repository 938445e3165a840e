// An in-process server for the COM tests: one class answering IDispatch with a counter, and one
// whose factory fails. It counts live objects and factory locks so a test sees every reference.
#include <atomic>

#include "platform/com_server.h"

using namespace plat;

namespace {

// com_test.cpp spells out the same two GUIDs. The copies have to stay equal, or the test registers
// a class this server has no factory for.
const CLSID kCounterClass = MakeGuid("{6A1C7E10-2B3D-4E5F-8A9B-0C1D2E3F4A5B}");
const CLSID kBrokenClass = MakeGuid("{6A1C7E11-2B3D-4E5F-8A9B-0C1D2E3F4A5B}");

// Raised and lowered by Counter's constructor and destructor, whichever thread runs them, and read
// by the two exports at the end that report on live objects.
std::atomic<int> gObjects{0};

class Counter final : public CountedDispatch {
 public:
  Counter() { ++gObjects; }
  ~Counter() override { --gObjects; }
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
      // The one argument may arrive in another type: the text "5" is converted to VT_I4 and adds
      // 5. A wrong count or a failed conversion returns before count_ changes.
      if (params.args.size() != 1) return DISP_E_BADPARAMCOUNT;
      VARIANT n;
      if (HRESULT hr = VariantChangeType(n, params.args[0], VT_I4); FAILED(hr)) return hr;
      count_ += n.lVal;
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  int32_t count_ = 0;
};

class Factory final : public ServerClassFactory {
 public:
  Factory(const CLSID& clsid, bool broken) : ServerClassFactory(clsid), broken_(broken) {}

 private:
  HRESULT Create(IUnknown** made) override {
    // Leaves *made unwritten, so the caller gets only the error code.
    if (broken_) return E_OUTOFMEMORY;
    *made = new Counter;
    return S_OK;
  }

  bool broken_;
};

Factory gCounterFactory(kCounterClass, false);
Factory gBrokenFactory(kBrokenClass, true);

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid,
                                                                            const IID& iid, void** object) {
  return GetServerClassObject({&gCounterFactory, &gBrokenFactory}, clsid, iid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  // One live Counter, or one locked factory, is enough to answer S_FALSE and keep the library
  // loaded.
  return gObjects == 0 && !AnyServerLocked({&gCounterFactory, &gBrokenFactory}) ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) int ComServerLiveObjects() { return gObjects; }
