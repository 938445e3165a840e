// The players' in-process server, libMediaPlayers.so: class objects of the three players and
// their registration. Flash has no player here and stays unregistered.
#include <atomic>
#include <memory>
#include <string>

#include "outside/mediaplayers/hosted_players.h"
#include "outside/mediaplayers/mpv_backend.h"
#include "platform/module.h"

#if defined(MEDIAPLAYERS_API_BUILD)
#define MEDIAPLAYERS_API extern "C" __attribute__((visibility("default")))
#else
#define MEDIAPLAYERS_API extern "C"
#endif

using namespace plat;
using namespace mediaplayers;

MEDIAPLAYERS_API HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object);
MEDIAPLAYERS_API HRESULT DllCanUnloadNow();
MEDIAPLAYERS_API HRESULT DllRegisterServer();
MEDIAPLAYERS_API HRESULT DllUnregisterServer();

namespace {

std::atomic<int> gLocks{0};
// libmpv and the decoders under it keep threads and global state for the process: once a player
// was made, this server stays loaded.
std::atomic<bool> gMediaEngineUsed{false};

struct PlayerClass {
  const CLSID& clsid;
  const char* name;
  const char* progId;
  IDispatch* (*create)(std::unique_ptr<MediaBackend>);
};

const PlayerClass kClasses[] = {
    {CLSID_WindowsMediaPlayer, "Windows Media Player", "WMPlayer.OCX.7", &CreateWindowsMediaPlayer},
    {CLSID_RealPlayer, "RealPlayer G2 Control", "rmocx.RealPlayer G2 Control.1", &CreateRealPlayer},
    {CLSID_QuickTime, "QuickTime Plugin Control", "QTPlugin.QTControl.1", &CreateQuickTimePlayer},
};

class PlayerFactory final : public IClassFactory {
 public:
  explicit PlayerFactory(const PlayerClass& cls) : cls_(cls) {}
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
      gMediaEngineUsed = true;
      auto backend = std::make_unique<CMpvBackend>();
      if (!backend->Ready()) return E_FAIL;
      IDispatch* player = cls_.create(std::move(backend));
      HRESULT hr = player->QueryInterface(iid, object);
      player->Release();
      return hr;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT LockServer(BOOL lock) override {
    gLocks += lock ? 1 : -1;
    return S_OK;
  }

 private:
  const PlayerClass& cls_;
};

PlayerFactory gFactories[] = {PlayerFactory(kClasses[0]), PlayerFactory(kClasses[1]),
                              PlayerFactory(kClasses[2])};

std::string ServerPath() {
  HMODULE self = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&DllRegisterServer));
  std::string path = GetModuleFileName(self);
  FreeLibrary(self);
  return path;
}

}  // namespace

HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  if (!object) return E_POINTER;
  for (std::size_t i = 0; i < std::size(kClasses); ++i) {
    if (kClasses[i].clsid == clsid) return gFactories[i].QueryInterface(iid, object);
  }
  *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DllCanUnloadNow() {
  return !gMediaEngineUsed && CHostedPlayer::LiveObjects() == 0 && gLocks == 0 ? S_OK : S_FALSE;
}

HRESULT DllRegisterServer() {
  try {
    const std::string path = ServerPath();
    for (const PlayerClass& cls : kClasses) {
      ControlClassRows rows;
      rows.clsid = cls.clsid;
      rows.name = cls.name;
      rows.progId = cls.progId;
      rows.modulePath = path;
      rows.control = true;
      if (FAILED(RegisterControlClass(rows))) return SELFREG_E_CLASS;
    }
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT DllUnregisterServer() {
  HRESULT result = S_OK;
  for (const PlayerClass& cls : kClasses) {
    if (FAILED(UnregisterControlClass(cls.clsid, cls.progId))) result = SELFREG_E_CLASS;
  }
  return result;
}
