// A Flash player for the control's tests, none being installed here: an in-process server that
// registers the Shockwave Flash class, records every call the control makes and counts a movie
// of ten frames, the first numbered 1, one frame on after every read of the current frame while
// it plays.
#include <atomic>
#include <mutex>
#include <string>

#include "outside/mediaplayers/hosted_players.h"
#include "platform/com_server.h"

using namespace plat;

// The functions need unmangled, visible names so that a loader can look them up in the built
// module.
#define FAKE_FLASH_API extern "C" __attribute__((visibility("default")))

FAKE_FLASH_API HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object);
FAKE_FLASH_API HRESULT DllCanUnloadNow();
FAKE_FLASH_API HRESULT DllRegisterServer();
FAKE_FLASH_API HRESULT DllUnregisterServer();
// The calls so far, one line each ("put 6a 0", "call 8e 0 <path>", "get 6b"), then forgotten.
FAKE_FLASH_API const char* FakeFlashTakeCalls();

namespace {

constexpr int32_t kTotalFrames = 10;

// Counts living players; the module may unload only when it is 0.
std::atomic<int> gObjects{0};
std::mutex gCallsLock;
// The second string owns the text handed to the caller, so later calls can be recorded without
// touching it.
std::string gCalls, gTaken;

void Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(gCallsLock);
  gCalls += line + "\n";
}

// Argument types other than these three are logged as a question mark and do not stop the call.
std::string ArgText(const VARIANT& v) {
  switch (v.vt) {
    case VT_I4:
      return std::to_string(v.lVal);
    case VT_BOOL:
      return v.boolVal ? "1" : "0";
    case VT_BSTR:
      return v.bstrVal;
    default:
      return "?";
  }
}

std::string Hex(DISPID id) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", unsigned(id));
  return text;
}

class FakeFlash final : public CountedDispatch {
 public:
  FakeFlash() { ++gObjects; }
  ~FakeFlash() override { --gObjects; }
  HRESULT GetIDsOfNames(const char* const*, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  // The call is logged before it is carried out, so requests that fail or have no effect show up
  // too. Property reads are answered first; puts and method calls share the switch below, where an
  // unknown id succeeds quietly.
  HRESULT Invoke(DISPID id, LCID, uint16_t flags, DISPPARAMS& params, VARIANT* result) override {
    std::string line = (flags & DISPATCH_PROPERTYPUT)   ? "put "
                       : (flags & DISPATCH_PROPERTYGET) ? "get "
                                                        : "call ";
    line += Hex(id);
    for (const VARIANT& a : params.args) line += " " + ArgText(a);
    Record(line);
    if (flags & DISPATCH_PROPERTYGET) {
      if (id == 0x6b) {
        // The frame is returned before it moves on, so a playing movie reads 1, 2 and so on up to
        // 10 and then stays at 10.
        if (result) *result = VARIANT::I4(frame_);
        if (playing_ && frame_ < kTotalFrames) ++frame_;
        return S_OK;
      }
      if (id == 0x7c) {
        if (result) *result = VARIANT::I4(loaded_ ? kTotalFrames : 0);
        return S_OK;
      }
      return DISP_E_MEMBERNOTFOUND;
    }
    switch (id) {
      case 0x8e:
        // A load counts only with two arguments; otherwise the total stays 0 and playing can't
        // start.
        loaded_ = params.args.size() == 2;
        frame_ = 1;
        return S_OK;
      case 0x70:
        playing_ = loaded_;
        return S_OK;
      case 0x71:
      case 0x7e:
        playing_ = false;
        return S_OK;
      case 0x7f:
        // An argument of another type leaves the frame as it is.
        if (!params.args.empty() && params.args[0].vt == VT_I4) frame_ = params.args[0].lVal;
        return S_OK;
      default:
        return S_OK;
    }
  }

 private:
  bool loaded_ = false;
  bool playing_ = false;
  int32_t frame_ = 0;
};

class FlashFactory final : public ServerClassFactory {
 public:
  FlashFactory() : ServerClassFactory(mediaplayers::CLSID_ShockwaveFlash) {}

 private:
  HRESULT Create(IUnknown** made) override {
    *made = new FakeFlash;
    return S_OK;
  }
};

FlashFactory gFactory;

}  // namespace

HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  return GetServerClassObject({&gFactory}, clsid, iid, object);
}

// A locked factory keeps the module loaded even when no player is alive.
HRESULT DllCanUnloadNow() { return gObjects == 0 && !gFactory.Locked() ? S_OK : S_FALSE; }

HRESULT DllRegisterServer() {
  ControlClassRows rows;
  rows.clsid = mediaplayers::CLSID_ShockwaveFlash;
  rows.name = "Shockwave Flash Object";
  rows.progId = "ShockwaveFlash.ShockwaveFlash.1";
  // The address of a function in this module serves to find the module's own path.
  rows.modulePath = ServerModulePath(reinterpret_cast<const void*>(&DllRegisterServer));
  rows.control = true;
  return FAILED(RegisterControlClass(rows)) ? SELFREG_E_CLASS : S_OK;
}

HRESULT DllUnregisterServer() {
  return FAILED(UnregisterControlClass(mediaplayers::CLSID_ShockwaveFlash, "ShockwaveFlash.ShockwaveFlash.1"))
             ? SELFREG_E_CLASS
             : S_OK;
}

const char* FakeFlashTakeCalls() {
  std::lock_guard<std::mutex> lock(gCallsLock);
  // After the swap the call list holds the text taken last time, so it must be cleared. The
  // returned pointer is good until the next take.
  gTaken.swap(gCalls);
  gCalls.clear();
  return gTaken.c_str();
}
