#pragma once
// The platform's media players as the player control hosts them: COM-lite controls under the
// class ids of Windows Media Player, RealPlayer and QuickTime, each answering the members the
// control calls in that player's own units (seconds as double, milliseconds, QuickTime's time
// scale of 600), all over one media backend. A stop keeps the media loaded. A URL starting with
// "vodfile://" names the engine's play file, read while it is written.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "outside/mediaplayers/media_backend.h"
#include "platform/com.h"

namespace mediaplayers {

inline const plat::CLSID CLSID_WindowsMediaPlayer = plat::MakeGuid("{6BF52A52-394A-11D3-B153-00C04F79FAA6}");
inline const plat::CLSID CLSID_RealPlayer = plat::MakeGuid("{CFCDAA03-8BE4-11CF-B84B-0020AFBBCCFA}");
inline const plat::CLSID CLSID_QuickTime = plat::MakeGuid("{24BA3CAF-4BE8-4AEC-A7C8-6F47D5684602}");
inline const plat::CLSID CLSID_ShockwaveFlash = plat::MakeGuid("{D27CDB6E-AE6D-11CF-96B8-444553540000}");

inline constexpr std::string_view kPlayFileScheme = "vodfile://";
// Every player tells its host when the media's duration or picture size became known or changed,
// when the media could not be opened, and when playback reached the end of what the file holds
// (a file cut short ends where it was cut, before the duration its index gives).
inline constexpr plat::DISPID DISPID_MediaChanged = 9001;
inline constexpr plat::DISPID DISPID_MediaFailed = 9002;
inline constexpr plat::DISPID DISPID_MediaEnded = 9003;

// What a host needs beyond dispatch: where events go (borrowed; null stops them) and the picture.
inline const plat::IID IID_IHostedPlayer = plat::MakeGuid("{8D4C2F61-5B7A-4E19-9C3D-2A6F0B1E7C54}");
struct IHostedPlayer : plat::IUnknown {
  virtual void Advise(plat::IDispatch* sink) = 0;
  virtual const PictureFrame& Picture() const = 0;
  virtual MediaBackend& Backend() = 0;

 protected:
  ~IHostedPlayer() = default;
};

// Windows Media Player's play states, RealPlayer's and the events the control sinks.
enum WmpState : int32_t {
  kWmpUndefined = 0,
  kWmpStopped = 1,
  kWmpPaused = 2,
  kWmpPlaying = 3,
  kWmpEnded = 8,
  kWmpTransitioning = 9,
  kWmpReady = 10
};
enum RealState : int32_t { kRealStopped = 0, kRealContacting = 1, kRealPlaying = 3, kRealPaused = 4 };
inline constexpr plat::DISPID DISPID_WmpStatusChange = 5002;
inline constexpr plat::DISPID DISPID_RealStateChange = 1042;

class CHostedPlayer : public plat::IDispatch, public IHostedPlayer, protected MediaBackendListener {
 public:
  explicit CHostedPlayer(std::unique_ptr<MediaBackend> backend);
  virtual ~CHostedPlayer();
  CHostedPlayer(const CHostedPlayer&) = delete;
  CHostedPlayer& operator=(const CHostedPlayer&) = delete;

  plat::HRESULT QueryInterface(const plat::IID& iid, void** object) override;
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override;
  // Hosts call these players by dispatch id only.
  plat::HRESULT GetIDsOfNames(const char* const* names, uint32_t count, plat::LCID,
                              plat::DISPID* ids) override;
  plat::HRESULT Invoke(plat::DISPID id, plat::LCID lcid, uint16_t flags, plat::DISPPARAMS& params,
                       plat::VARIANT* result) override;

  void Advise(plat::IDispatch* sink) override { sink_ = sink; }
  const PictureFrame& Picture() const override { return backend_->Picture(); }
  MediaBackend& Backend() override { return *backend_; }

  // Players alive in this process (the server unloads only without any).
  static int LiveObjects();

 protected:
  // The member by id; DISP_E_MEMBERNOTFOUND for ids the player lacks.
  virtual plat::HRESULT Member(plat::DISPID id, uint16_t flags, plat::DISPPARAMS& params,
                               plat::VARIANT* result) = 0;
  // The player's state changed (after a call or a backend event): events go out here.
  virtual void StateMayHaveChanged() {}
  void Fire(plat::DISPID id, std::vector<plat::VARIANT> args = {});
  void OpenUrl(const std::string& url);
  bool HasSource() const { return !source_.empty(); }

  void OnMediaLoaded() override;
  void OnMediaEnded() override;
  void OnMediaFailed() override;

  std::unique_ptr<MediaBackend> backend_;
  std::string source_;
  bool stopped_ = true;

 private:
  std::atomic<uint32_t> refs_{1};
  plat::IDispatch* sink_ = nullptr;
};

// Made with a new backend of the process's kind (libmpv), or with the one given (tests).
plat::IDispatch* CreateWindowsMediaPlayer(std::unique_ptr<MediaBackend> backend);
plat::IDispatch* CreateRealPlayer(std::unique_ptr<MediaBackend> backend);
plat::IDispatch* CreateQuickTimePlayer(std::unique_ptr<MediaBackend> backend);

// Reads one argument of a call as a type; DISP_E_BADPARAMCOUNT / DISP_E_TYPEMISMATCH.
plat::HRESULT TakeArg(const plat::DISPPARAMS& params, std::size_t index, uint16_t vt, plat::VARIANT& out);

}  // namespace mediaplayers
