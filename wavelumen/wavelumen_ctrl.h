#pragma once
// The player control's automation object: its properties and methods by dispatch id, the gates
// in front of playback, its persistence and its declared safety. What a call sets going happens
// through ControlActions; loudness through CMixerVolume.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/com_persist.h"
#include "platform/sync.h"
#include "wavelumen/control_actions.h"
#include "wavelumen/mixer_volume.h"
#include "wavelumen/wavelumen_ids.h"

namespace wavelumen {

class CWavelumenCtrl final : public plat::IDispatch,
                             public plat::IObjectSafety,
                             public plat::IInPlaceControl,
                             public plat::IPersistPropertyBag {
 public:
  // Starting the accelerator gets this long before the control connects to it.
  static constexpr uint32_t kLaunchWaitMs = 3000;

  CWavelumenCtrl(ControlActions& actions, MixerDevice* mixer, bool inBrowser);
  ~CWavelumenCtrl();
  CWavelumenCtrl(const CWavelumenCtrl&) = delete;
  CWavelumenCtrl& operator=(const CWavelumenCtrl&) = delete;

  // IUnknown
  plat::HRESULT QueryInterface(const plat::IID& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  // IDispatch
  plat::HRESULT GetIDsOfNames(const char* const* names, uint32_t count, plat::LCID lcid,
                              plat::DISPID* ids) override;
  plat::HRESULT Invoke(plat::DISPID id, plat::LCID lcid, uint16_t flags, plat::DISPPARAMS& params,
                       plat::VARIANT* result) override;
  // IObjectSafety
  plat::HRESULT GetInterfaceSafetyOptions(const plat::IID& iid, uint32_t* supported,
                                          uint32_t* enabled) override;
  plat::HRESULT SetInterfaceSafetyOptions(const plat::IID& iid, uint32_t mask, uint32_t enabled) override;
  // IInPlaceControl: the window part comes from the maker the GUI registered.
  plat::HRESULT InPlaceActivate(void* hostWidget, plat::HWND hostWindow) override;
  plat::HRESULT Close() override;

  // Makes the control's window part in a host's widget; owned by the control from then on.
  using WindowMaker = ControlActions* (*)(CWavelumenCtrl& ctrl, void* hostWidget, plat::HWND hostWindow);
  static void SetWindowMaker(WindowMaker maker);
  // The window part acting for the control now (the one given at construction otherwise).
  ControlActions& Actions() { return *actions_; }
  // A window part the caller keeps (hosts that build it themselves); null detaches it.
  void AttachActions(ControlActions* actions);

  // IPersistPropertyBag: the page's parameters. A load that fails changes nothing.
  plat::HRESULT InitNew() override;
  plat::HRESULT Load(const plat::PropertyBag& bag) override;
  plat::HRESULT Save(plat::PropertyBag& bag, plat::BOOL clearDirty, plat::BOOL saveAll) override;

  // Persistence without a host: the page's parameters and the stream form.
  void Save(plat::PropertyBag& bag) const;
  plat::HRESULT Load(const uint8_t* data, std::size_t size);
  std::string Save() const;
  void ResetState();

  // The one-shot timer of ControlActions::StartStepTimer went off.
  void OnStepTimer();

  // State the other parts of the control keep up to date.
  struct State {
    PlayerKind kind = kKindNone;
    uint32_t duration = 0;
    uint32_t position = 0;
    uint32_t rate = 0;
    uint32_t bufferPercent = 0;
    bool seekable = true;
    bool connected = false;
    bool urlChanged = false;
    bool fullScreen = false;
    int32_t playState = kIdle;
    plat::BOOL autoStart = TRUE;
    plat::BOOL showInfoControl = TRUE;
    plat::BOOL videoMode = FALSE;
    plat::BOOL showPlayControl = FALSE;
    plat::BOOL showProgressControl = FALSE;
    std::string url;
    std::vector<std::string> playList;
  };
  State& state() { return state_; }
  const State& state() const { return state_; }
  CMixerVolume& mixer() { return mixer_; }
  bool Modified() const { return modified_; }
  bool InBrowser() const { return inBrowser_; }
  // Controls alive in this process (the server unloads only without any).
  static int LiveObjects();

 private:
  plat::HRESULT Property(plat::DISPID id, uint16_t flags, plat::DISPPARAMS& params, plat::VARIANT* result);
  plat::HRESULT Method(plat::DISPID id, plat::DISPPARAMS& params, plat::VARIANT* result);
  void PutUrl(const std::string& text);
  void Play();
  void Stop();
  void Pause();
  // Starts the accelerator and runs `then` once it had time to come up.
  void LaunchThen(std::function<void()> then);

  std::atomic<uint32_t> refs_{1};
  ControlActions* actions_;
  std::unique_ptr<ControlActions> window_;
  CMixerVolume mixer_;
  const bool inBrowser_;
  State state_;
  bool modified_ = false;
  std::function<void()> afterLaunch_;
};

}  // namespace wavelumen
