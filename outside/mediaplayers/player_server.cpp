// The players' in-process server, libMediaPlayers.so: class objects of the three players and
// their registration. Flash has no player here and stays unregistered.
#include <atomic>
#include <memory>
#include <string>

#include "outside/mediaplayers/hosted_players.h"
#include "outside/mediaplayers/mpv_backend.h"
#include "platform/com_server.h"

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

// libmpv and the decoders under it keep threads and global state for the process: once a player
// was made, this server stays loaded.
std::atomic<bool> gMediaEngineUsed{false};

// One row per player: what registration writes and how an instance is made. clsid is a reference,
// so a row needs a constant that outlives it.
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

class PlayerFactory final : public ServerClassFactory {
 public:
  explicit PlayerFactory(const PlayerClass& cls) : ServerClassFactory(cls.clsid), cls_(cls) {}

 private:
  HRESULT Create(IUnknown** made) override {
    // Set before the backend is built, so even a failed start of libmpv keeps the library loaded;
    // nothing sets it back to false.
    gMediaEngineUsed = true;
    auto backend = std::make_unique<CMpvBackend>();
    // A backend that did not start is destroyed here with its unique_ptr, and *made stays
    // untouched; a started one passes into the player's ownership.
    if (!backend->Ready()) return E_FAIL;
    *made = cls_.create(std::move(backend));
    return S_OK;
  }

  const PlayerClass& cls_;
};

// The indices are written out here, in DllGetClassObject and in DllCanUnloadNow, so a further
// player needs an entry in each; the registration loops walk kClasses and pick it up by
// themselves.
PlayerFactory gFactories[] = {PlayerFactory(kClasses[0]), PlayerFactory(kClasses[1]),
                              PlayerFactory(kClasses[2])};

}  // namespace

HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  return GetServerClassObject({&gFactories[0], &gFactories[1], &gFactories[2]}, clsid, iid, object);
}

// S_OK needs all three at once: the engine never used, no live player and no locked factory.
HRESULT DllCanUnloadNow() {
  return !gMediaEngineUsed && CHostedPlayer::LiveObjects() == 0 &&
                 !AnyServerLocked({&gFactories[0], &gFactories[1], &gFactories[2]})
             ? S_OK
             : S_FALSE;
}

HRESULT DllRegisterServer() {
  try {
    const std::string path = ServerModulePath(reinterpret_cast<const void*>(&DllRegisterServer));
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
    // Building the strings can throw, and no exception may leave a C entry point whose caller
    // expects an HRESULT.
    return E_OUTOFMEMORY;
  }
}

HRESULT DllUnregisterServer() {
  HRESULT result = S_OK;
  for (const PlayerClass& cls : kClasses) {
    // A failure is remembered but does not end the loop, so the classes after it are still
    // unregistered.
    if (FAILED(UnregisterControlClass(cls.clsid, cls.progId))) result = SELFREG_E_CLASS;
  }
  return result;
}
